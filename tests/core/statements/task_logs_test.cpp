// Golden texts and binds of the task log statements, both dialects.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "golden.hpp"
#include "kestal/statements/task_logs.hpp"

namespace kestal::statements {
namespace {

using sql::Dialect;
using sql::Type;
using sql::testing::LITE;
using sql::testing::PG;

using sql::testing::check_all;
using sql::testing::ok;

// Fixes the SQL and binds for writing log lines, reading them by job or by filter, and pruning
// them by age, id or job. The filtered reads matter most: each optional filter that is present
// adds one condition and one bind, and the markers after it shift. The cases also cover edge
// inputs, namely a negative limit and an empty id list, for which the statements must match no
// rows.
TEST(OpsTaskLogStatements, Texts) {
  // Leaves extra and namespace unset, so six of the eight columns are bound. The timestamp 5 takes
  // $6 here but $7 in the full entry, where extra is bound before it.
  LogEntry bare{"id", "j", "t", "info", "m", std::nullopt, 5, std::nullopt};
  LogEntry full{"id", "j", "t", "info", "m", std::string("x"), 5, std::string("ns")};
  // Common head of the PostgreSQL reads; the cases append their own WHERE, ORDER BY and LIMIT to
  // it.
  const std::string cols =
      "SELECT \"task_logs\".\"id\", \"task_logs\".\"job_id\", \"task_logs\".\"task_name\", \"task_logs\".\"level\", "
      "\"task_logs\".\"message\", \"task_logs\".\"extra\", \"task_logs\".\"logged_at\", \"task_logs\".\"namespace\" "
      "FROM \"task_logs\"";
  // Conditions nest to the left, so another filter wraps all the earlier ones in a new pair of
  // parentheses. With level as the sole optional filter it becomes $2 and the limit $3, against $3
  // and $5 when all are set. A limit of -3 is bound as 0, since SQLite reads a negative LIMIT as
  // unlimited and PostgreSQL rejects it. An empty id list becomes the constant false condition 1=0
  // in SQLite, while PostgreSQL keeps its usual text and binds an empty array; neither deletes
  // anything.
  check_all({
      {"insert bare pg", [&] { return insert_task_log(PG, bare); },
       "INSERT INTO \"task_logs\" (\"id\", \"job_id\", \"task_name\", \"level\", \"message\", \"extra\", "
       "\"logged_at\", \"namespace\") VALUES ($1, $2, $3, $4, $5, DEFAULT, $6, DEFAULT)",
       {sql::text("id"), sql::text("j"), sql::text("t"), sql::text("info"), sql::text("m"), sql::int8(5)}},
      {"insert bare sqlite names six columns", [&] { return insert_task_log(LITE, bare); },
       "INSERT INTO `task_logs` (`id`, `job_id`, `task_name`, `level`, `message`, `logged_at`) VALUES (?, ?, ?, ?, ?, "
       "?)",
       {sql::text("id"), sql::text("j"), sql::text("t"), sql::text("info"), sql::text("m"), sql::int8(5)}},
      {"insert full pg", [&] { return insert_task_log(PG, full); },
       "INSERT INTO \"task_logs\" (\"id\", \"job_id\", \"task_name\", \"level\", \"message\", \"extra\", "
       "\"logged_at\", \"namespace\") VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
       {sql::text("id"), sql::text("j"), sql::text("t"), sql::text("info"), sql::text("m"), sql::text("x"),
        sql::int8(5), sql::text("ns")}},
      {"per job, bounded", [] { return ok(select_task_logs_for_job(PG, "j", std::string("ns"), 100)); },
       cols +
           " WHERE ((\"task_logs\".\"job_id\" = $1) AND (\"task_logs\".\"namespace\" = $2)) ORDER BY "
           "\"task_logs\".\"logged_at\" ASC LIMIT $3",
       {sql::text("j"), sql::text("ns"), sql::int8(100)}},
      {"query, all filters",
       [] { return ok(select_task_logs_page(PG, {10, std::string("t"), std::string("error"), std::string("ns"), 5})); },
       cols +
           " WHERE ((((\"task_logs\".\"logged_at\" >= $1) AND (\"task_logs\".\"task_name\" = $2)) AND "
           "(\"task_logs\".\"level\" = $3)) AND (\"task_logs\".\"namespace\" = $4)) ORDER BY "
           "\"task_logs\".\"logged_at\" DESC LIMIT $5",
       {sql::int8(10), sql::text("t"), sql::text("error"), sql::text("ns"), sql::int8(5)}},
      {"query, level only",
       [] { return ok(select_task_logs_page(PG, {10, std::nullopt, std::string("error"), std::nullopt, 5})); },
       cols +
           " WHERE ((\"task_logs\".\"logged_at\" >= $1) AND (\"task_logs\".\"level\" = $2)) ORDER BY "
           "\"task_logs\".\"logged_at\" DESC LIMIT $3",
       {sql::int8(10), sql::text("error"), sql::int8(5)}},
      {"query, negative limit reads nothing",
       [] { return ok(select_task_logs_page(PG, {10, std::nullopt, std::nullopt, std::nullopt, -3})); },
       cols + " WHERE (\"task_logs\".\"logged_at\" >= $1) ORDER BY \"task_logs\".\"logged_at\" DESC LIMIT $2",
       {sql::int8(10), sql::int8(0)}},
      {"ids before", [] { return ok(select_task_log_ids_before(LITE, 50, 500)); },
       "SELECT `task_logs`.`id` FROM `task_logs` WHERE (`task_logs`.`logged_at` < ?) LIMIT ?",
       {sql::int8(50), sql::int8(500)}},
      {"count before", [] { return ok(count_task_logs_before(PG, 50)); },
       "SELECT COUNT(*) FROM \"task_logs\" WHERE (\"task_logs\".\"logged_at\" < $1)", {sql::int8(50)}},
      {"delete ids, empty sqlite", [] { return ok(delete_task_logs_by_ids(LITE, {})); },
       "DELETE FROM `task_logs` WHERE (1=0)", {}},
      {"delete ids, empty pg binds an empty array", [] { return ok(delete_task_logs_by_ids(PG, {})); },
       "DELETE FROM \"task_logs\" WHERE (\"task_logs\".\"id\" = ANY($1))",
       {sql::text_list(std::vector<std::string>{})}},
      {"delete for jobs", [] { return ok(delete_task_logs_for_jobs(LITE, {"a", "b"})); },
       "DELETE FROM `task_logs` WHERE (`task_logs`.`job_id` IN (?, ?))", {sql::text("a"), sql::text("b")}},
  });
}

}  // namespace
}  // namespace kestal::statements
