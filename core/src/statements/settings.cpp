/*
 * Builds the statements for the key and value rows of dashboard_settings. Three ways of writing
 * differ in how they treat an existing row: upsert_setting() overwrites it,
 * insert_setting_if_absent() leaves it alone, and update_setting_if_equal() changes it only if it
 * still holds the expected value.
 */
#include "kestal/statements/settings.hpp"

namespace kestal::statements {
namespace {

using namespace kestal::sql;

const Table kSettings{"dashboard_settings"};

std::vector<Expr> setting_columns() { return kSettings.cols({"key", "value", "updated_at"}); }

// Returned without a conflict clause, as each caller adds its own before rendering.
Insert setting_insert(std::string_view key, std::string_view value, std::int64_t now) {
  Insert ins("dashboard_settings", {"key", "value", "updated_at"});
  ins.values({text(key), text(value), int8(now)});
  return ins;
}

}  // namespace

Statement select_settings(Dialect d) { return Select("dashboard_settings", setting_columns()).render(d); }

Statement select_setting(Dialect d, std::string_view key) {
  return Select("dashboard_settings", setting_columns()).where(eq(kSettings["key"], text(key))).limit(1).render(d);
}

// The value and time are given twice, once for the row to insert and once for the update of an
// existing one.
Result<Statement> upsert_setting(Dialect d, std::string_view key, std::string_view value, std::int64_t now) {
  return setting_insert(key, value, now)
      .on_conflict_do_update({"key"}, {{"value", Expr(text(value))}, {"updated_at", Expr(int8(now))}})
      .render(d);
}

Result<Statement> insert_setting_if_absent(Dialect d, std::string_view key, std::string_view value,
                                           std::int64_t now) {
  return setting_insert(key, value, now).on_conflict_do_nothing().render(d);
}

// A compare-and-set: if the stored value is "b" while the caller expects "a", or the key is
// missing, no row changes, and the affected row count tells the caller so.
Result<Statement> update_setting_if_equal(Dialect d, std::string_view value, std::int64_t now,
                                          std::string_view key, std::string_view expected) {
  return Update("dashboard_settings")
      .set("value", text(value))
      .set("updated_at", int8(now))
      .where(and_(eq(kSettings["key"], text(key)), eq(kSettings["value"], text(expected))))
      .render(d);
}

Statement delete_setting_row(Dialect d, std::string_view key) {
  return Delete("dashboard_settings").where(eq(kSettings["key"], text(key))).render(d);
}

}  // namespace kestal::statements
