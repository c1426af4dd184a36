// Exact statement texts and binds of the jobs statements in both dialects.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "assert_ok.hpp"
#include "golden.hpp"
#include "kestal/statements/claims.hpp"
#include "kestal/statements/jobs_inserts.hpp"
#include "kestal/statements/jobs_listings.hpp"
#include "kestal/statements/jobs_queries.hpp"
#include "kestal/statements/jobs_updates.hpp"

namespace kestal::statements {
namespace {

using sql::Dialect;

// Pins the SQL that the jobs statement builders produce for PostgreSQL and SQLite, comparing whole
// strings and the bound values that go with them. goldens() pairs each builder call with its text
// in both dialects, and two tests walk that table: one for the texts, one for the number of binds.
// A second table, local to its test, checks the values themselves in marker order. The longer
// tests compose the expected text shape by shape and build each shape twice with fresh values, so
// that a text or value left over from an earlier call shows up. The rest covers the cacheable
// flag, the progress range and the advisory lock.
const std::string kPgRecord =
    R"("jobs"."id", "jobs"."queue", "jobs"."task_name", "jobs"."payload", "jobs"."status", "jobs"."priority", "jobs"."created_at", "jobs"."scheduled_at", "jobs"."started_at", "jobs"."completed_at", "jobs"."retry_count", "jobs"."max_retries", "jobs"."result", "jobs"."error", "jobs"."timeout_ms", "jobs"."unique_key", "jobs"."progress", "jobs"."metadata", "jobs"."notes", "jobs"."cancel_requested", "jobs"."expires_at", "jobs"."result_ttl_ms", "jobs"."namespace", "jobs"."has_deps", "jobs"."debounce_key")";
// The same 25 columns in the same order as kPgRecord, in SQLite's backquotes. A column added to
// the record has to go into both lists at the same position, and into the two summary lists as
// well unless it is left out of summaries.
const std::string kSqRecord =
    "`jobs`.`id`, `jobs`.`queue`, `jobs`.`task_name`, `jobs`.`payload`, `jobs`.`status`, `jobs`.`priority`, "
    "`jobs`.`created_at`, `jobs`.`scheduled_at`, `jobs`.`started_at`, `jobs`.`completed_at`, `jobs`.`retry_count`, "
    "`jobs`.`max_retries`, `jobs`.`result`, `jobs`.`error`, `jobs`.`timeout_ms`, `jobs`.`unique_key`, "
    "`jobs`.`progress`, `jobs`.`metadata`, `jobs`.`notes`, `jobs`.`cancel_requested`, `jobs`.`expires_at`, "
    "`jobs`.`result_ttl_ms`, `jobs`.`namespace`, `jobs`.`has_deps`, `jobs`.`debounce_key`";
// The record's columns without payload and result, which leaves 23, with the others in unchanged
// order. The claim, debounce, listing, timed-out and orphan reads expect this shorter list, while
// reads by id or of Running jobs expect the full record.
const std::string kPgSummary =
    R"("jobs"."id", "jobs"."queue", "jobs"."task_name", "jobs"."status", "jobs"."priority", "jobs"."created_at", "jobs"."scheduled_at", "jobs"."started_at", "jobs"."completed_at", "jobs"."retry_count", "jobs"."max_retries", "jobs"."error", "jobs"."timeout_ms", "jobs"."unique_key", "jobs"."progress", "jobs"."metadata", "jobs"."notes", "jobs"."cancel_requested", "jobs"."expires_at", "jobs"."result_ttl_ms", "jobs"."namespace", "jobs"."has_deps", "jobs"."debounce_key")";
// Must stay column for column equal to kPgSummary; only the quoting differs.
const std::string kSqSummary =
    "`jobs`.`id`, `jobs`.`queue`, `jobs`.`task_name`, `jobs`.`status`, `jobs`.`priority`, `jobs`.`created_at`, "
    "`jobs`.`scheduled_at`, `jobs`.`started_at`, `jobs`.`completed_at`, `jobs`.`retry_count`, `jobs`.`max_retries`, "
    "`jobs`.`error`, `jobs`.`timeout_ms`, `jobs`.`unique_key`, `jobs`.`progress`, `jobs`.`metadata`, `jobs`.`notes`, "
    "`jobs`.`cancel_requested`, `jobs`.`expires_at`, `jobs`.`result_ttl_ms`, `jobs`.`namespace`, `jobs`.`has_deps`, "
    "`jobs`.`debounce_key`";

// The dependency test that closes every claim-candidate WHERE clause.
const std::string kPgDepsMet =
    R"( NOT (EXISTS (SELECT 1 FROM "job_dependencies" WHERE ((("job_dependencies"."job_id" = "jobs"."id") AND  NOT (EXISTS (SELECT 1 FROM "jobs" AS "dep" WHERE (("dep"."id" = "job_dependencies"."depends_on_job_id") AND ("dep"."status" = $A))))) AND  NOT (EXISTS (SELECT 1 FROM "archived_jobs" WHERE (("archived_jobs"."id" = "job_dependencies"."depends_on_job_id") AND ("archived_jobs"."status" = $B))))))))";
// SQLite's form of the same test needs no placeholders, because its "?" markers carry no number. A
// dependency row blocks the job unless the job it names is found with the bound status in jobs or
// in archived_jobs, so a dependency found in neither table blocks too. The leading space and the
// double space in "AND  NOT" belong to the expected text and must not be tidied away.
const std::string kSqDepsMet =
    " NOT (EXISTS (SELECT 1 FROM `job_dependencies` WHERE (((`job_dependencies`.`job_id` = `jobs`.`id`) AND  NOT "
    "(EXISTS (SELECT 1 FROM `jobs` AS `dep` WHERE ((`dep`.`id` = `job_dependencies`.`depends_on_job_id`) AND "
    "(`dep`.`status` = ?))))) AND  NOT (EXISTS (SELECT 1 FROM `archived_jobs` WHERE ((`archived_jobs`.`id` = "
    "`job_dependencies`.`depends_on_job_id`) AND (`archived_jobs`.`status` = ?)))))))";

// Fills the two placeholders of kPgDepsMet with consecutive marker numbers, working on a copy so
// that the template can be used again. The argument is the first number not yet taken: after
// queue, status, time and namespace it is 5, which gives $5 and $6 and leaves $7 for the LIMIT.
// Without a namespace marker it is 4, and the LIMIT becomes $6. Both placeholders must be present
// in the template, since replace() throws when find() returns npos.
std::string pg_deps_met(int a) {
  std::string s = kPgDepsMet;
  s.replace(s.find("$A"), 2, "$" + std::to_string(a));
  s.replace(s.find("$B"), 2, "$" + std::to_string(a + 1));
  return s;
}

// Unwraps a builder's Result inside expressions and lambdas that return a value, where
// GoogleTest's ASSERT macros cannot be used because they return void. A failed Result is recorded
// as a non-fatal failure and an empty Statement is handed back, so the error is never dereferenced
// and the remaining entries still run.
sql::Statement ok(Result<sql::Statement> r) {
  EXPECT_OK(r);
  return r ? *r : sql::Statement{};
}

using sql::testing::Golden;

// Given as a namespace, this adds one equality test and one bind to the statements that take a
// namespace.
const std::optional<std::string> kNs = std::string("ns1");
// No namespace means different things to different statements. Claims, the due probe and the
// debounce lookup turn it into IS NULL and so match only jobs without a namespace; counts,
// listings and updates drop the test and match jobs of any namespace. The unique-key lookup keeps
// its text and shows the difference in its binds.
const std::optional<std::string> kNoNs;
// Three ids make the list length visible in SQLite's text as "IN (?, ?, ?)", while PostgreSQL
// keeps a single "= ANY($1)" whatever the length.
const std::vector<std::string> kThreeIds = {"a", "b", "c"};

// Each entry holds a name for failure messages, a builder taking the dialect, then the PostgreSQL
// text and the SQLite text, in that order. The builder is a lambda so that one entry can be built
// for either dialect by both tests that use the table. A new statement, or a new optional part of
// one, needs an entry for each form its text can take, such as with and without a namespace.
std::vector<Golden> goldens() {
  // Some differences between the two texts recur. Row locks appear only on the PostgreSQL side, so
  // attempt_state_locking expects the same SQLite text as attempt_state_plain. An empty id list
  // stays "= ANY($1)" with an empty array in PostgreSQL but becomes the constant "1=0" in SQLite,
  // which takes no marker. LIMIT values are bound rather than written out, so they use up the next
  // marker: in job_by_id the id is $1 and the limit $2.
  return {
      {"job_by_id", [](Dialect d) { return select_job_by_id(d, "j"); },
       "SELECT " + kPgRecord + R"( FROM "jobs" WHERE ("jobs"."id" = $1) LIMIT $2)",
       "SELECT " + kSqRecord + " FROM `jobs` WHERE (`jobs`.`id` = ?) LIMIT ?"},
      {"job_by_id_and_status", [](Dialect d) { return select_job_by_id_and_status(d, "j", JobStatus::Pending); },
       "SELECT " + kPgRecord + R"( FROM "jobs" WHERE (("jobs"."id" = $1) AND ("jobs"."status" = $2)) LIMIT $3)",
       "SELECT " + kSqRecord + " FROM `jobs` WHERE ((`jobs`.`id` = ?) AND (`jobs`.`status` = ?)) LIMIT ?"},
      {"expired_pending", [](Dialect d) { return select_expired_pending_jobs(d, 7); },
       "SELECT " + kPgRecord +
           R"( FROM "jobs" WHERE ((("jobs"."status" = $1) AND ("jobs"."expires_at" IS NOT NULL)) AND ("jobs"."expires_at" < $2)) LIMIT $3)",
       "SELECT " + kSqRecord +
           " FROM `jobs` WHERE (((`jobs`.`status` = ?) AND (`jobs`.`expires_at` IS NOT NULL)) AND (`jobs`.`expires_at` < ?)) LIMIT ?"},
      {"in_queue_with_status",
       [](Dialect d) { return select_jobs_in_queue_with_status(d, "q", JobStatus::Pending); },
       "SELECT " + kPgRecord + R"( FROM "jobs" WHERE (("jobs"."status" = $1) AND ("jobs"."queue" = $2)) LIMIT $3)",
       "SELECT " + kSqRecord + " FROM `jobs` WHERE ((`jobs`.`status` = ?) AND (`jobs`.`queue` = ?)) LIMIT ?"},
      {"of_task_with_status",
       [](Dialect d) { return select_jobs_of_task_with_status(d, "t", JobStatus::Pending); },
       "SELECT " + kPgRecord + R"( FROM "jobs" WHERE (("jobs"."status" = $1) AND ("jobs"."task_name" = $2)) LIMIT $3)",
       "SELECT " + kSqRecord + " FROM `jobs` WHERE ((`jobs`.`status` = ?) AND (`jobs`.`task_name` = ?)) LIMIT ?"},
      {"cancel_requested", [](Dialect d) { return select_cancel_requested(d, "j"); },
       R"(SELECT "jobs"."cancel_requested", "jobs"."namespace" FROM "jobs" WHERE ("jobs"."id" = $1) LIMIT $2)",
       "SELECT `jobs`.`cancel_requested`, `jobs`.`namespace` FROM `jobs` WHERE (`jobs`.`id` = ?) LIMIT ?"},
      {"count_in_queue", [](Dialect d) { return count_jobs_in_queue_with_status(d, "q", JobStatus::Pending); },
       R"(SELECT COUNT(*) FROM "jobs" WHERE (("jobs"."queue" = $1) AND ("jobs"."status" = $2)))",
       "SELECT COUNT(*) FROM `jobs` WHERE ((`jobs`.`queue` = ?) AND (`jobs`.`status` = ?))"},
      {"unfinished_deps_three", [](Dialect d) { return count_unfinished_dependencies(d, kThreeIds); },
       R"(SELECT COUNT(*) FROM "jobs" WHERE (("jobs"."id" = ANY($1)) AND ("jobs"."status" != $2)))",
       "SELECT COUNT(*) FROM `jobs` WHERE ((`jobs`.`id` IN (?, ?, ?)) AND (`jobs`.`status` != ?))"},
      {"unfinished_deps_one", [](Dialect d) { return count_unfinished_dependencies(d, std::vector<std::string>{"a"}); },
       R"(SELECT COUNT(*) FROM "jobs" WHERE (("jobs"."id" = ANY($1)) AND ("jobs"."status" != $2)))",
       "SELECT COUNT(*) FROM `jobs` WHERE ((`jobs`.`id` IN (?)) AND (`jobs`.`status` != ?))"},
      {"unfinished_deps_none", [](Dialect d) { return count_unfinished_dependencies(d, {}); },
       R"(SELECT COUNT(*) FROM "jobs" WHERE (("jobs"."id" = ANY($1)) AND ("jobs"."status" != $2)))",
       "SELECT COUNT(*) FROM `jobs` WHERE ((1=0) AND (`jobs`.`status` != ?))"},
      {"backlog_age", [](Dialect d) { return select_subscription_backlog_age(d); },
       R"(SELECT "jobs"."topic", "jobs"."subscription_name", min("jobs"."created_at") FROM "jobs" WHERE (("jobs"."subscription_name" IS NOT NULL) AND ("jobs"."status" = $1)) GROUP BY "jobs"."topic", "jobs"."subscription_name")",
       "SELECT `jobs`.`topic`, `jobs`.`subscription_name`, min(`jobs`.`created_at`) FROM `jobs` WHERE "
       "((`jobs`.`subscription_name` IS NOT NULL) AND (`jobs`.`status` = ?)) GROUP BY `jobs`.`topic`, "
       "`jobs`.`subscription_name`"},
      {"subscription_status_counts", [](Dialect d) { return count_subscription_jobs_by_status(d, {0, 1}); },
       R"(SELECT "jobs"."topic", "jobs"."subscription_name", "jobs"."status", count("jobs"."id") FROM "jobs" WHERE (("jobs"."subscription_name" IS NOT NULL) AND ("jobs"."status" = ANY($1))) GROUP BY "jobs"."topic", "jobs"."subscription_name", "jobs"."status")",
       "SELECT `jobs`.`topic`, `jobs`.`subscription_name`, `jobs`.`status`, count(`jobs`.`id`) FROM `jobs` WHERE "
       "((`jobs`.`subscription_name` IS NOT NULL) AND (`jobs`.`status` IN (?, ?))) GROUP BY `jobs`.`topic`, "
       "`jobs`.`subscription_name`, `jobs`.`status`"},
      {"queue_status_counts_ns", [](Dialect d) { return count_jobs_by_queue_and_status(d, kNs); },
       R"(SELECT "jobs"."queue", "jobs"."status", count("jobs"."id") FROM "jobs" WHERE ("jobs"."namespace" = $1) GROUP BY "jobs"."queue", "jobs"."status")",
       "SELECT `jobs`.`queue`, `jobs`.`status`, count(`jobs`.`id`) FROM `jobs` WHERE (`jobs`.`namespace` = ?) GROUP "
       "BY `jobs`.`queue`, `jobs`.`status`"},
      {"queue_status_counts_all", [](Dialect d) { return count_jobs_by_queue_and_status(d, kNoNs); },
       R"(SELECT "jobs"."queue", "jobs"."status", count("jobs"."id") FROM "jobs" GROUP BY "jobs"."queue", "jobs"."status")",
       "SELECT `jobs`.`queue`, `jobs`.`status`, count(`jobs`.`id`) FROM `jobs` GROUP BY `jobs`.`queue`, `jobs`.`status`"},
      {"status_counts_in_queue", [](Dialect d) { return count_jobs_by_status_in_queue(d, "q", kNoNs); },
       R"(SELECT "jobs"."status", count("jobs"."id") FROM "jobs" WHERE ("jobs"."queue" = $1) GROUP BY "jobs"."status")",
       "SELECT `jobs`.`status`, count(`jobs`.`id`) FROM `jobs` WHERE (`jobs`.`queue` = ?) GROUP BY `jobs`.`status`"},
      {"status_counts_in_queue_ns", [](Dialect d) { return count_jobs_by_status_in_queue(d, "q", kNs); },
       R"(SELECT "jobs"."status", count("jobs"."id") FROM "jobs" WHERE (("jobs"."queue" = $1) AND ("jobs"."namespace" = $2)) GROUP BY "jobs"."status")",
       "SELECT `jobs`.`status`, count(`jobs`.`id`) FROM `jobs` WHERE ((`jobs`.`queue` = ?) AND (`jobs`.`namespace` = "
       "?)) GROUP BY `jobs`.`status`"},
      {"status_counts_ns", [](Dialect d) { return count_jobs_by_status(d, kNs); },
       R"(SELECT "jobs"."status", count("jobs"."id") FROM "jobs" WHERE ("jobs"."namespace" = $1) GROUP BY "jobs"."status")",
       "SELECT `jobs`.`status`, count(`jobs`.`id`) FROM `jobs` WHERE (`jobs`.`namespace` = ?) GROUP BY `jobs`.`status`"},
      {"status_counts_all", [](Dialect d) { return count_jobs_by_status(d, kNoNs); },
       R"(SELECT "jobs"."status", count("jobs"."id") FROM "jobs" GROUP BY "jobs"."status")",
       "SELECT `jobs`.`status`, count(`jobs`.`id`) FROM `jobs` GROUP BY `jobs`.`status`"},
      // Claim candidates: the queue, due and namespace tests, then the
      // dependency test, so that blocked jobs never take a place in the window.
      {"claim_ns_fifo", [](Dialect d) { return select_pending_jobs_for_claim(d, {"q", 5, kNs, 40, false}); },
       "SELECT " + kPgSummary +
           R"( FROM "jobs" WHERE ((((("jobs"."queue" = $1) AND ("jobs"."status" = $2)) AND ("jobs"."scheduled_at" <= $3)) AND ("jobs"."namespace" = $4)) AND ( NOT ("jobs"."has_deps") OR )" +
           pg_deps_met(5) +
           R"()) ORDER BY "jobs"."priority" DESC, "jobs"."scheduled_at" ASC, "jobs"."id" ASC LIMIT $7 FOR UPDATE SKIP LOCKED)",
       "SELECT " + kSqSummary +
           " FROM `jobs` WHERE (((((`jobs`.`queue` = ?) AND (`jobs`.`status` = ?)) AND (`jobs`.`scheduled_at` <= ?)) "
           "AND (`jobs`.`namespace` = ?)) AND ( NOT (`jobs`.`has_deps`) OR " +
           kSqDepsMet + ")) ORDER BY `jobs`.`priority` DESC, `jobs`.`scheduled_at` ASC, `jobs`.`id` ASC LIMIT ?"},
      {"claim_no_ns_lifo", [](Dialect d) { return select_pending_jobs_for_claim(d, {"q", 5, kNoNs, 40, true}); },
       "SELECT " + kPgSummary +
           R"( FROM "jobs" WHERE ((((("jobs"."queue" = $1) AND ("jobs"."status" = $2)) AND ("jobs"."scheduled_at" <= $3)) AND ("jobs"."namespace" IS NULL)) AND ( NOT ("jobs"."has_deps") OR )" +
           pg_deps_met(4) +
           R"()) ORDER BY "jobs"."priority" DESC, "jobs"."scheduled_at" DESC, "jobs"."id" DESC LIMIT $6 FOR UPDATE SKIP LOCKED)",
       "SELECT " + kSqSummary +
           " FROM `jobs` WHERE (((((`jobs`.`queue` = ?) AND (`jobs`.`status` = ?)) AND (`jobs`.`scheduled_at` <= ?)) "
           "AND (`jobs`.`namespace` IS NULL)) AND ( NOT (`jobs`.`has_deps`) OR " +
           kSqDepsMet + ")) ORDER BY `jobs`.`priority` DESC, `jobs`.`scheduled_at` DESC, `jobs`.`id` DESC LIMIT ?"},
      // The due probe: the claim's filters, a constant, one row, no order or lock.
      {"due_probe_no_ns", [](Dialect d) { return select_due_job_probe(d, "q", 5, kNoNs); },
       R"(SELECT 1 FROM "jobs" WHERE ((((("jobs"."queue" = $1) AND ("jobs"."status" = $2)) AND ("jobs"."scheduled_at" <= $3)) AND ("jobs"."namespace" IS NULL)) AND ( NOT ("jobs"."has_deps") OR )" +
           pg_deps_met(4) + R"()) LIMIT $6)",
       "SELECT 1 FROM `jobs` WHERE (((((`jobs`.`queue` = ?) AND (`jobs`.`status` = ?)) AND (`jobs`.`scheduled_at` <= ?)) "
       "AND (`jobs`.`namespace` IS NULL)) AND ( NOT (`jobs`.`has_deps`) OR " +
           kSqDepsMet + ")) LIMIT ?"},
      {"debounce_ns", [](Dialect d) { return select_debounce_target(d, "k", kNs); },
       "SELECT " + kPgSummary +
           R"( FROM "jobs" WHERE ((("jobs"."debounce_key" = $1) AND ("jobs"."status" = $2)) AND ("jobs"."namespace" = $3)) ORDER BY "jobs"."created_at" ASC, "jobs"."id" ASC LIMIT $4 FOR UPDATE)",
       "SELECT " + kSqSummary +
           " FROM `jobs` WHERE (((`jobs`.`debounce_key` = ?) AND (`jobs`.`status` = ?)) AND (`jobs`.`namespace` = ?)) "
           "ORDER BY `jobs`.`created_at` ASC, `jobs`.`id` ASC LIMIT ?"},
      {"debounce_no_ns", [](Dialect d) { return select_debounce_target(d, "k", kNoNs); },
       "SELECT " + kPgSummary +
           R"( FROM "jobs" WHERE ((("jobs"."debounce_key" = $1) AND ("jobs"."status" = $2)) AND ("jobs"."namespace" IS NULL)) ORDER BY "jobs"."created_at" ASC, "jobs"."id" ASC LIMIT $3 FOR UPDATE)",
       "SELECT " + kSqSummary +
           " FROM `jobs` WHERE (((`jobs`.`debounce_key` = ?) AND (`jobs`.`status` = ?)) AND (`jobs`.`namespace` IS "
           "NULL)) ORDER BY `jobs`.`created_at` ASC, `jobs`.`id` ASC LIMIT ?"},
      {"attempt_state_plain", [](Dialect d) { return select_job_attempt_state(d, "j", false); },
       R"(SELECT "jobs"."status", "jobs"."retry_count", "jobs"."namespace" FROM "jobs" WHERE ("jobs"."id" = $1) LIMIT $2)",
       "SELECT `jobs`.`status`, `jobs`.`retry_count`, `jobs`.`namespace` FROM `jobs` WHERE (`jobs`.`id` = ?) LIMIT ?"},
      {"attempt_state_locking", [](Dialect d) { return select_job_attempt_state(d, "j", true); },
       R"(SELECT "jobs"."status", "jobs"."retry_count", "jobs"."namespace" FROM "jobs" WHERE ("jobs"."id" = $1) LIMIT $2 FOR UPDATE)",
       "SELECT `jobs`.`status`, `jobs`.`retry_count`, `jobs`.`namespace` FROM `jobs` WHERE (`jobs`.`id` = ?) LIMIT ?"},
      {"delete_by_id", [](Dialect d) { return delete_job_by_id(d, "j"); },
       R"(DELETE FROM "jobs" WHERE ("jobs"."id" = $1))", "DELETE FROM `jobs` WHERE (`jobs`.`id` = ?)"},
      // Updates.
      {"update_scheduled_at", [](Dialect d) { return ok(update_job_scheduled_at(d, "j", 1)); },
       R"(UPDATE "jobs" SET "scheduled_at" = $1 WHERE ("jobs"."id" = $2))",
       "UPDATE `jobs` SET `scheduled_at` = ? WHERE (`jobs`.`id` = ?)"},
      {"update_schedule_and_payload",
       [](Dialect d) { return ok(update_job_schedule_and_payload(d, "j", 1, std::vector<std::uint8_t>{1})); },
       R"(UPDATE "jobs" SET "scheduled_at" = $1, "payload" = $2 WHERE ("jobs"."id" = $3))",
       "UPDATE `jobs` SET `scheduled_at` = ?, `payload` = ? WHERE (`jobs`.`id` = ?)"},
      {"mark_running", [](Dialect d) { return ok(mark_job_running(d, "j", 1)); },
       R"(UPDATE "jobs" SET "status" = $1, "started_at" = $2 WHERE (("jobs"."id" = $3) AND ("jobs"."status" = $4)))",
       "UPDATE `jobs` SET `status` = ?, `started_at` = ? WHERE ((`jobs`.`id` = ?) AND (`jobs`.`status` = ?))"},
      {"sleeping", [](Dialect d) { return ok(update_sleeping_job(d, "j", 1)); },
       R"(UPDATE "jobs" SET "status" = $1, "scheduled_at" = $2, "started_at" = $3, "completed_at" = $4, "error" = $5 WHERE (("jobs"."id" = $6) AND ("jobs"."status" = $7)))",
       "UPDATE `jobs` SET `status` = ?, `scheduled_at` = ?, `started_at` = ?, `completed_at` = ?, `error` = ? WHERE "
       "((`jobs`.`id` = ?) AND (`jobs`.`status` = ?))"},
      {"requeue", [](Dialect d) { return ok(requeue_running_job(d, "j", 1)); },
       R"(UPDATE "jobs" SET "status" = $1, "scheduled_at" = $2, "started_at" = $3, "completed_at" = $4, "error" = $5, "cancel_requested" = $6 WHERE (("jobs"."id" = $7) AND ("jobs"."status" = $8)))",
       "UPDATE `jobs` SET `status` = ?, `scheduled_at` = ?, `started_at` = ?, `completed_at` = ?, `error` = ?, "
       "`cancel_requested` = ? WHERE ((`jobs`.`id` = ?) AND (`jobs`.`status` = ?))"},
      // Reschedule and retry move only a Running job.
      {"reschedule", [](Dialect d) { return ok(reschedule_job_row(d, "j", 1, kNoNs)); },
       R"(UPDATE "jobs" SET "status" = $1, "scheduled_at" = $2, "started_at" = $3, "completed_at" = $4, "error" = $5 WHERE (("jobs"."id" = $6) AND ("jobs"."status" = $7)))",
       "UPDATE `jobs` SET `status` = ?, `scheduled_at` = ?, `started_at` = ?, `completed_at` = ?, `error` = ? WHERE "
       "((`jobs`.`id` = ?) AND (`jobs`.`status` = ?))"},
      {"reschedule_ns_attempt", [](Dialect d) { return ok(reschedule_job_row(d, "j", 1, kNs, 2)); },
       R"(UPDATE "jobs" SET "status" = $1, "scheduled_at" = $2, "started_at" = $3, "completed_at" = $4, "error" = $5 WHERE (((("jobs"."id" = $6) AND ("jobs"."status" = $7)) AND ("jobs"."retry_count" = $8)) AND ("jobs"."namespace" = $9)))",
       "UPDATE `jobs` SET `status` = ?, `scheduled_at` = ?, `started_at` = ?, `completed_at` = ?, `error` = ? WHERE "
       "((((`jobs`.`id` = ?) AND (`jobs`.`status` = ?)) AND (`jobs`.`retry_count` = ?)) AND (`jobs`.`namespace` = ?))"},
      {"retry_ns", [](Dialect d) { return ok(retry_job_row(d, "j", 1, kNs)); },
       R"(UPDATE "jobs" SET "status" = $1, "scheduled_at" = $2, "retry_count" = ("jobs"."retry_count" + $3), "started_at" = $4, "completed_at" = $5, "error" = $6 WHERE ((("jobs"."id" = $7) AND ("jobs"."status" = $8)) AND ("jobs"."namespace" = $9)))",
       "UPDATE `jobs` SET `status` = ?, `scheduled_at` = ?, `retry_count` = (`jobs`.`retry_count` + ?), `started_at` "
       "= ?, `completed_at` = ?, `error` = ? WHERE (((`jobs`.`id` = ?) AND (`jobs`.`status` = ?)) AND "
       "(`jobs`.`namespace` = ?))"},
      {"retry", [](Dialect d) { return ok(retry_job_row(d, "j", 1, kNoNs)); },
       R"(UPDATE "jobs" SET "status" = $1, "scheduled_at" = $2, "retry_count" = ("jobs"."retry_count" + $3), "started_at" = $4, "completed_at" = $5, "error" = $6 WHERE (("jobs"."id" = $7) AND ("jobs"."status" = $8)))",
       "UPDATE `jobs` SET `status` = ?, `scheduled_at` = ?, `retry_count` = (`jobs`.`retry_count` + ?), `started_at` "
       "= ?, `completed_at` = ?, `error` = ? WHERE ((`jobs`.`id` = ?) AND (`jobs`.`status` = ?))"},
      {"cancel_flag", [](Dialect d) { return ok(set_job_cancel_requested(d, "j", kNoNs)); },
       R"(UPDATE "jobs" SET "cancel_requested" = $1 WHERE (("jobs"."id" = $2) AND ("jobs"."status" = $3)))",
       "UPDATE `jobs` SET `cancel_requested` = ? WHERE ((`jobs`.`id` = ?) AND (`jobs`.`status` = ?))"},
      {"cancel_flag_ns", [](Dialect d) { return ok(set_job_cancel_requested(d, "j", kNs)); },
       R"(UPDATE "jobs" SET "cancel_requested" = $1 WHERE ((("jobs"."id" = $2) AND ("jobs"."status" = $3)) AND ("jobs"."namespace" = $4)))",
       "UPDATE `jobs` SET `cancel_requested` = ? WHERE (((`jobs`.`id` = ?) AND (`jobs`.`status` = ?)) AND "
       "(`jobs`.`namespace` = ?))"},
      {"progress", [](Dialect d) { return ok(set_job_progress(d, "j", 5, kNoNs)); },
       R"(UPDATE "jobs" SET "progress" = $1 WHERE ("jobs"."id" = $2))",
       "UPDATE `jobs` SET `progress` = ? WHERE (`jobs`.`id` = ?)"},
      {"progress_ns", [](Dialect d) { return ok(set_job_progress(d, "j", 5, kNs)); },
       R"(UPDATE "jobs" SET "progress" = $1 WHERE (("jobs"."id" = $2) AND ("jobs"."namespace" = $3)))",
       "UPDATE `jobs` SET `progress` = ? WHERE ((`jobs`.`id` = ?) AND (`jobs`.`namespace` = ?))"},
      // Run-time-built reads.
      {"list_no_filter", [](Dialect d) { return list_live_jobs(d, {}, 10, 0); },
       "SELECT " + kPgSummary + R"( FROM "jobs" ORDER BY "jobs"."created_at" DESC, "jobs"."id" DESC LIMIT $1 OFFSET $2)",
       "SELECT " + kSqSummary + " FROM `jobs` ORDER BY `jobs`.`created_at` DESC, `jobs`.`id` DESC LIMIT ? OFFSET ?"},
      {"list_ns_only", [](Dialect d) { return list_live_jobs(d, {.ns = kNs}, 10, 0); },
       "SELECT " + kPgSummary +
           R"( FROM "jobs" WHERE ("jobs"."namespace" = $1) ORDER BY "jobs"."created_at" DESC, "jobs"."id" DESC LIMIT $2 OFFSET $3)",
       "SELECT " + kSqSummary +
           " FROM `jobs` WHERE (`jobs`.`namespace` = ?) ORDER BY `jobs`.`created_at` DESC, `jobs`.`id` DESC LIMIT ? "
           "OFFSET ?"},
      {"list_every_filter",
       [](Dialect d) {
         // Initialised by position, so the values depend on the field order: status, queue, task
         // name, metadata search, error search, lower and upper bound of created_at, namespace.
         // Setting all of them makes each condition appear in the text. PostgreSQL expects the
         // status written in as "= 0", so its markers run from $1 for the queue to $9 for the
         // offset, whereas SQLite binds the status as well and has ten "?".
         JobListFilter f{0, "q", "t", "m", "e", 1, 2, kNs};
         // The two text searches use different operators: PostgreSQL has LIKE with a backslash as
         // escape character, SQLite has GLOB. GLOB is case-sensitive, as PostgreSQL's LIKE is,
         // while SQLite's own LIKE ignores ASCII case by default. The operators also have
         // different wildcards, so each dialect needs its own escaping of the search text, which
         // the bind test checks.
         return list_live_jobs(d, f, 10, 5);
       },
       "SELECT " + kPgSummary +
           R"( FROM "jobs" WHERE (((((((("jobs"."status" = 0) AND ("jobs"."queue" = $1)) AND ("jobs"."task_name" = $2)) AND ("jobs"."metadata" LIKE $3 ESCAPE E'\\')) AND ("jobs"."error" LIKE $4 ESCAPE E'\\')) AND ("jobs"."created_at" >= $5)) AND ("jobs"."created_at" <= $6)) AND ("jobs"."namespace" = $7)) ORDER BY "jobs"."created_at" DESC, "jobs"."id" DESC LIMIT $8 OFFSET $9)",
       "SELECT " + kSqSummary +
           " FROM `jobs` WHERE ((((((((`jobs`.`status` = ?) AND (`jobs`.`queue` = ?)) AND (`jobs`.`task_name` = ?)) AND "
           "(`jobs`.`metadata` GLOB ?)) AND (`jobs`.`error` GLOB ?)) AND (`jobs`.`created_at` >= ?)) AND "
           "(`jobs`.`created_at` <= ?)) AND (`jobs`.`namespace` = ?)) ORDER BY `jobs`.`created_at` DESC, `jobs`.`id` "
           "DESC LIMIT ? OFFSET ?"},
      {"keyset_ns_cursor",
       [](Dialect d) { return list_live_jobs_after(d, {.ns = kNs}, JobCursor{5, "id"}, 10); },
       "SELECT " + kPgSummary +
           R"( FROM "jobs" WHERE (("jobs"."namespace" = $1) AND (("jobs"."created_at", "jobs"."id") < ($2, $3))) ORDER BY "jobs"."created_at" DESC, "jobs"."id" DESC LIMIT $4)",
       "SELECT " + kSqSummary +
           " FROM `jobs` WHERE ((`jobs`.`namespace` = ?) AND ((`jobs`.`created_at`, `jobs`.`id`) < (?, ?))) ORDER BY "
           "`jobs`.`created_at` DESC, `jobs`.`id` DESC LIMIT ?"},
      {"keyset_queue_no_cursor", [](Dialect d) { return list_live_jobs_after(d, {.queue = "q"}, std::nullopt, 3); },
       "SELECT " + kPgSummary +
           R"( FROM "jobs" WHERE ("jobs"."queue" = $1) ORDER BY "jobs"."created_at" DESC, "jobs"."id" DESC LIMIT $2)",
       "SELECT " + kSqSummary +
           " FROM `jobs` WHERE (`jobs`.`queue` = ?) ORDER BY `jobs`.`created_at` DESC, `jobs`.`id` DESC LIMIT ?"},
      // started_at + timeout_ms < now, written without a sum that can overflow.
      {"timed_out_ns", [](Dialect d) { return list_timed_out_jobs(d, 9, kNs); },
       "SELECT " + kPgSummary +
           R"( FROM "jobs" WHERE (((("jobs"."status" = $1) AND ("jobs"."started_at" IS NOT NULL)) AND ("jobs"."timeout_ms" < ($2 - "jobs"."started_at"))) AND ("jobs"."namespace" = $3)))",
       "SELECT " + kSqSummary +
           " FROM `jobs` WHERE ((((`jobs`.`status` = ?) AND (`jobs`.`started_at` IS NOT NULL)) AND (`jobs`.`timeout_ms` "
           "< (? - `jobs`.`started_at`))) AND (`jobs`.`namespace` = ?))"},
      {"timed_out", [](Dialect d) { return list_timed_out_jobs(d, 9, kNoNs); },
       "SELECT " + kPgSummary +
           R"( FROM "jobs" WHERE ((("jobs"."status" = $1) AND ("jobs"."started_at" IS NOT NULL)) AND ("jobs"."timeout_ms" < ($2 - "jobs"."started_at"))))",
       "SELECT " + kSqSummary +
           " FROM `jobs` WHERE (((`jobs`.`status` = ?) AND (`jobs`.`started_at` IS NOT NULL)) AND (`jobs`.`timeout_ms` "
           "< (? - `jobs`.`started_at`)))"},
      {"orphaned_claims", [](Dialect d) { return select_orphaned_claim_jobs(d, kThreeIds, kNoNs); },
       "SELECT " + kPgSummary + R"( FROM "jobs" WHERE (("jobs"."id" = ANY($1)) AND ("jobs"."status" = $2)))",
       "SELECT " + kSqSummary + " FROM `jobs` WHERE ((`jobs`.`id` IN (?, ?, ?)) AND (`jobs`.`status` = ?))"},
      {"running_by_task_ns", [](Dialect d) { return count_running_by_task(d, "t", kNs); },
       R"(SELECT COUNT(*) FROM "jobs" WHERE ((("jobs"."task_name" = $1) AND ("jobs"."status" = $2)) AND ("jobs"."namespace" = $3)))",
       "SELECT COUNT(*) FROM `jobs` WHERE (((`jobs`.`task_name` = ?) AND (`jobs`.`status` = ?)) AND (`jobs`.`namespace` "
       "= ?))"},
      {"running_by_task", [](Dialect d) { return count_running_by_task(d, "t", kNoNs); },
       R"(SELECT COUNT(*) FROM "jobs" WHERE (("jobs"."task_name" = $1) AND ("jobs"."status" = $2)))",
       "SELECT COUNT(*) FROM `jobs` WHERE ((`jobs`.`task_name` = ?) AND (`jobs`.`status` = ?))"},
      {"unique_active_ns", [](Dialect d) { return find_active_by_unique_key(d, "u", kNs); },
       "SELECT " + kPgRecord +
           R"( FROM "jobs" WHERE ((((("jobs"."namespace" IS NULL) = $1) AND (COALESCE("jobs"."namespace", '') = $2)) AND ("jobs"."unique_key" = $3)) AND (("jobs"."status" = 0) OR ("jobs"."status" = 1))) LIMIT $4)",
       "SELECT " + kSqRecord +
           " FROM `jobs` WHERE (((((`jobs`.`namespace` IS NULL) = ?) AND (COALESCE(`jobs`.`namespace`, '') = ?)) AND "
           "(`jobs`.`unique_key` = ?)) AND ((`jobs`.`status` = 0) OR (`jobs`.`status` = 1))) LIMIT ?"},
      {"unique_active_no_ns", [](Dialect d) { return find_active_by_unique_key(d, "u", kNoNs); },
       "SELECT " + kPgRecord +
           R"( FROM "jobs" WHERE ((((("jobs"."namespace" IS NULL) = $1) AND (COALESCE("jobs"."namespace", '') = $2)) AND ("jobs"."unique_key" = $3)) AND (("jobs"."status" = 0) OR ("jobs"."status" = 1))) LIMIT $4)",
       "SELECT " + kSqRecord +
           " FROM `jobs` WHERE (((((`jobs`.`namespace` IS NULL) = ?) AND (COALESCE(`jobs`.`namespace`, '') = ?)) AND "
           "(`jobs`.`unique_key` = ?)) AND ((`jobs`.`status` = 0) OR (`jobs`.`status` = 1))) LIMIT ?"},
      {"pending_dependents_ns", [](Dialect d) { return select_pending_dependents(d, kThreeIds, kNs); },
       "SELECT " + kPgRecord +
           R"( FROM "jobs" WHERE ((("jobs"."id" = ANY($1)) AND ("jobs"."status" = $2)) AND ("jobs"."namespace" = $3)))",
       "SELECT " + kSqRecord +
           " FROM `jobs` WHERE (((`jobs`.`id` IN (?, ?, ?)) AND (`jobs`.`status` = ?)) AND (`jobs`.`namespace` = ?))"},
      {"pending_dependents_empty", [](Dialect d) { return select_pending_dependents(d, {}, kNoNs); },
       "SELECT " + kPgRecord + R"( FROM "jobs" WHERE (("jobs"."id" = ANY($1)) AND ("jobs"."status" = $2)))",
       "SELECT " + kSqRecord + " FROM `jobs` WHERE ((1=0) AND (`jobs`.`status` = ?))"},
      {"running_job_ns", [](Dialect d) { return select_running_job(d, "j", kNs); },
       "SELECT " + kPgRecord +
           R"( FROM "jobs" WHERE ((("jobs"."id" = $1) AND ("jobs"."status" = $2)) AND ("jobs"."namespace" = $3)) LIMIT $4)",
       "SELECT " + kSqRecord +
           " FROM `jobs` WHERE (((`jobs`.`id` = ?) AND (`jobs`.`status` = ?)) AND (`jobs`.`namespace` = ?)) LIMIT ?"},
  };
}

// Compares texts only; a builder that binds the right number of values in the wrong order passes
// here and is caught by BindValuesAndTypes. Since the strings are compared in full, a change in
// parentheses, spacing or column order needs the matching edit in both expected texts.
TEST(JobsGolden, TextsOfBothDialects) {
  for (const auto& g : goldens()) sql::testing::expect_texts(g);
}

// Every PostgreSQL marker is bound and every SQLite "?" too: the bind count
// matches the markers of the text.
TEST(JobsGolden, BindCountsMatchMarkers) {
  // Builds each entry once per dialect, because the counts can differ: unfinished_deps_three has
  // two markers in PostgreSQL, the array and the status, but four in SQLite, one for each id and
  // one for the status.
  for (const auto& g : goldens()) {
    // Names the table entry in a failure message, which otherwise would show just two numbers.
    SCOPED_TRACE(g.name);
    // A statement that cannot be built ends the test here, since there would be no text to scan.
    ASSERT_OK_AND_ASSIGN(const auto pg, g.build(Dialect::Postgres));
    // PostgreSQL's markers are numbered and one number may be used more than once for the same
    // bind, so the highest number is compared rather than the number of "$" characters.
    std::size_t highest = 0;
    // stoul reads the digits after the "$" and stops at the first other character, so "$7 FOR
    // UPDATE" yields 7. Comparing numbers rather than strings keeps $10 above $9. The scan relies
    // on each "$" being followed by a digit, as stoul throws otherwise; a text with a literal
    // dollar sign would need another way of counting.
    for (std::size_t i = pg.text.find('$'); i != std::string::npos; i = pg.text.find('$', i + 1))
      highest = std::max<std::size_t>(highest, std::stoul(pg.text.substr(i + 1)));
    // For claim_ns_fifo the highest marker is $7, matched by seven binds: queue, status, time,
    // namespace, the two dependency statuses and the limit.
    EXPECT_EQ(pg.binds.size(), highest);
    // SQLite's plain "?" takes the next bind each time it occurs, so here the characters
    // themselves are counted.
    ASSERT_OK_AND_ASSIGN(const auto sq, g.build(Dialect::Sqlite));
    // The only "?" characters of these texts are markers.
    EXPECT_EQ(sq.binds.size(), static_cast<std::size_t>(std::count(sq.text.begin(), sq.text.end(), '?')));
  }
}

using V = std::vector<sql::Value>;

// Checks what the texts cannot show: which value belongs to which marker, and with what type. The
// statuses are bound as int4, with 0 for Pending, 1 for Running and 2 for Complete, while times,
// limits and offsets are int8. Columns that are cleared get a NULL made for the column's type,
// int8 for the two times and text for the error. Negative limits, offsets and the "now" of the
// timed-out listing are expected as 0.
TEST(JobsGolden, BindValuesAndTypes) {
  // One expected bind list. The statement is stored already built, so each case chooses its own
  // dialect and arguments, and the name spells out the meaning of the binds in order.
  struct Case {
    const char* name;
    sql::Statement st;
    V binds;
  };
  // Two ids become one array bind on PostgreSQL and two text binds on SQLite, so the same list
  // serves to check both forms.
  const std::vector<std::string> ids = {"x", "y"};
  const Case cases[] = {
      {"by id: id, LIMIT 1 as int8", select_job_by_id(Dialect::Postgres, "j"), V{sql::text("j"), sql::int8(1)}},
      {"expired: Pending int4, now, 500", select_expired_pending_jobs(Dialect::Sqlite, 77),
       V{sql::int4(0), sql::int8(77), sql::int8(500)}},
      {"claim: queue, Pending, now, ns, Complete twice, limit",
       select_pending_jobs_for_claim(Dialect::Postgres, {"q", 5, kNs, 40, false}),
       V{sql::text("q"), sql::int4(0), sql::int8(5), sql::text("ns1"), sql::int4(2), sql::int4(2), sql::int8(40)}},
      {"debounce: key, Pending, 8", select_debounce_target(Dialect::Sqlite, "k", kNoNs),
       V{sql::text("k"), sql::int4(0), sql::int8(8)}},
      // The statuses are written into the text, for the engines to prove the
      // unique index's condition; no namespace is told from the empty one.
      {"unique active, no namespace", find_active_by_unique_key(Dialect::Postgres, "u", kNoNs),
       V{sql::boolean(true), sql::text(""), sql::text("u"), sql::int8(1)}},
      {"unique active, a namespace", find_active_by_unique_key(Dialect::Sqlite, "u", kNs),
       V{sql::boolean(false), sql::text("ns1"), sql::text("u"), sql::int8(1)}},
      {"unique active, the empty namespace", find_active_by_unique_key(Dialect::Sqlite, "u", std::string()),
       V{sql::boolean(false), sql::text(""), sql::text("u"), sql::int8(1)}},
      {"orphans on PostgreSQL: one text array", select_orphaned_claim_jobs(Dialect::Postgres, ids, kNoNs),
       V{sql::text_list(ids), sql::int4(1)}},
      {"keyset: the cursor's time, then its id", list_live_jobs_after(Dialect::Postgres, {}, JobCursor{5, "c"}, 3),
       V{sql::int8(5), sql::text("c"), sql::int8(3)}},
      {"both tables: the live arm's values, the archived arm's, then the page's limit",
       list_jobs_in_both_tables_after(Dialect::Postgres, {.queue = "q", .ns = kNs}, JobCursor{5, "c"}, 3),
       V{sql::text("q"), sql::text("ns1"), sql::int8(5), sql::text("c"), sql::int8(3), sql::text("q"), sql::text("ns1"),
         sql::int8(5), sql::text("c"), sql::int8(3), sql::int8(3)}},
      {"both tables by offset: the page's limit and offset, negative ones 0",
       list_jobs_in_both_tables(Dialect::Sqlite, {.task_name = "t"}, -3, -9),
       V{sql::text("t"), sql::text("t"), sql::int8(0), sql::int8(0)}},
      {"negative limit and offset bind 0", list_live_jobs(Dialect::Sqlite, {}, -1, -7), V{sql::int8(0), sql::int8(0)}},
      {"search texts bound escaped (PostgreSQL)",
       list_live_jobs(Dialect::Postgres, {.metadata_like = "a%b", .error_like = R"(_\)"}, 1, 0),
       V{sql::text("%a\\%b%"), sql::text(R"(%\_\\%)"), sql::int8(1), sql::int8(0)}},
      {"search texts bound escaped (SQLite)", list_live_jobs(Dialect::Sqlite, {.error_like = "a*?[]b"}, 1, 0),
       V{sql::text("*a[*][?][[]]b*"), sql::int8(1), sql::int8(0)}},
      {"timed out: Running, now", list_timed_out_jobs(Dialect::Postgres, 9, kNoNs), V{sql::int4(1), sql::int8(9)}},
      {"timed out: a negative now binds 0", list_timed_out_jobs(Dialect::Sqlite, -9, kNoNs),
       V{sql::int4(1), sql::int8(0)}},
      {"timed out, one page", list_timed_out_jobs(Dialect::Postgres, 9, kNoNs, 50),
       V{sql::int4(1), sql::int8(9), sql::int8(50)}},
      {"timed out, a negative page binds 0", list_timed_out_jobs(Dialect::Sqlite, 9, kNoNs, -1),
       V{sql::int4(1), sql::int8(9), sql::int8(0)}},
      {"retry: Pending, time, +1, three typed NULLs, id, Running",
       ok(retry_job_row(Dialect::Postgres, "j", 50, kNoNs)),
       V{sql::int4(0), sql::int8(50), sql::int4(1), sql::null_of(sql::Type::Int8), sql::null_of(sql::Type::Int8),
         sql::null_of(sql::Type::Text), sql::text("j"), sql::int4(1)}},
      {"requeue clears the cancel flag", ok(requeue_running_job(Dialect::Sqlite, "j", 3)),
       V{sql::int4(0), sql::int8(3), sql::null_of(sql::Type::Int8), sql::null_of(sql::Type::Int8),
         sql::null_of(sql::Type::Text), sql::int4(0), sql::text("j"), sql::int4(1)}},
      {"mark running: Running, now, id, Pending", ok(mark_job_running(Dialect::Postgres, "j", 4)),
       V{sql::int4(1), sql::int8(4), sql::text("j"), sql::int4(0)}},
      {"cancel flag: 1, id, Running", ok(set_job_cancel_requested(Dialect::Postgres, "j", kNoNs)),
       V{sql::int4(1), sql::text("j"), sql::int4(1)}},
      {"unfinished deps on PostgreSQL: one text array, then Complete",
       count_unfinished_dependencies(Dialect::Postgres, ids), V{sql::text_list(ids), sql::int4(2)}},
      {"unfinished deps on SQLite: each id, then Complete", count_unfinished_dependencies(Dialect::Sqlite, ids),
       V{sql::text("x"), sql::text("y"), sql::int4(2)}},
      {"running job: id, Running, namespace, 1", select_running_job(Dialect::Sqlite, "j", kNs),
       V{sql::text("j"), sql::int4(1), sql::text("ns1"), sql::int8(1)}},
      {"in queue: Pending before the queue, 500", select_jobs_in_queue_with_status(Dialect::Postgres, "q", JobStatus::Pending),
       V{sql::int4(0), sql::text("q"), sql::int8(500)}},
      {"progress: value, id, namespace", ok(set_job_progress(Dialect::Postgres, "j", 42, kNs)),
       V{sql::int4(42), sql::text("j"), sql::text("ns1")}},
      {"slide with payload: due, bytes, id",
       ok(update_job_schedule_and_payload(Dialect::Sqlite, "j", 6, std::vector<std::uint8_t>{9})),
       V{sql::int8(6), sql::bytes(std::vector<std::uint8_t>{9}), sql::text("j")}},
      {"reschedule of one attempt: guard status, attempt, then namespace",
       ok(reschedule_job_row(Dialect::Postgres, "j", 7, kNs, 3)),
       V{sql::int4(0), sql::int8(7), sql::null_of(sql::Type::Int8), sql::null_of(sql::Type::Int8),
         sql::null_of(sql::Type::Text), sql::text("j"), sql::int4(1), sql::int4(3), sql::text("ns1")}},
  };
  // The statements were built when the array was initialised, so this loop only compares, and a
  // mismatch in one case does not keep the later ones from being checked.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Vector equality covers length and order too, so a missing, extra or swapped bind fails even
    // when the values are otherwise right.
    EXPECT_EQ(c.st.binds, c.binds);
  }
}

// Samples the cacheable flag of a few statements per dialect. The flag has to be false where the
// text varies with the arguments, as it does for SQLite's id lists, because there each list length
// is a text of its own.
TEST(JobsGolden, CacheableOnlyWhereTheTextIsStable) {
  EXPECT_TRUE(select_job_by_id(Dialect::Sqlite, "j").cacheable);
  EXPECT_TRUE(select_pending_jobs_for_claim(Dialect::Sqlite, {"q", 1, kNoNs, 4, false}).cacheable);
  EXPECT_TRUE(select_due_job_probe(Dialect::Sqlite, "q", 1, kNoNs).cacheable);
  // PostgreSQL passes the ids as one array, so three ids and three hundred give the same text.
  EXPECT_TRUE(count_unfinished_dependencies(Dialect::Postgres, kThreeIds).cacheable);
  // SQLite writes one "?" per id, so the text changes with the list and the flag is expected to be
  // off.
  EXPECT_FALSE(count_unfinished_dependencies(Dialect::Sqlite, kThreeIds).cacheable);
  // The flag cannot be told from the text alone: this statement has one fixed text per dialect and
  // is still expected to be not cacheable, unlike mark_jobs_running, whose flag a later test
  // expects to be set.
  EXPECT_FALSE(ok(mark_job_running(Dialect::Sqlite, "j", 1)).cacheable);
  // The same default row gives opposite flags in the two dialects, so a change to the insert has
  // to be checked in both.
  EXPECT_FALSE(ok(insert_job(Dialect::Postgres, NewJobRow{})).cacheable);
  EXPECT_TRUE(ok(insert_job(Dialect::Sqlite, NewJobRow{})).cacheable);
}

// The claim reads keep one text per shape (dialect, namespace given or not,
// order) and bind everything else. Every shape is built twice, in alternating
// order and with values of its own each time: each answer must carry its own
// shape's text and its own values, never those of the shape or call before.
TEST(JobsGolden, ClaimReadsOfEveryShapeCarryTheirOwnValues) {
  // The traits that decide a claim read's text. A probe is the select_due_job_probe form, which
  // has no order, so lifo means nothing for it and is left false. Anything else that differs
  // between calls must be a bind, not part of the shape.
  struct Shape {
    Dialect d;
    bool ns;
    bool lifo;
    bool probe;
  };
  // Two dialects times two namespace choices times three reads (oldest first, newest first, probe)
  // make 12 shapes. Indexes 0 to 5 are PostgreSQL's and 6 to 11 SQLite's, and within each half the
  // three shapes without a namespace come first.
  std::vector<Shape> shapes;
  for (const auto d : {Dialect::Postgres, Dialect::Sqlite})
    for (const bool ns : {false, true}) {
      for (const bool lifo : {false, true}) shapes.push_back({d, ns, lifo, false});
      // One probe per dialect and namespace choice, outside the lifo loop because it would
      // otherwise be added twice with the same text.
      shapes.push_back({d, ns, false, true});
    }
  // Composes the expected text from the shape alone, apart from the builders, so a builder that
  // answers with another shape's text is found out. The queue, the time and the limit never enter
  // it, which also proves that they are bound and not written into the SQL.
  const auto expected_text = [](const Shape& s) {
    const bool pg = s.d == Dialect::Postgres;
    // The number of PostgreSQL markers handed out so far. It has to follow the order of the text,
    // since the dependency test and the LIMIT take their numbers from it.
    int n = 0;
    // Returns the next marker and, on PostgreSQL, advances n as a side effect; calling it out of
    // text order would give the wrong numbers. SQLite gets a plain "?" and leaves n alone.
    const auto mark = [&] { return pg ? "$" + std::to_string(++n) : std::string("?"); };
    // Qualifies and quotes a column of jobs in the dialect's style, for example "jobs"."queue" or
    // `jobs`.`queue`.
    const auto c = [&](const char* name) {
      return pg ? R"("jobs".")" + std::string(name) + '"' : "`jobs`.`" + std::string(name) + '`';
    };
    // Four of the five opening parentheses are written here and the fifth comes with the queue
    // test. Each later AND closes one of them, which is how the builder's left-nested conditions
    // are rendered.
    std::string t = "SELECT " + (s.probe ? std::string("1") : (pg ? kPgSummary : kSqSummary)) + " FROM " +
                    (pg ? R"("jobs")" : "`jobs`") + " WHERE ((((";
    // One marker per statement: the operands of + are evaluated in no set order.
    t += "(" + c("queue") + " = " + mark();
    t += ") AND (" + c("status") + " = " + mark();
    t += ")) AND (" + c("scheduled_at") + " <= " + mark();
    // Only the chosen branch of the conditional is evaluated, so IS NULL takes no marker and the
    // numbers that follow are one lower than with a namespace.
    t += ")) AND (" + c("namespace") + (s.ns ? " = " + mark() : std::string(" IS NULL"));
    t += ")) AND ( NOT (" + c("has_deps") + ") OR ";
    // Here n is 4 with a namespace and 3 without, so the dependency test gets $5 and $6, or $4 and
    // $5.
    t += pg ? pg_deps_met(n + 1) : kSqDepsMet;
    // Steps over the two numbers that pg_deps_met used without calling mark(). Without this the
    // LIMIT would repeat the number of the first dependency status instead of being $7, or $6
    // without a namespace. On SQLite the addition changes nothing, as n is never printed there.
    n += 2;
    t += "))";
    // The probe only asks whether a due job exists, so which row answers does not matter and no
    // order is expected.
    if (!s.probe) {
      // lifo turns both scheduled_at and id around, while priority stays descending either way.
      // The id breaks ties between jobs of equal priority and time, which makes the order
      // complete.
      const char* dir = s.lifo ? " DESC" : " ASC";
      t += " ORDER BY " + c("priority") + " DESC, " + c("scheduled_at") + dir + ", " + c("id") + dir;
    }
    t += " LIMIT " + mark();
    // SKIP LOCKED lets a PostgreSQL claim pass over rows that another transaction has locked
    // instead of waiting for them. The probe takes no lock, and SQLite has no such clause.
    if (pg && !s.probe) t += " FOR UPDATE SKIP LOCKED";
    return t;
  };
  // The first round meets each shape for the first time, and the second must get the same texts
  // again with different values.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t k = 0; k < shapes.size(); ++k) {
      // Round 0 runs from index 0 to 11 and round 1 from 11 back to 0, so a shape is preceded by a
      // different neighbour in each round. A text or value carried over from the previous call
      // would therefore not match in both.
      const std::size_t i = round == 0 ? k : shapes.size() - 1 - k;
      const Shape& s = shapes[i];
      // Queue, time and namespace all contain the round and the index. For round 1 and index 3
      // they are "queue-1-3", 2003 and "ns-1-3", so a wrong value in a failure message tells which
      // call it came from.
      const std::string queue = "queue-" + std::to_string(round) + "-" + std::to_string(i);
      const std::int64_t now = 1000 * (round + 1) + static_cast<std::int64_t>(i);
      const std::optional<std::string> ns =
          s.ns ? std::optional<std::string>("ns-" + std::to_string(round) + "-" + std::to_string(i)) : std::nullopt;
      // The second round asks for a negative window, which binds 0.
      const std::int64_t limit = round == 0 ? 3 + static_cast<std::int64_t>(i) : -5;
      // The queue name already identifies round and shape, so it serves as the trace.
      SCOPED_TRACE(queue);
      // The probe takes neither a limit nor an order; its single row is fixed by the builder.
      const sql::Statement st = s.probe ? select_due_job_probe(s.d, queue, now, ns)
                                        : select_pending_jobs_for_claim(s.d, {queue, now, ns, limit, s.lifo});
      EXPECT_EQ(st.text, expected_text(s));
      // Binds are listed in the order of the markers in the text: queue, Pending, now, then the
      // optional namespace, the two dependency statuses and the limit.
      V binds{sql::text(queue), sql::int4(0), sql::int8(now)};
      // IS NULL has no marker, so binding anything for a missing namespace would shift each later
      // value by one.
      if (ns) binds.push_back(sql::text(*ns));
      // Complete is bound twice, once for the lookup in jobs and once for the one in
      // archived_jobs.
      binds.push_back(sql::int4(2));
      binds.push_back(sql::int4(2));
      // The probe binds 1. For the other reads the first round binds 3 plus the index, so 7 for
      // index 4, and the second round's -5 is raised to 0.
      binds.push_back(sql::int8(s.probe ? 1 : std::max<std::int64_t>(limit, 0)));
      EXPECT_EQ(st.binds, binds);
      // Each shape has a fixed text in both dialects, since no id list is involved, so the flag is
      // expected for all of them.
      EXPECT_TRUE(st.cacheable);
    }
  }
}

// The other statements a claim runs per job keep their text per shape too:
// the read-back per dialect and (SQLite) list length, the move to Running per
// dialect, the execution claim per dialect and presence of the epoch. Built
// in alternating order with values of their own, each carries its own shape's
// text and its own values; lists longer than the kept ones still render.
TEST(JobsGolden, ClaimPathStatementsOfEveryShapeCarryTheirOwnValues) {
  // The list length is the shape that matters most here, and the two rounds visit the lengths in
  // opposite directions.
  for (int round = 0; round < 2; ++round) {
    // Covers 19 lengths, from the empty list up to 18 ids.
    for (std::size_t k = 0; k <= 18; ++k) {
      // Counts up in round 0 and down in round 1, so a given length follows a shorter list once
      // and a longer one the other time. Markers or ids left behind by a longer list would show in
      // the second round.
      const std::size_t n = round == 0 ? k : 18 - k;
      for (const auto d : {Dialect::Sqlite, Dialect::Postgres}) {
        const bool pg = d == Dialect::Postgres;
        // Round, length and dialect make the tag unique within the test, and each id, owner and
        // job name is derived from it, so no two calls share a text value.
        const std::string tag = std::to_string(round) + "-" + std::to_string(n) + (pg ? "-pg" : "-sqlite");
        SCOPED_TRACE(tag);
        std::vector<std::string> ids;
        for (std::size_t i = 0; i < n; ++i) ids.push_back("id-" + tag + "-" + std::to_string(i));

        // The read-back of jobs by id, with the full record and no status test.
        const sql::Statement read = select_jobs_by_ids(d, ids);
        std::string markers;
        V binds;
        // Joins one "?" per id with ", " and collects the ids in the same order: two ids give "?,
        // ?" and two text binds. PostgreSQL ignores both results, as its list is a single array.
        for (const auto& id : ids) {
          markers += (markers.empty() ? "?" : ", ?");
          binds.push_back(sql::text(id));
        }
        if (pg) {
          EXPECT_EQ(read.text, "SELECT " + kPgRecord + R"( FROM "jobs" WHERE ("jobs"."id" = ANY($1)))");
          EXPECT_EQ(read.binds, V{sql::text_list(ids)});
        } else {
          // The empty list gives "(1=0)", which matches no row and has no marker, and the bind
          // list is then empty as well. With ids, the list is wrapped in the parentheses of the IN
          // test.
          EXPECT_EQ(read.text, "SELECT " + kSqRecord + " FROM `jobs` WHERE " +
                                   (n == 0 ? std::string("(1=0)") : "(`jobs`.`id` IN (" + markers + "))"));
          EXPECT_EQ(read.binds, binds);
        }

        const std::string id = "job-" + tag;
        // Different for each round and length (round 1 with 4 ids gives 104), so a time kept from
        // an earlier call would be noticed.
        const std::int64_t now = 100 * round + static_cast<std::int64_t>(n);
        // This statement moves a single job and does not depend on the list; it is repeated at
        // each length to interleave it with the other statements.
        const sql::Statement moved = ok(mark_job_running(d, id, now));
        // The status test in the WHERE clause lets the update change the row only while the job is
        // still Pending. A job that has already been moved matches no row, so it is not started a
        // second time.
        EXPECT_EQ(moved.text,
                  pg ? R"(UPDATE "jobs" SET "status" = $1, "started_at" = $2 WHERE (("jobs"."id" = $3) AND ("jobs"."status" = $4)))"
                     : "UPDATE `jobs` SET `status` = ?, `started_at` = ? WHERE ((`jobs`.`id` = ?) AND (`jobs`.`status` = ?))");
        // The extra parentheses are needed because the preprocessor would split the braced list at
        // its commas into several macro arguments. A list with one element, as in the read-back
        // above, does without them.
        EXPECT_EQ(moved.binds, (V{sql::int4(1), sql::int8(now), sql::text(id), sql::int4(0)}));

        // Even lengths give an epoch and odd ones none, so both forms of the claim alternate. In
        // round 1 with 4 ids, now is 104 and the epoch 111, which keeps the two values apart in
        // the binds.
        const std::optional<std::int64_t> epoch =
            n % 2 == 0 ? std::optional<std::int64_t>(now + 7) : std::nullopt;
        const sql::Statement claim = ok(insert_execution_claim(d, ClaimValues{id, "owner-" + tag, now, epoch}));
        // PostgreSQL always names the epoch column and writes DEFAULT for a missing value, so its
        // column list never changes. SQLite does not accept DEFAULT inside VALUES, so there the
        // column itself is left out and takes its default that way.
        std::string expected =
            pg ? R"(INSERT INTO "execution_claims" ("job_id", "worker_id", "claimed_at", "epoch") VALUES )"
               : (epoch ? "INSERT INTO `execution_claims` (`job_id`, `worker_id`, `claimed_at`, `epoch`) VALUES "
                        : "INSERT INTO `execution_claims` (`job_id`, `worker_id`, `claimed_at`) VALUES ");
        expected += pg ? (epoch ? "($1, $2, $3, $4)" : "($1, $2, $3, DEFAULT)") : (epoch ? "(?, ?, ?, ?)" : "(?, ?, ?)");
        EXPECT_EQ(claim.text, expected);
        V claim_binds{sql::text(id), sql::text("owner-" + tag), sql::int8(now)};
        // A missing epoch has no marker in either dialect, so three binds remain instead of four.
        if (epoch) claim_binds.push_back(sql::int8(*epoch));
        EXPECT_EQ(claim.binds, claim_binds);
      }
    }
  }
}

// The completion's read of its Running jobs keeps its text per dialect,
// namespace given or not, lock and (SQLite) list length; the move of a claim's
// jobs to Running (PostgreSQL's, answering the rows) keeps its text. Built in alternating order with
// values of their own, each carries its own shape's text and its own values;
// lists longer than the kept ones, and empty ones, still render.
TEST(JobsGolden, CompletionReadAndClaimMoveOfEveryShapeCarryTheirOwnValues) {
  // Runs every combination of round, list length, dialect and variant, 2 x 19 x 2 x 4 = 304 reads,
  // with all values derived from a tag of their own.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t k = 0; k <= 18; ++k) {
      // As in the test before, lengths rise in round 0 and fall in round 1.
      const std::size_t n = round == 0 ? k : 18 - k;
      for (const auto d : {Dialect::Sqlite, Dialect::Postgres}) {
        // The variant is a pair of bits: 1 adds a namespace and 2 asks for the lock, so 3 has both
        // and 0 neither.
        for (const int variant : {0, 1, 2, 3}) {
          const bool pg = d == Dialect::Postgres;
          const bool with_ns = (variant & 1) != 0;
          const bool lock = (variant & 2) != 0;
          const std::string tag =
              std::to_string(round) + "-" + std::to_string(n) + "-" + std::to_string(variant) + (pg ? "-pg" : "-sqlite");
          SCOPED_TRACE(tag);
          std::vector<std::string> ids;
          for (std::size_t i = 0; i < n; ++i) ids.push_back("id-" + tag + "-" + std::to_string(i));
          const std::optional<std::string> ns = with_ns ? std::optional<std::string>("ns-" + tag) : std::nullopt;

          // With SQLite the lock flag must not change the text, so variants 0 and 2 expect the
          // same statement there with different values.
          const sql::Statement read = select_running_jobs(d, ids, ns, lock);
          std::string markers;
          V id_binds;
          for (const auto& id : ids) {
            markers += (markers.empty() ? "?" : ", ?");
            id_binds.push_back(sql::text(id));
          }
          // The conditions without their outer parentheses, which are added once the namespace is
          // settled. The addition binds more tightly than the outer conditional, so the status
          // part appended at the end belongs to the SQLite branch; PostgreSQL's string already
          // contains its own.
          std::string where = pg ? R"(("jobs"."id" = ANY($1)) AND ("jobs"."status" = $2))"
                                 : (n == 0 ? std::string("(1=0)") : "(`jobs`.`id` IN (" + markers + "))") +
                                       " AND (`jobs`.`status` = ?)";
          // Wraps the first two tests before adding the third, giving the left-nested form ((id
          // AND status) AND namespace). The namespace is always $3 on PostgreSQL because the id
          // array counts as one marker.
          if (with_ns) where = "(" + where + ") AND " + (pg ? R"(("jobs"."namespace" = $3))" : "(`jobs`.`namespace` = ?)");
          // FOR UPDATE is expected only when a lock is asked for on PostgreSQL.
          EXPECT_EQ(read.text, "SELECT " + (pg ? kPgRecord + R"( FROM "jobs")" : kSqRecord + " FROM `jobs`") +
                                   " WHERE (" + where + ")" + (pg && lock ? " FOR UPDATE" : ""));
          // The ids come first, as one array or as one text each, followed by Running and then the
          // namespace if there is one. With 2 ids and a namespace that makes 3 binds on PostgreSQL
          // and 4 on SQLite.
          V read_binds = pg ? V{sql::text_list(ids)} : id_binds;
          read_binds.push_back(sql::int4(1));
          if (ns) read_binds.push_back(sql::text(*ns));
          EXPECT_EQ(read.binds, read_binds);
          // SQLite's text depends on the list length, so the flag is expected to follow the
          // dialect, even for the empty list.
          EXPECT_EQ(read.cacheable, pg);

          // mark_jobs_running takes no dialect, namespace or lock, so it is checked once per round
          // and length instead of being repeated for each variant.
          if (variant != 0 || !pg) continue;
          const std::int64_t now = 1000 * round + static_cast<std::int64_t>(n);
          const sql::Statement moved = ok(mark_jobs_running(ids, now));
          // One update moves the whole list and returns the full record of the rows it changed.
          // Jobs that are no longer Pending fail the status test and are missing from the answer,
          // so a caller must go by the returned rows and not by the ids it passed.
          EXPECT_EQ(moved.text,
                    R"(UPDATE "jobs" SET "status" = $1, "started_at" = $2 WHERE (("jobs"."id" = ANY($3)) AND ("jobs"."status" = $4)) RETURNING )" +
                        kPgRecord);
          // The SET values come before the WHERE values, so the id array is the third bind and
          // Pending the last. For an empty list the array is empty, and the text does not change.
          EXPECT_EQ(moved.binds, (V{sql::int4(1), sql::int8(now), sql::text_list(ids), sql::int4(0)}));
          // One text for every list, prepared once.
          EXPECT_TRUE(moved.cacheable);
        }
      }
    }
  }
}

// The range is checked while the statement is being built, so a bad value comes back as an error
// and no SQL exists to run.
TEST(JobsGolden, ProgressOutsideZeroToHundredIsRefusedBeforeAnyStatement) {
  // The values just outside each end catch an off-by-one in the bounds, and the integer extremes
  // catch a check that overflows.
  for (int p : {-1, 101, INT32_MIN, INT32_MAX}) {
    auto st = set_job_progress(Dialect::Postgres, "j", p, kNoNs);
    // Fatal on purpose: error() is read next, and that is only meaningful on a Result without a
    // value.
    ASSERT_FALSE(st.has_value()) << p;
    EXPECT_EQ(st.error().kind(), CoreError::Kind::Other);
    EXPECT_EQ(st.error().message(), "progress must be between 0 and 100");
  }
  // Both ends of the range are allowed.
  for (int p : {0, 100}) EXPECT_TRUE(set_job_progress(Dialect::Sqlite, "j", p, kNoNs).has_value()) << p;
}

// The builder takes no dialect, as pg_advisory_xact_lock is a PostgreSQL function; the lock it
// takes is held until the transaction ends. The key is a signed 64-bit number, and -3 checks that
// a negative key is bound unchanged, unlike limits and offsets, which are raised to 0.
TEST(JobsGolden, AdvisoryLockStatement) {
  const auto st = advisory_xact_lock(-3);
  EXPECT_EQ(st.text, "SELECT pg_advisory_xact_lock($1)");
  EXPECT_EQ(st.binds, V{sql::int8(-3)});
}

}  // namespace
}  // namespace kestal::statements
