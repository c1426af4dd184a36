// The key-value settings on either SQL backend, with their compare-and-set.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kestal/model/error.hpp"
#include "kestal/storage/sql_common/sql_conn.hpp"

namespace kestal::storage::sql_common {

Result<std::optional<std::string>> get_setting(SqlConn c, std::string_view key);
// Writes the value unconditionally, updated_at = now.
Result<void> set_setting(SqlConn c, std::string_view key, std::string_view value, std::int64_t now);
// Compare-and-set in one statement. Without `expected` the key must be unset;
// with it the stored value must equal it (a missing key never matches). True
// when the value was written; false changes nothing.
Result<bool> set_setting_if(SqlConn c, std::string_view key, const std::optional<std::string>& expected,
                            std::string_view value, std::int64_t now);
Result<bool> delete_setting(SqlConn c, std::string_view key);
Result<std::map<std::string, std::string>> list_settings(SqlConn c);

}  // namespace kestal::storage::sql_common
