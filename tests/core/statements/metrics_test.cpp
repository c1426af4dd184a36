// Golden texts and binds of the task metric statements, both dialects.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "golden.hpp"
#include "kestal/statements/metrics.hpp"

namespace kestal::statements {
namespace {

using sql::Dialect;
using sql::Type;
using sql::testing::LITE;
using sql::testing::PG;

using sql::testing::check_all;
using sql::testing::ok;

TEST(OpsTaskMetricStatements, Texts) {
  // The trailing nullopt is the namespace. PostgreSQL writes DEFAULT for it and SQLite leaves the
  // column out, so both inserts bind the same seven values.
  MetricEntry bare{"id", "t", "j", 10, 20, true, 30, std::nullopt};
  // The select list shared by both page queries. Its column order is part of what is pinned, and
  // only the conditions and markers after it vary.
  const std::string cols =
      "SELECT \"task_metrics\".\"id\", \"task_metrics\".\"task_name\", \"task_metrics\".\"job_id\", "
      "\"task_metrics\".\"wall_time_ns\", \"task_metrics\".\"memory_bytes\", \"task_metrics\".\"succeeded\", "
      "\"task_metrics\".\"recorded_at\", \"task_metrics\".\"namespace\" FROM \"task_metrics\"";
  // Each added filter shifts the later markers: with a task name, the namespace moves from $2 to
  // $3 and the limit from $3 to $4. Pages include the cutoff (>=), while the cleanup queries
  // exclude it (<), so a metric recorded at exactly 50 survives a cutoff of 50. The PostgreSQL
  // delete binds its ids as one list, which keeps a single marker. An empty job list becomes 1=0
  // and deletes nothing.
  check_all({
      {"insert without namespace pg", [&] { return insert_task_metric(PG, bare); },
       "INSERT INTO \"task_metrics\" (\"id\", \"task_name\", \"job_id\", \"wall_time_ns\", \"memory_bytes\", "
       "\"succeeded\", \"recorded_at\", \"namespace\") VALUES ($1, $2, $3, $4, $5, $6, $7, DEFAULT)",
       {sql::text("id"), sql::text("t"), sql::text("j"), sql::int8(10), sql::int8(20), sql::boolean(true),
        sql::int8(30)}},
      {"insert without namespace sqlite", [&] { return insert_task_metric(LITE, bare); },
       "INSERT INTO `task_metrics` (`id`, `task_name`, `job_id`, `wall_time_ns`, `memory_bytes`, `succeeded`, "
       "`recorded_at`) VALUES (?, ?, ?, ?, ?, ?, ?)",
       {sql::text("id"), sql::text("t"), sql::text("j"), sql::int8(10), sql::int8(20), sql::boolean(true),
        sql::int8(30)}},
      {"page, namespace only", [] { return ok(select_task_metrics_page(PG, {7, std::nullopt, std::string("ns"), 9})); },
       cols +
           " WHERE ((\"task_metrics\".\"recorded_at\" >= $1) AND (\"task_metrics\".\"namespace\" = $2)) ORDER BY "
           "\"task_metrics\".\"recorded_at\" DESC LIMIT $3",
       {sql::int8(7), sql::text("ns"), sql::int8(9)}},
      {"page, both filters",
       [] { return ok(select_task_metrics_page(PG, {7, std::string("t"), std::string("ns"), 9})); },
       cols +
           " WHERE (((\"task_metrics\".\"recorded_at\" >= $1) AND (\"task_metrics\".\"task_name\" = $2)) AND "
           "(\"task_metrics\".\"namespace\" = $3)) ORDER BY \"task_metrics\".\"recorded_at\" DESC LIMIT $4",
       {sql::int8(7), sql::text("t"), sql::text("ns"), sql::int8(9)}},
      {"ids before", [] { return ok(select_task_metric_ids_before(PG, 50, 500)); },
       "SELECT \"task_metrics\".\"id\" FROM \"task_metrics\" WHERE (\"task_metrics\".\"recorded_at\" < $1) LIMIT $2",
       {sql::int8(50), sql::int8(500)}},
      {"count before", [] { return ok(count_task_metrics_before(LITE, 50)); },
       "SELECT COUNT(*) FROM `task_metrics` WHERE (`task_metrics`.`recorded_at` < ?)", {sql::int8(50)}},
      {"delete ids", [] { return ok(delete_task_metrics_by_ids(PG, {"a"})); },
       "DELETE FROM \"task_metrics\" WHERE (\"task_metrics\".\"id\" = ANY($1))",
       {sql::text_list(std::vector<std::string>{"a"})}},
      {"delete for jobs, empty", [] { return ok(delete_task_metrics_for_jobs(LITE, {})); },
       "DELETE FROM `task_metrics` WHERE (1=0)", {}},
  });
}

// The metric inserts keep their text per dialect and presence of the
// namespace, and the PostgreSQL batch per number of rows too. Built in
// alternating order with values of their own, one row and batches of every
// kept length and beyond, each answer carries its own shape's text and its
// own values; a batch whose rows differ in having a namespace still renders.
TEST(OpsTaskMetricStatements, InsertsOfEveryShapeCarryTheirOwnValues) {
  // Puts the seed into each text and offsets the three numbers by 1, 2 and 3, so values taken from
  // another entry or column do not match by chance. The success flag follows the parity of n.
  const auto entry_of = [](const std::string& seed, std::int64_t n, bool ns) {
    return MetricEntry{"id-" + seed, "t-" + seed, "j-" + seed, n + 1, n + 2, n % 2 == 0, n + 3,
                       ns ? std::optional<std::string>("ns-" + seed) : std::nullopt};
  };
  // Appends in column order and adds the namespace only when there is one, because DEFAULT uses no
  // bind. A row therefore adds seven or eight values, and the marker numbering below relies on
  // that count.
  const auto binds_of = [](const MetricEntry& e, std::vector<sql::Value>& b) {
    b.insert(b.end(), {sql::text(e.id), sql::text(e.task_name), sql::text(e.job_id), sql::int8(e.wall_time_ns),
                       sql::int8(e.memory_bytes), sql::boolean(e.succeeded), sql::int8(e.recorded_at)});
    if (e.namespace_) b.push_back(sql::text(*e.namespace_));
  };
  const std::string pg_cols =
      "INSERT INTO \"task_metrics\" (\"id\", \"task_name\", \"job_id\", \"wall_time_ns\", \"memory_bytes\", "
      "\"succeeded\", \"recorded_at\", \"namespace\") VALUES ";
  // The second round revisits the shapes of the first with other seeds and numbers. A kept text
  // that dragged along the values of its first use would fail there.
  for (int round = 0; round < 2; ++round) {
    // Zero stands for the single-row insert and 1 to 18 for batch lengths, which runs past the 16
    // rows up to which a shape is kept.
    for (int k = 0; k <= 18; ++k) {
      // The first round grows from 0 to 18 and the second shrinks from 18 to 0, so a shape is not
      // always reached from the same neighbour.
      const int n = round == 0 ? k : 18 - k;
      for (const int variant : {0, 1, 2}) {
        // 0: no namespace, 1: every row with one, 2: the middle row unlike the others.
        const std::string seed = std::to_string(round) + "-" + std::to_string(n) + "-" + std::to_string(variant);
        SCOPED_TRACE(seed);
        std::vector<MetricEntry> entries;
        // At least one entry is built even for n = 0, because the single-row branch needs a row to
        // insert.
        for (int r = 0; r < std::max(n, 1); ++r) {
          // For variant 2 only the row at n / 2 has a namespace: row 1 of 3, for instance. With n
          // = 1 that is the sole row, so the batch is uniform after all, which is why the last
          // check treats n == 1 as cacheable.
          const bool ns = variant == 1 || (variant == 2 && r == n / 2);
          entries.push_back(entry_of(seed + "-" + std::to_string(r), 100 * round + 10 * r + n, ns));
        }
        if (n == 0) {
          // One row alone, in both dialects.
          const MetricEntry& e = entries[0];
          std::vector<sql::Value> b;
          binds_of(e, b);
          auto pg = insert_task_metric(PG, e);
          ASSERT_TRUE(pg);
          EXPECT_EQ(pg->text, pg_cols + (e.namespace_ ? "($1, $2, $3, $4, $5, $6, $7, $8)" : "($1, $2, $3, $4, $5, $6, $7, DEFAULT)"));
          EXPECT_EQ(pg->binds, b);
          // A single row has just two shapes per dialect, with or without a namespace, and both
          // are expected to be cacheable in either dialect.
          EXPECT_TRUE(pg->cacheable);
          auto lite = insert_task_metric(LITE, e);
          ASSERT_TRUE(lite);
          EXPECT_EQ(lite->text, std::string("INSERT INTO `task_metrics` (`id`, `task_name`, `job_id`, `wall_time_ns`, "
                                            "`memory_bytes`, `succeeded`, `recorded_at`") +
                                    (e.namespace_ ? ", `namespace`) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"
                                                  : ") VALUES (?, ?, ?, ?, ?, ?, ?)"));
          EXPECT_EQ(lite->binds, b);
          EXPECT_TRUE(lite->cacheable);
          continue;
        }
        std::vector<sql::Value> b;
        std::string rows;
        for (const auto& e : entries) {
          std::string row;
          // At this point b holds only the binds of earlier rows, so its size is the last marker
          // used. After one row without a namespace it is 7, and the next row starts at $8.
          for (int c = 0; c < 7; ++c) row += "$" + std::to_string(b.size() + c + 1) + ", ";
          row += e.namespace_ ? "$" + std::to_string(b.size() + 8) : std::string("DEFAULT");
          rows += (rows.empty() ? "(" : ", (") + row + ")";
          // Must come after the row's text is built; adding the binds first would push that row's
          // own markers too far.
          binds_of(e, b);
        }
        auto got = insert_task_metrics_batch(entries);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->text, pg_cols + rows);
        EXPECT_EQ(got->binds, b);
        // A kept shape (up to 16 rows, alike) is prepared; a batch rendered afresh is not.
        EXPECT_EQ(got->cacheable, n <= 16 && (variant != 2 || n == 1));
      }
    }
  }
}

}  // namespace
}  // namespace kestal::statements
