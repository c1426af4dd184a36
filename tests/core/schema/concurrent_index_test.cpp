// PostgreSQL: the indexes a migration builds over filled tables are built
// concurrently, outside its transaction, so that writers go on meanwhile; a
// build that did not finish is taken up by the next open.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "assert_ok.hpp"
#include "db_fixtures.hpp"
#include "fresh_db.hpp"
#include "kestal/schema/core_migrations.hpp"
#include "kestal/schema/runner.hpp"

namespace kestal::schema {
namespace {

using namespace std::chrono_literals;

// The migration that replaces the listing indexes by ones ending in the id.
constexpr std::string_view kListingIds = "0025_listing_time_id_indexes";
// Generous: a bound that shows a wait ended rather than hung.
constexpr auto kBound = 60s;

std::string insert_dead_letter(const std::string& id) {
  return "INSERT INTO \"dead_letter\" (\"id\", \"original_job_id\", \"queue\", \"task_name\", \"payload\", "
         "\"retry_count\", \"failed_at\") VALUES ('" + id + "', '" + id + "', 'q', 't', '\\x00'::bytea, 0, 7)";
}

std::string insert_job(const char* table, const std::string& id) {
  return std::string("INSERT INTO \"") + table +
         "\" (\"id\", \"task_name\", \"payload\", \"status\", \"created_at\", \"scheduled_at\") VALUES ('" + id +
         "', 't', '\\x00'::bytea, 2, 7, 7)";
}

// A store written before the listing indexes ended in the id, with rows in
// the three tables they index (every dead letter failed at the same time).
class ConcurrentIndexes : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTAL_REQUIRE_POSTGRES(db_);
    auto c = conn();
    ASSERT_OK(create_schema_pg(*c, db_.schema()));
    ASSERT_OK(run_migrations_pg(*c, kCoreBookkeepingTable, migrations_before(kListingIds)));
    for (int i = 0; i < 3; ++i) {
      const std::string id = "j" + std::to_string(i);
      exec(c, insert_job("jobs", id));
      exec(c, insert_job("archived_jobs", id));
      exec(c, insert_dead_letter(id));
    }
  }
  void TearDown() override { end_holder(); }

  db::PostgresPooled conn() {
    auto c = db_.conn();
    EXPECT_OK(c);
    return std::move(*c);
  }
  static void exec(db::PostgresPooled& c, const std::string& text) { ASSERT_OK(c->exec_script(text)) << text; }

  static std::int64_t pid_of(db::PostgresPooled& c) {
    auto rows = c->query("SELECT pg_backend_pid()", {}, false);
    EXPECT_OK(rows);
    return rows && !rows->empty() ? (*rows)[0].i64(0).value_or(0) : 0;
  }

  // Another session's transaction that has written a dead letter and stays
  // open: an index of the dead letters waits for it to end before it builds.
  void hold_dead_letters() {
    holder_.emplace(conn());
    holder_pid_ = pid_of(*holder_);
    exec(*holder_, "BEGIN");
    exec(*holder_, insert_dead_letter("held"));
  }
  void end_holder() {
    if (holder_) (void)(*holder_)->exec_script("ROLLBACK");
    holder_.reset();
  }

  // Opens the store (runs the whole list) on a connection of its own, in a thread.
  struct Opening {
    std::int64_t pid = 0;
    std::future<Result<std::vector<std::string>>> result;
  };
  Opening open_in_background() {
    auto c = std::make_shared<db::PostgresPooled>(conn());
    Opening o;
    o.pid = pid_of(*c);
    o.result = std::async(std::launch::async, [c] {
      return run_migrations_pg(**c, kCoreBookkeepingTable, core_migrations());
    });
    return o;
  }
  // The opening's answer; a run still waiting after the bound is cancelled.
  Result<std::vector<std::string>> answer(Opening& o) {
    if (o.result.wait_for(kBound) != std::future_status::ready) {
      ADD_FAILURE() << "the open did not end";
      auto c = conn();
      (void)c->query("SELECT pg_cancel_backend($1::int)", std::vector<db::Param>{sql::int8(o.pid)}, false);
    }
    return o.result.get();
  }

  // Waits until `condition` (a boolean query over $1, the backend's pid) holds.
  bool until(const char* condition, std::int64_t pid) {
    auto c = conn();
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
      auto rows = c->query(condition, std::vector<db::Param>{sql::int8(pid)}, false);
      if (!rows) return false;
      if (!rows->empty() && (*rows)[0].boolean(0).value_or(false)) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  bool waits_for_holder(std::int64_t pid) {
    const std::string text =
        "SELECT " + std::to_string(holder_pid_) + " = ANY(pg_blocking_pids($1::int))";
    return until(text.c_str(), pid);
  }

  // Whether the index is valid, none when there is no such index.
  std::optional<bool> valid(const std::string& index) {
    auto c = conn();
    auto rows = c->query("SELECT i.indisvalid FROM pg_index i JOIN pg_class x ON x.oid = i.indexrelid "
                         "JOIN pg_namespace s ON s.oid = x.relnamespace "
                         "WHERE x.relname = $1 AND s.nspname = current_schema()",
                         std::vector<db::Param>{sql::text(index)}, false);
    EXPECT_OK(rows);
    if (!rows || rows->empty()) return std::nullopt;
    return (*rows)[0].boolean(0).value_or(false);
  }
  // The columns of a valid index in their order; empty when there is none.
  std::string columns(const std::string& index) {
    if (valid(index) != true) return "";
    auto c = conn();
    auto rows = c->query("SELECT a.\"attname\" FROM pg_index i JOIN pg_class x ON x.oid = i.indexrelid "
                         "CROSS JOIN LATERAL unnest(i.indkey) WITH ORDINALITY AS k(attnum, n) "
                         "JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = k.attnum "
                         "JOIN pg_namespace s ON s.oid = x.relnamespace "
                         "WHERE x.relname = $1 AND s.nspname = current_schema() AND NOT i.indisunique ORDER BY k.n",
                         std::vector<db::Param>{sql::text(index)}, false);
    EXPECT_OK(rows);
    std::string out;
    if (rows)
      for (const auto& row : *rows) out += (out.empty() ? "" : ",") + row.text(0).value_or("?");
    return out;
  }
  std::vector<std::string> recorded() {
    auto c = conn();
    auto rows = c->query("SELECT \"version\" FROM \"schema_migrations\" WHERE \"version\" LIKE '0025%' ORDER BY 1",
                         {}, false);
    EXPECT_OK(rows);
    std::vector<std::string> out;
    if (rows)
      for (const auto& r : *rows) out.push_back(r.text(0).value_or("?"));
    return out;
  }
  // Every listing index ends in the id, the ones it replaced are gone, and
  // the migration is recorded once with nothing left to build.
  void expect_upgraded() {
    for (const auto& [index, want] : kListingIdIndexes) EXPECT_EQ(columns(index), want) << index;
    for (const char* gone : {"idx_jobs_created_at", "idx_archived_jobs_namespace_created", "idx_dead_letter_failed_at"})
      EXPECT_EQ(valid(gone), std::nullopt) << gone;
    EXPECT_EQ(recorded(), std::vector<std::string>{std::string(kListingIds)});
  }

  testing::PostgresDb db_{false, 8};
  std::optional<db::PostgresPooled> holder_;
  std::int64_t holder_pid_ = 0;
};

// While an index of the dead letters waits to build, other sessions write
// every table the migration indexes; a process of an earlier version opening
// meanwhile finds the migrations' lock free (waiting for it in
// pg_advisory_lock would have it wait for the build while the build waits for
// its snapshot); a second process of this version waits for the first, and
// both end.
TEST_F(ConcurrentIndexes, WritersGoOnWhileAnIndexBuilds) {
  hold_dead_letters();
  auto first = open_in_background();
  ASSERT_TRUE(waits_for_holder(first.pid)) << "the open never waited for the open transaction";

  auto writer = conn();
  exec(writer, "BEGIN");
  auto locked = writer->exec_script(
      "LOCK TABLE \"jobs\", \"archived_jobs\", \"dead_letter\" IN ROW EXCLUSIVE MODE NOWAIT");
  EXPECT_OK(locked) << "a writer is held while the index builds";
  if (locked) {
    exec(writer, insert_job("jobs", "w"));
    exec(writer, insert_job("archived_jobs", "w"));
    exec(writer, insert_dead_letter("w"));
    exec(writer, "COMMIT");
  } else {
    exec(writer, "ROLLBACK");
  }

  auto earlier = conn();
  const std::string key = "kestal:migrate:" + db_.schema() + ":schema_migrations";
  auto free = earlier->query("SELECT pg_try_advisory_lock(hashtextextended($1, 0))",
                             std::vector<db::Param>{sql::text(key)}, false);
  ASSERT_OK(free);
  EXPECT_TRUE((*free)[0].boolean(0).value_or(false)) << "the lock of earlier versions is held during the build";
  ASSERT_OK(earlier->query("SELECT pg_advisory_unlock_all()", {}, false));

  auto second = open_in_background();
  EXPECT_TRUE(until("SELECT query LIKE '%pg_try_advisory_lock%' FROM pg_stat_activity WHERE pid = $1::int",
                    second.pid));
  end_holder();
  auto a = answer(first);
  auto b = answer(second);
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_EQ(*a, std::vector<std::string>{std::string(kListingIds)});
  EXPECT_TRUE(b->empty());
  expect_upgraded();
  auto c = conn();
  auto rows = c->query("SELECT COUNT(*) FROM \"dead_letter\" WHERE \"id\" = 'w'", {}, false);
  ASSERT_OK(rows);
  EXPECT_EQ((*rows)[0].i64(0).value_or(0), locked ? 1 : 0);
}

// An index left invalid, by a build of the same name that failed or by an
// open cut short while it built, is dropped and built again by the next
// open, which then records the migration's end.
TEST_F(ConcurrentIndexes, AnIndexLeftInvalidIsBuiltAgainAtTheNextOpen) {
  struct Case {
    const char* what;
    bool cut_short;  // else a unique build over dead letters that share a time
  };
  for (const Case k : {Case{"a failed build", false}, Case{"an open cut short", true}}) {
    SCOPED_TRACE(k.what);
    if (k.cut_short) {
      hold_dead_letters();
      auto opening = open_in_background();
      ASSERT_TRUE(waits_for_holder(opening.pid));
      auto c = conn();
      ASSERT_OK(c->query("SELECT pg_cancel_backend($1::int)", std::vector<db::Param>{sql::int8(opening.pid)}, false));
      auto cut = answer(opening);
      ASSERT_FALSE(cut);
      EXPECT_NE(cut.error().message().find("cancel"), std::string::npos) << cut.error().message();
      end_holder();
    } else {
      auto c = conn();
      auto failed = c->exec_script("CREATE UNIQUE INDEX CONCURRENTLY \"idx_dead_letter_failed_id\" ON \"dead_letter\" (\"failed_at\")");
      ASSERT_FALSE(failed);
    }
    ASSERT_EQ(valid("idx_dead_letter_failed_id"), std::optional<bool>(false));

    auto c = conn();
    auto again = run_migrations_pg(*c, kCoreBookkeepingTable, core_migrations());
    ASSERT_OK(again);
    EXPECT_EQ(*again, std::vector<std::string>{std::string(kListingIds)});
    expect_upgraded();
    // The next case starts again from the store of before.
    for (const auto& built : kListingIdIndexes) exec(c, "DROP INDEX IF EXISTS \"" + std::string(built.first) + "\"");
    exec(c, "DELETE FROM \"schema_migrations\" WHERE \"version\" LIKE '0025%'");
  }
}

}  // namespace
}  // namespace kestal::schema
