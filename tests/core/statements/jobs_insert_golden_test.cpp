// Insert texts, insert values and batch grouping of jobs.
#include <gtest/gtest.h>

#include "kestal/statements/jobs_inserts.hpp"

namespace kestal::statements {
namespace {

using sql::Dialect;
using V = std::vector<sql::Value>;

// The PostgreSQL insert names all 22 columns whatever the row holds, so this one prefix fits the
// expected PostgreSQL texts of both the single-row and the batch tests. A missing optional value
// appears as DEFAULT in the row's tuple instead. The SQLite texts drop such columns from the list
// and so are spelled out per case.
const std::string kPgColumns =
    R"(INSERT INTO "jobs" ("id", "queue", "task_name", "payload", "status", "priority", "created_at", "scheduled_at", "retry_count", "max_retries", "timeout_ms", "unique_key", "metadata", "notes", "cancel_requested", "expires_at", "result_ttl_ms", "namespace", "has_deps", "topic", "subscription_name", "debounce_key") VALUES )";

// Leaves the optional fields unset, as well as status, retry count and the two flags, which keep
// their defaults. Such a row yields 13 binds: the first eleven columns, cancel_requested and
// has_deps. The integers set here all differ, so two swapped columns show up when binds are
// compared.
Job required_only() {
  Job j;
  j.id = "0190a000-0000-7000-8000-000000000001";
  j.queue = "q";
  j.task_name = "t";
  j.payload = {1, 2};
  j.priority = 3;
  j.created_at = 10;
  j.scheduled_at = 11;
  j.max_retries = 4;
  j.timeout_ms = 5000;
  return j;
}

// Fills the optional fields on top of the required ones. Topic and subscription are not set as job
// fields: they reach the row through the pair given to new_job_row. The notes text holds the same
// two names, yet a row built without the pair leaves both columns empty, so the notes are not
// their source.
Job every_value() {
  Job j = required_only();
  j.unique_key = "u";
  j.metadata = "{}";
  j.notes = R"({"topic":"t1","subscription":"s1"})";
  j.expires_at = 99;
  j.result_ttl_ms = 1000;
  j.namespace_ = "ns";
  j.has_deps = true;
  j.debounce_key = "d";
  return j;
}

// The first element lands in topic and the second in subscription_name, as the order of the
// expected binds shows.
const std::pair<std::string, std::string> kPair{"t1", "s1"};

TEST(JobsInsertGolden, SingleRowTexts) {
  struct Case {
    const char* name;
    NewJobRow row;
    std::string pg;
    std::string sqlite;
  };
  Job ns_only = required_only();
  ns_only.namespace_ = "ns";
  const Job every = every_value();
  const Job required = required_only();
  // Markers count bound values, not columns. With nothing optional, $11 is timeout_ms, three
  // DEFAULTs follow, and cancel_requested takes $12 and has_deps $13. Setting only the namespace
  // gives it $13 and moves has_deps to $14.
  const Case cases[] = {
      {"every value", new_job_row(every, kPair),
       kPgColumns +
           "($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19, $20, $21, $22)",
       "INSERT INTO `jobs` (`id`, `queue`, `task_name`, `payload`, `status`, `priority`, `created_at`, "
       "`scheduled_at`, `retry_count`, `max_retries`, `timeout_ms`, `unique_key`, `metadata`, `notes`, "
       "`cancel_requested`, `expires_at`, `result_ttl_ms`, `namespace`, `has_deps`, `topic`, `subscription_name`, "
       "`debounce_key`) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"},
      {"required only", new_job_row(required, std::nullopt),
       kPgColumns +
           "($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, DEFAULT, DEFAULT, DEFAULT, $12, DEFAULT, DEFAULT, DEFAULT, "
           "$13, DEFAULT, DEFAULT, DEFAULT)",
       "INSERT INTO `jobs` (`id`, `queue`, `task_name`, `payload`, `status`, `priority`, `created_at`, "
       "`scheduled_at`, `retry_count`, `max_retries`, `timeout_ms`, `cancel_requested`, `has_deps`) VALUES (?, ?, ?, "
       "?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"},
      {"namespace the only optional value", new_job_row(ns_only, std::nullopt),
       kPgColumns +
           "($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, DEFAULT, DEFAULT, DEFAULT, $12, DEFAULT, DEFAULT, $13, $14, "
           "DEFAULT, DEFAULT, DEFAULT)",
       "INSERT INTO `jobs` (`id`, `queue`, `task_name`, `payload`, `status`, `priority`, `created_at`, "
       "`scheduled_at`, `retry_count`, `max_retries`, `timeout_ms`, `cancel_requested`, `namespace`, `has_deps`) "
       "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pg = insert_job(Dialect::Postgres, c.row);
    auto sq = insert_job(Dialect::Sqlite, c.row);
    ASSERT_TRUE(pg && sq);
    EXPECT_EQ(pg->text, c.pg);
    EXPECT_EQ(sq->text, c.sqlite);
    // This can hold although the texts differ, because a DEFAULT carries no bind, just as a column
    // left out of the SQLite list carries none.
    EXPECT_EQ(pg->binds, sq->binds);  // the same values in the same order
  }
}

TEST(JobsInsertGolden, ValuesFollowTheJob) {
  Job j = every_value();
  j.cancel_requested = true;  // never carried into a new row
  const auto row = new_job_row(j, kPair);
  // The order is that of the column list. Although the job asks for cancellation, the fifteenth
  // value is still zero. That flag binds as int4 while has_deps binds as a boolean, so the value
  // types matter here as well as the values.
  const V expected = {sql::text(j.id),  sql::text("q"),   sql::text("t"),    sql::bytes(j.payload), sql::int4(0),
                      sql::int4(3),     sql::int8(10),    sql::int8(11),     sql::int4(0),          sql::int4(4),
                      sql::int8(5000),  sql::text("u"),   sql::text("{}"),   sql::text(*j.notes),   sql::int4(0),
                      sql::int8(99),    sql::int8(1000),  sql::text("ns"),   sql::boolean(true),    sql::text("t1"),
                      sql::text("s1"),  sql::text("d")};
  auto st = insert_job(Dialect::Postgres, row);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->binds, expected);

  // Without the pair neither topic nor subscription is written.
  auto cells = job_values(new_job_row(j, std::nullopt));
  // There is one cell per column, filled or not, so positions stay fixed: counting from zero, 19
  // is topic and 20 is subscription_name. The size must be asserted before those two are indexed.
  ASSERT_EQ(cells.size(), 22u);
  EXPECT_FALSE(cells[19].has_value());
  EXPECT_FALSE(cells[20].has_value());
}

TEST(JobsInsertGolden, BatchNumbersMarkersAcrossRows) {
  const Job required = required_only();
  const Job every = every_value();
  // A full row between two sparse ones makes each row use a different number of markers from its
  // neighbour: 13, then 22, then 13, which adds up to the 48 binds checked below. Numbering by a
  // fixed count per row would fail here.
  const std::vector<NewJobRow> rows = {new_job_row(required, std::nullopt), new_job_row(every, kPair),
                                       new_job_row(required, std::nullopt)};
  auto st = insert_jobs_batch(rows);
  ASSERT_TRUE(st);
  const std::string r1 =
      "($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, DEFAULT, DEFAULT, DEFAULT, $12, DEFAULT, DEFAULT, DEFAULT, $13, "
      "DEFAULT, DEFAULT, DEFAULT)";
  const std::string r2 =
      "($14, $15, $16, $17, $18, $19, $20, $21, $22, $23, $24, $25, $26, $27, $28, $29, $30, $31, $32, $33, $34, $35)";
  const std::string r3 =
      "($36, $37, $38, $39, $40, $41, $42, $43, $44, $45, $46, DEFAULT, DEFAULT, DEFAULT, $47, DEFAULT, DEFAULT, "
      "DEFAULT, $48, DEFAULT, DEFAULT, DEFAULT)";
  EXPECT_EQ(st->text, kPgColumns + r1 + ", " + r2 + ", " + r3);
  EXPECT_EQ(st->binds.size(), 48u);

  // A batch of one is exactly the single-row insert.
  auto one = insert_jobs_batch(std::span<const NewJobRow>(rows.data(), 1));
  auto single = insert_job(Dialect::Postgres, rows[0]);
  ASSERT_TRUE(one && single);
  EXPECT_EQ(one->text, single->text);
  EXPECT_EQ(one->binds, single->binds);

  // An empty batch is not an error: it yields a query that matches no row and binds nothing, so a
  // caller gets a valid statement either way.
  auto empty = insert_jobs_batch({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->text, R"(SELECT 1 FROM "jobs" WHERE 1=0)");
  EXPECT_TRUE(empty->binds.empty());
}

TEST(JobsInsertGolden, GroupsOfFifty) {
  struct Case {
    std::size_t rows;
    std::vector<std::size_t> groups;
  };
  // Full groups come first and the remainder last, so 120 rows split into 50, 50 and 20. Zero rows
  // give no group at all, not one empty group.
  const Case cases[] = {{0, {}}, {1, {1}}, {50, {50}}, {51, {50, 1}}, {120, {50, 50, 20}}};
  for (const auto& c : cases) {
    std::vector<NewJobRow> rows(c.rows);
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i].id = std::to_string(i);
    auto groups = job_insert_groups(rows);
    std::vector<std::size_t> sizes;
    // Counts across groups, so it must live outside the group loop: with 51 rows the second group
    // has to start at id 50. Rows missing at the end would show in the sizes instead.
    std::size_t next = 0;
    for (auto g : groups) {
      sizes.push_back(g.size());
      for (const auto& r : g) EXPECT_EQ(r.id, std::to_string(next++));  // order kept, nothing skipped
    }
    EXPECT_EQ(sizes, c.groups) << c.rows;
  }
}

}  // namespace
}  // namespace kestal::statements
