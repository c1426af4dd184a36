// Golden texts and binds of the settings statements, both dialects.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "golden.hpp"
#include "kestal/statements/settings.hpp"

namespace kestal::statements {
namespace {

using sql::Dialect;
using sql::Type;
using sql::testing::LITE;
using sql::testing::PG;

using sql::testing::check_all;
using sql::testing::ok;

// Pins the SQL for reading, writing and deleting key/value settings, with the binds in marker
// order. The write cases cover three different conflict rules: overwrite, keep the existing row,
// and replace only when the stored value is the expected one. Literals are short and mostly
// distinct, so a swapped key, value or timestamp shows up as a bind mismatch.
TEST(OpsSettingStatements, Texts) {
  // Both upserts bind value and timestamp twice, once for the insert and once for the update, and
  // leave the key out of SET. SQLite also uses ON CONFLICT here because REPLACE would delete the
  // old row and insert a new one, rather than change it in place. Compare-and-set puts the old
  // value in WHERE, so a setting changed in the meantime matches no row and keeps its newer value.
  check_all({
      {"select all", [] { return ok(select_settings(LITE)); },
       "SELECT `dashboard_settings`.`key`, `dashboard_settings`.`value`, `dashboard_settings`.`updated_at` FROM "
       "`dashboard_settings`",
       {}},
      {"select one", [] { return ok(select_setting(PG, "k")); },
       "SELECT \"dashboard_settings\".\"key\", \"dashboard_settings\".\"value\", \"dashboard_settings\".\"updated_at\" "
       "FROM \"dashboard_settings\" WHERE (\"dashboard_settings\".\"key\" = $1) LIMIT $2",
       {sql::text("k"), sql::int8(1)}},
      {"upsert pg", [] { return upsert_setting(PG, "k", "v", 9); },
       "INSERT INTO \"dashboard_settings\" (\"key\", \"value\", \"updated_at\") VALUES ($1, $2, $3) ON CONFLICT "
       "(\"key\") DO UPDATE SET \"value\" = $4, \"updated_at\" = $5",
       {sql::text("k"), sql::text("v"), sql::int8(9), sql::text("v"), sql::int8(9)}},
      {"upsert sqlite is no REPLACE", [] { return upsert_setting(LITE, "k", "v", 9); },
       "INSERT INTO `dashboard_settings` (`key`, `value`, `updated_at`) VALUES (?, ?, ?) ON CONFLICT (`key`) DO "
       "UPDATE SET `value` = ?, `updated_at` = ?",
       {sql::text("k"), sql::text("v"), sql::int8(9), sql::text("v"), sql::int8(9)}},
      {"insert if absent has no target", [] { return insert_setting_if_absent(LITE, "k", "v", 9); },
       "INSERT INTO `dashboard_settings` (`key`, `value`, `updated_at`) VALUES (?, ?, ?) ON CONFLICT DO NOTHING",
       {sql::text("k"), sql::text("v"), sql::int8(9)}},
      {"compare and set", [] { return update_setting_if_equal(PG, "new", 9, "k", "old"); },
       "UPDATE \"dashboard_settings\" SET \"value\" = $1, \"updated_at\" = $2 WHERE "
       "((\"dashboard_settings\".\"key\" = $3) AND (\"dashboard_settings\".\"value\" = $4))",
       {sql::text("new"), sql::int8(9), sql::text("k"), sql::text("old")}},
      {"delete", [] { return ok(delete_setting_row(PG, "k")); },
       "DELETE FROM \"dashboard_settings\" WHERE (\"dashboard_settings\".\"key\" = $1)", {sql::text("k")}},
  });
}

}  // namespace
}  // namespace kestal::statements
