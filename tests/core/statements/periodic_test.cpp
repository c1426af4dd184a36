// Golden texts and binds of the periodic schedule statements, both dialects.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "golden.hpp"
#include "kestal/statements/periodic.hpp"

namespace kestal::statements {
namespace {

using sql::Dialect;
using sql::Type;
using sql::testing::LITE;
using sql::testing::PG;

using sql::testing::check_all;
using sql::testing::ok;
using sql::testing::repeat;

// Builds schedule rows with and without their optional fields, then compares the SQL text and
// ordered binds that the statement builders return with strings written out by hand. Each table
// entry pairs a case name and a callable with the expected text and bind list, and check_all
// receives the whole table. The bare and full rows matter most for the upsert, where an unset
// field changes the text, the marker numbers and the binds together. A change to column order in a
// builder therefore has to be mirrored in both the text and the value lists here.
PeriodicEntry periodic_entry(bool with_optionals) {
  PeriodicEntry e;
  e.name = "nightly";
  e.task_name = "report";
  e.cron_expr = "0 0 * * *";
  e.queue = "default";
  e.enabled = true;
  e.next_run = 500;
  // When the flag is false, args, kwargs and timezone stay unset, which drives the DEFAULT and
  // null cases below.
  if (with_optionals) {
    e.args = sql::Bytes{1, 2};
    e.kwargs = sql::Bytes{3};
    e.timezone = "Europe/Paris";
  }
  return e;
}

TEST(OpsPeriodicStatements, Texts) {
  const auto bare = periodic_entry(false);
  const auto full = periodic_entry(true);
  const std::string cols =
      "(\"name\", \"task_name\", \"cron_expr\", \"args\", \"kwargs\", \"queue\", \"enabled\", \"next_run\", "
      "\"timezone\")";
  // Six binds for nine columns: an unset field becomes the keyword DEFAULT in the PostgreSQL
  // insert and takes no marker.
  const std::vector<sql::Value> bare_v = {sql::text("nightly"), sql::text("report"), sql::text("0 0 * * *"),
                                          sql::text("default"), sql::boolean(true), sql::int8(500)};
  // The update half can't skip unset fields, since that would leave the old row's values in place.
  // It binds typed nulls instead, ten values in all, with last_run as the final null.
  const std::vector<sql::Value> bare_set = {
      sql::text("nightly"), sql::text("report"), sql::text("0 0 * * *"), sql::null_of(Type::Bytes),
      sql::null_of(Type::Bytes), sql::text("default"), sql::boolean(true), sql::int8(500), sql::null_of(Type::Text),
      sql::null_of(Type::Int8)};
  const std::vector<sql::Value> full_v = {sql::text("nightly"), sql::text("report"), sql::text("0 0 * * *"),
                                          sql::bytes(std::vector<std::uint8_t>{1, 2}),
                                          sql::bytes(std::vector<std::uint8_t>{3}), sql::text("default"),
                                          sql::boolean(true), sql::int8(500), sql::text("Europe/Paris")};
  // last_run is absent from the insert columns but is cleared on conflict, so the update list is
  // the insert list plus one null.
  auto full_set = full_v;
  full_set.push_back(sql::null_of(Type::Int8));
  // Marker numbers continue after the insert's binds, so n is the insert bind count plus one: 7
  // for the bare row (running to $16) and 10 for the full row (running to $19).
  auto set_from = [](int n) {
    const char* names[] = {"name",  "task_name", "cron_expr", "args",     "kwargs",
                           "queue", "enabled",   "next_run",  "timezone", "last_run"};
    std::string s = " ON CONFLICT (\"name\") DO UPDATE SET ";
    for (int i = 0; i < 10; ++i) s += (i ? ", \"" : "\"") + std::string(names[i]) + "\" = $" + std::to_string(n + i);
    return s;
  };
  const std::string select_list =
      "SELECT \"periodic_tasks\".\"name\", \"periodic_tasks\".\"task_name\", \"periodic_tasks\".\"cron_expr\", "
      "\"periodic_tasks\".\"args\", \"periodic_tasks\".\"kwargs\", \"periodic_tasks\".\"queue\", "
      "\"periodic_tasks\".\"enabled\", \"periodic_tasks\".\"last_run\", \"periodic_tasks\".\"next_run\", "
      "\"periodic_tasks\".\"timezone\" FROM \"periodic_tasks\"";
  // SQLite gets a REPLACE that leaves unset columns out, so its binds appear once. The claim case
  // differs from the plain run-time update by also matching next_run against an expected value: a
  // row whose next_run has already moved on matches nothing, so a second claim of the same run
  // changes no row.
  check_all({
      {"pg without optionals", [&] { return upsert_periodic_task(PG, bare); },
       "INSERT INTO \"periodic_tasks\" " + cols + " VALUES ($1, $2, $3, DEFAULT, DEFAULT, $4, $5, $6, DEFAULT)" +
           set_from(7),
       repeat(bare_v, bare_set)},
      {"pg with optionals", [&] { return upsert_periodic_task(PG, full); },
       "INSERT INTO \"periodic_tasks\" " + cols + " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)" + set_from(10),
       repeat(full_v, full_set)},
      {"sqlite without optionals", [&] { return upsert_periodic_task(LITE, bare); },
       "REPLACE INTO `periodic_tasks` (`name`, `task_name`, `cron_expr`, `queue`, `enabled`, `next_run`) VALUES (?, "
       "?, ?, ?, ?, ?)",
       bare_v},
      {"list", [] { return ok(select_periodic_tasks(PG)); }, select_list, {}},
      {"due", [] { return ok(select_due_periodic_tasks(PG, 600)); },
       select_list +
           " WHERE ((\"periodic_tasks\".\"enabled\" = $1) AND (\"periodic_tasks\".\"next_run\" <= $2))",
       {sql::boolean(true), sql::int8(600)}},
      {"delete", [] { return ok(delete_periodic_task(LITE, "n")); },
       "DELETE FROM `periodic_tasks` WHERE (`periodic_tasks`.`name` = ?)", {sql::text("n")}},
      {"enable", [] { return update_periodic_enabled(PG, false, "n"); },
       "UPDATE \"periodic_tasks\" SET \"enabled\" = $1 WHERE (\"periodic_tasks\".\"name\" = $2)",
       {sql::boolean(false), sql::text("n")}},
      {"run times", [] { return update_periodic_run_times(PG, 1, 2, "n"); },
       "UPDATE \"periodic_tasks\" SET \"last_run\" = $1, \"next_run\" = $2 WHERE (\"periodic_tasks\".\"name\" = $3)",
       {sql::int8(1), sql::int8(2), sql::text("n")}},
      {"claim a due run", [] { return claim_periodic_run(PG, 1, 2, "n", 1); },
       "UPDATE \"periodic_tasks\" SET \"last_run\" = $1, \"next_run\" = $2 WHERE ((\"periodic_tasks\".\"name\" = $3) "
       "AND (\"periodic_tasks\".\"next_run\" = $4))",
       {sql::int8(1), sql::int8(2), sql::text("n"), sql::int8(1)}},
  });
}

}  // namespace
}  // namespace kestal::statements
