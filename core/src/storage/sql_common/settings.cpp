/*
 * Stores settings as key and value text, with plain reads and writes and a conditional write for
 * callers that compete over a key. The outcome of the conditional write and of the delete is read
 * from the affected row count.
 */
#include "kestal/storage/sql_common/settings.hpp"

#include "kestal/statements/settings.hpp"

namespace kestal::storage::sql_common {

namespace st = kestal::statements;

// A missing key gives an empty optional, which stays distinct from a failed query and from a
// stored empty string.
Result<std::optional<std::string>> get_setting(SqlConn c, std::string_view key) {
  KESTAL_TRY_ASSIGN(auto rows, c.query(st::select_setting(c.dialect(), key)));
  const db::Row* r = first_row(rows);
  if (!r) return std::optional<std::string>{};
  KESTAL_TRY_ASSIGN(auto v, r->text(1));
  return std::optional<std::string>(std::move(v));
}

Result<void> set_setting(SqlConn c, std::string_view key, std::string_view value, std::int64_t now) {
  KESTAL_TRY(c.execute(st::upsert_setting(c.dialect(), key, value, now)));
  return {};
}

// With `expected` set, only a row still holding that value is updated; without it, only an absent
// key is inserted. If two callers both expect "a" and the first writes "b", the second gets false.
Result<bool> set_setting_if(SqlConn c, std::string_view key, const std::optional<std::string>& expected,
                            std::string_view value, std::int64_t now) {
  KESTAL_TRY_ASSIGN(auto n, expected
                                ? c.execute(st::update_setting_if_equal(c.dialect(), value, now, key, *expected))
                                : c.execute(st::insert_setting_if_absent(c.dialect(), key, value, now)));
  return n > 0;
}

Result<bool> delete_setting(SqlConn c, std::string_view key) {
  KESTAL_TRY_ASSIGN(auto n, c.execute(st::delete_setting_row(c.dialect(), key)));
  return n > 0;
}

Result<std::map<std::string, std::string>> list_settings(SqlConn c) {
  KESTAL_TRY_ASSIGN(auto rows, c.query(st::select_settings(c.dialect())));
  std::map<std::string, std::string> out;
  for (const auto& r : rows) {
    RowReader rd;
    auto k = rd(r.text(0));
    auto v = rd(r.text(1));
    if (rd.failed()) return std::unexpected(rd.error());
    // The map returns the settings sorted by key, whatever order the rows came in.
    out.emplace(std::move(k), std::move(v));
  }
  return out;
}

}  // namespace kestal::storage::sql_common
