// The core migrations against real databases of both dialects: a fresh
// database, a second run, two runs at once, and what the schema then holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <thread>

#include "assert_ok.hpp"
#include "fresh_db.hpp"
#include "kestal/schema/core_migrations.hpp"
#include "kestal/schema/runner.hpp"
#include "kestal/schema/status.hpp"

namespace kestal::schema {
namespace {

// Runs the core migrations on both dialects and checks them from outside: the names a run returns,
// the versions recorded in the bookkeeping table, what is_migrated says, and the stored columns.
// Connections from Fresh start on an unmigrated database, so a test must run migrate or run_list
// before it looks at any table. A run returns only what it applied itself, so a repeated run
// returns an empty list while the records stay as they were. The last test uses a fixture whose
// database is already migrated.
TEST_P(Fresh, AppliesEveryMigrationOnceInNameOrder) {
  auto c = conn();
  ASSERT_OK(c);
  auto before = migrated(*c);
  ASSERT_OK(before);
  EXPECT_FALSE(*before);

  auto first = migrate(*c);
  ASSERT_OK(first);
  EXPECT_EQ(*first, core_names());
  EXPECT_EQ(recorded(*c), core_names());
  auto after = migrated(*c);
  ASSERT_OK(after);
  EXPECT_TRUE(*after);

  auto second = migrate(*c);
  ASSERT_OK(second);
  EXPECT_TRUE(second->empty());
  EXPECT_EQ(recorded(*c), core_names());
}

TEST_P(Fresh, EmptyOrPartialBookkeepingIsNotMigrated) {
  auto c = conn();
  ASSERT_OK(c);
  const bool pg = GetParam() == sql::Dialect::Postgres;
  if (pg) {
    ASSERT_TRUE(c->exec_script("CREATE SCHEMA IF NOT EXISTS " + db::quote_ident(postgres_->schema())));
  }
  // Only the bookkeeping table, as a run that stopped before its first migration leaves it.
  ASSERT_TRUE(run_list(*c, {}));
  auto empty = migrated(*c);
  ASSERT_OK(empty);
  EXPECT_FALSE(*empty);

  // A bookkeeping table with rows in it is not enough either: with three versions recorded and
  // later ones still to come, the database must count as not migrated.
  std::vector<Migration> first_three(core_migrations().begin(), core_migrations().begin() + 3);
  ASSERT_TRUE(run_list(*c, first_three));
  auto partial = migrated(*c);
  ASSERT_OK(partial);
  EXPECT_FALSE(*partial);
}

TEST_P(Fresh, TwoConcurrentRunsBothSucceedAndApplyEachMigrationOnce) {
  auto a = conn();
  auto b = conn();
  ASSERT_TRUE(a && b);
  Result<std::vector<std::string>> ra = std::vector<std::string>{}, rb = std::vector<std::string>{};
  // Holds each thread until the other has arrived, so the two runs overlap. Without it the first
  // could finish before the second starts, and the test would only repeat the sequential case.
  std::barrier start(2);
  std::thread ta([&] {
    start.arrive_and_wait();
    ra = migrate(*a);
  });
  std::thread tb([&] {
    start.arrive_and_wait();
    rb = migrate(*b);
  });
  ta.join();
  tb.join();
  ASSERT_OK(ra);
  ASSERT_OK(rb);
  // Between them the two runs applied every migration, none twice.
  std::vector<std::string> both = *ra;
  both.insert(both.end(), rb->begin(), rb->end());
  // How the names split between the runs is left open; one may apply them all and the other none.
  // Sorting removes that difference, and a migration applied twice would still show as an extra
  // entry.
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, core_names());
  EXPECT_EQ(recorded(*a), core_names());
}

TEST_P(Fresh, TablesEndWithTheirLegacyAndLaterColumns) {
  auto c = conn();
  ASSERT_OK(c);
  ASSERT_TRUE(migrate(*c));
  struct Case {
    std::string table;
    std::vector<std::string> tail;  // the last columns, in order
    std::size_t count;
  };
  const std::vector<Case> cases = {
      {"jobs", {"has_deps", "namespace", "topic", "subscription_name", "debounce_key"}, 27},
      {"dead_letter",
       {"result_ttl_ms", "namespace", "dlq_retry_count", "topic", "subscription_name", "shed", "origin_job_id",
        "job_metadata"},
       21},
      {"workers",
       {"status", "tags", "resources", "resource_health", "threads", "started_at", "hostname", "pid", "pool_type",
        "sdk", "sdk_version", "registry_fingerprint"},
       15},
      {"topic_subscriptions", {"timeout_ms", "mode", "cursor"}, 13},
      {"archived_jobs", {"result_ttl_ms", "namespace"}, 23},
      {"execution_claims", {"claimed_at", "epoch"}, 4},
      {"job_steps", {"wake_at", "created_at"}, 10},
  };
  for (const auto& k : cases) {
    auto cols = columns_of(*c, k.table);
    // This has to stop the case on a mismatch: std::equal below reads as many columns as the tail
    // has, and would run past the start of a shorter list.
    ASSERT_EQ(cols.size(), k.count) << k.table;
    // Compares backwards from the last column. For execution_claims, epoch is matched with the
    // fourth column and claimed_at with the third; the first two are not looked at.
    EXPECT_TRUE(std::equal(k.tail.rbegin(), k.tail.rend(), cols.rbegin())) << k.table;
  }
}

KESTAL_BOTH_DIALECTS(Fresh);

}  // namespace
}  // namespace kestal::schema

namespace kestal::schema {
namespace {

// The shared fixture hands every test a migrated database of each dialect.
class FixtureDatabase : public testing::DialectTest {};

TEST_P(FixtureDatabase, IsMigratedAndTakesStatementsInTransactions) {
  auto c = conn();
  ASSERT_OK(c);
  auto done = c->sqlite() ? is_migrated(*c->sqlite()) : is_migrated(*c->postgres());
  ASSERT_OK(done);
  EXPECT_TRUE(*done);
  const std::string marker = is_postgres() ? "$1" : "?";
  auto insert_setting = [&] {
    return c->transaction([&](testing::AnyConn& tx) -> Result<std::size_t> {
      return tx.execute(sql::Statement{"INSERT INTO \"dashboard_settings\" (\"key\", \"value\", \"updated_at\") "
                                       "VALUES (" + marker + ", 'v', 1)",
                                       {sql::text("k")}, true});
    });
  };
  auto r = insert_setting();
  ASSERT_OK(r);
  EXPECT_EQ(*r, 1u);
  // The same key again: this insert can only be refused if the first transaction was committed,
  // and the refusal must come out of transaction() as a Storage error.
  auto again = insert_setting();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), CoreError::Kind::Storage);
}

KESTAL_BOTH_DIALECTS(FixtureDatabase);

}  // namespace
}  // namespace kestal::schema
