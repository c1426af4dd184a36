// Golden texts and binds of the durable-step statements, both dialects.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "golden.hpp"
#include "kestal/statements/steps.hpp"

namespace kestal::statements {
namespace {

using sql::Dialect;
using sql::Type;
using sql::testing::LITE;
using sql::testing::PG;

using sql::testing::check_all;
using sql::testing::ok;

// Checks how job steps are inserted, counted, looked up, listed and deleted, as SQL text plus
// binds. Two sample steps with different unset fields drive the insert cases, because an unset
// field alters the column list in SQLite and the marker numbering in PostgreSQL. The lookups
// filter by job together with either a sequence number or a step key, and bind their LIMIT of 1 as
// a 64-bit value after the filter values.
TEST(OpsStepStatements, Texts) {
  // A step with a result but no namespace or wake time. Ten columns minus two unset ones gives
  // eight binds, so created_at lands on $8.
  JobStepRow run{"id1", "j", std::nullopt, "a:1", 0, "run", sql::Bytes{9}, 1, std::nullopt, 50};
  // The opposite shape: namespace and wake time are set, and the result is missing. Its result_len
  // of 0 is still bound, as $7, because zero is a value and not an unset field; nine binds result.
  JobStepRow sleep{"id2", "j", std::string("ns"), "s#0", 1, "sleep", std::nullopt, 0, 900, 50};
  // Shared by the PostgreSQL inserts, which name all ten columns whatever is set. SQLite has no
  // DEFAULT keyword inside VALUES, so its expected text drops the unset columns and is written out
  // separately.
  const std::string cols =
      "(\"id\", \"job_id\", \"namespace\", \"step_key\", \"seq\", \"kind\", \"result\", \"result_len\", \"wake_at\", "
      "\"created_at\")";
  // In the page cases, a missing namespace removes the condition altogether instead of testing for
  // NULL, so steps of the job are returned whatever their namespace. Ordering by seq ascending
  // gives the steps in sequence order. The sequence number binds as a 32-bit integer and the limit
  // as a 64-bit one, and the expected lists tell the two apart.
  check_all({
      {"run without namespace, pg", [&] { return insert_job_step(PG, run); },
       "INSERT INTO \"job_steps\" " + cols + " VALUES ($1, $2, DEFAULT, $3, $4, $5, $6, $7, DEFAULT, $8)",
       {sql::text("id1"), sql::text("j"), sql::text("a:1"), sql::int4(0), sql::text("run"),
        sql::bytes(std::vector<std::uint8_t>{9}), sql::int4(1), sql::int8(50)}},
      {"run without namespace, sqlite", [&] { return insert_job_step(LITE, run); },
       "INSERT INTO `job_steps` (`id`, `job_id`, `step_key`, `seq`, `kind`, `result`, `result_len`, `created_at`) "
       "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
       {sql::text("id1"), sql::text("j"), sql::text("a:1"), sql::int4(0), sql::text("run"),
        sql::bytes(std::vector<std::uint8_t>{9}), sql::int4(1), sql::int8(50)}},
      {"sleep, pg", [&] { return insert_job_step(PG, sleep); },
       "INSERT INTO \"job_steps\" " + cols + " VALUES ($1, $2, $3, $4, $5, $6, DEFAULT, $7, $8, $9)",
       {sql::text("id2"), sql::text("j"), sql::text("ns"), sql::text("s#0"), sql::int4(1), sql::text("sleep"),
        sql::int4(0), sql::int8(900), sql::int8(50)}},
      {"count", [] { return ok(count_job_steps(PG, "j")); },
       "SELECT COUNT(*) FROM \"job_steps\" WHERE (\"job_steps\".\"job_id\" = $1)", {sql::text("j")}},
      {"sum", [] { return ok(sum_job_step_bytes(PG, "j")); },
       "SELECT sum(\"job_steps\".\"result_len\") FROM \"job_steps\" WHERE (\"job_steps\".\"job_id\" = $1) LIMIT $2",
       {sql::text("j"), sql::int8(1)}},
      {"at seq", [] { return ok(select_step_at_seq(LITE, "j", 3)); },
       "SELECT `job_steps`.`step_key`, `job_steps`.`kind`, `job_steps`.`result` FROM `job_steps` WHERE "
       "((`job_steps`.`job_id` = ?) AND (`job_steps`.`seq` = ?)) LIMIT ?",
       {sql::text("j"), sql::int4(3), sql::int8(1)}},
      {"sleep at seq", [] { return ok(select_sleep_step_at_seq(PG, "j", 3)); },
       "SELECT \"job_steps\".\"step_key\", \"job_steps\".\"kind\", \"job_steps\".\"wake_at\" FROM \"job_steps\" WHERE "
       "((\"job_steps\".\"job_id\" = $1) AND (\"job_steps\".\"seq\" = $2)) LIMIT $3",
       {sql::text("j"), sql::int4(3), sql::int8(1)}},
      {"seq by key", [] { return ok(select_step_seq_by_key(PG, "j", "k")); },
       "SELECT \"job_steps\".\"seq\" FROM \"job_steps\" WHERE ((\"job_steps\".\"job_id\" = $1) AND "
       "(\"job_steps\".\"step_key\" = $2)) LIMIT $3",
       {sql::text("j"), sql::text("k"), sql::int8(1)}},
      {"delete", [] { return ok(delete_job_steps_for_job(LITE, "j")); },
       "DELETE FROM `job_steps` WHERE (`job_steps`.`job_id` = ?)", {sql::text("j")}},
      {"page with namespace", [] { return ok(select_job_steps_page(PG, "j", std::string("ns"))); },
       "SELECT \"job_steps\".\"id\", \"job_steps\".\"job_id\", \"job_steps\".\"namespace\", \"job_steps\".\"step_key\", "
       "\"job_steps\".\"seq\", \"job_steps\".\"kind\", \"job_steps\".\"result\", \"job_steps\".\"result_len\", "
       "\"job_steps\".\"wake_at\", \"job_steps\".\"created_at\" FROM \"job_steps\" WHERE "
       "((\"job_steps\".\"job_id\" = $1) AND (\"job_steps\".\"namespace\" = $2)) ORDER BY \"job_steps\".\"seq\" ASC",
       {sql::text("j"), sql::text("ns")}},
      {"page without namespace", [] { return ok(select_job_steps_page(LITE, "j", std::nullopt)); },
       "SELECT `job_steps`.`id`, `job_steps`.`job_id`, `job_steps`.`namespace`, `job_steps`.`step_key`, "
       "`job_steps`.`seq`, `job_steps`.`kind`, `job_steps`.`result`, `job_steps`.`result_len`, `job_steps`.`wake_at`, "
       "`job_steps`.`created_at` FROM `job_steps` WHERE (`job_steps`.`job_id` = ?) ORDER BY `job_steps`.`seq` ASC",
       {sql::text("j")}},
  });
}

}  // namespace
}  // namespace kestal::statements
