// Statements over the key-value settings (`dashboard_settings`).
#pragma once

#include <cstdint>
#include <string_view>

#include "kestal/model/error.hpp"
#include "kestal/sql/sql.hpp"

namespace kestal::statements {

// key, value, updated_at of every row.
sql::Statement select_settings(sql::Dialect d);
// The same columns of one key, LIMIT 1.
sql::Statement select_setting(sql::Dialect d, std::string_view key);
// INSERT ... ON CONFLICT (key) DO UPDATE SET value, updated_at (both dialects).
Result<sql::Statement> upsert_setting(sql::Dialect d, std::string_view key, std::string_view value,
                                      std::int64_t now);
// INSERT ... ON CONFLICT DO NOTHING, no conflict target: one row or none.
Result<sql::Statement> insert_setting_if_absent(sql::Dialect d, std::string_view key, std::string_view value,
                                                std::int64_t now);
// UPDATE ... WHERE key = $3 AND value = $4: the compare-and-set on a stored value.
Result<sql::Statement> update_setting_if_equal(sql::Dialect d, std::string_view value, std::int64_t now,
                                               std::string_view key, std::string_view expected);
sql::Statement delete_setting_row(sql::Dialect d, std::string_view key);

}  // namespace kestal::statements
