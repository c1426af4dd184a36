// The Lua scripts of topics, subscriptions and leases, as Script handles.
#pragma once

#include "script.hpp"

namespace kestal::storage::redis {

const Script& sub_write_script();
const Script& sub_cursor_script();
const Script& topic_lease_script();
const Script& topic_settle_script();
const Script& topic_purge_script();
const Script& topic_lag_script();
const Script& topic_append_once_script();

}  // namespace kestal::storage::redis
