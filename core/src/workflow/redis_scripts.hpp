// The texts of the workflow store's Lua scripts (wf_*.lua in the Redis
// backend's script folder), embedded at build time with the backend's own.
#pragma once

#include <string_view>

namespace kestal::storage::redis::lua {

extern const std::string_view wf_hset_if_visible;
extern const std::string_view wf_finish_fan_out;
extern const std::string_view wf_claim_node;
extern const std::string_view wf_set_run_state;
extern const std::string_view wf_finalize_run;
extern const std::string_view wf_insert_definition;

}  // namespace kestal::storage::redis::lua

namespace kestal::workflow {
namespace redis_lua = kestal::storage::redis::lua;
}  // namespace kestal::workflow
