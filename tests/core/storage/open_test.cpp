// Opening the SQL backends: pools, automatic migration and its failures.
#include <gtest/gtest.h>

#include <barrier>
#include <functional>
#include <limits>
#include <thread>

#include "assert_ok.hpp"
#include "db_fixtures.hpp"
#include "kestal/schema/core_migrations.hpp"
#include "kestal/storage/sql_common/archive_old_jobs.hpp"
#include "kestal/storage/postgres/storage.hpp"
#include "kestal/storage/sql_open.hpp"
#include "kestal/storage/sqlite/storage.hpp"

namespace kestal::storage {
namespace {

db::PoolOptions quick_sqlite() {
  db::PoolOptions o = db::sqlite_pool_options(2);
  o.connection_timeout = std::chrono::milliseconds(300);
  return o;
}

TEST(SqliteOpen, MigratesWhenAskedAndOnlyThen) {
  testing::TempDir dir;
  const auto path = dir.file("k.db");
  auto plain = SqliteStorage::open(path, quick_sqlite(), false);
  ASSERT_OK(plain);
  auto before = plain->is_migrated();
  ASSERT_TRUE(before);
  EXPECT_FALSE(*before);
  {
    auto c = plain->conn();
    ASSERT_TRUE(c);
    auto r = (*c)->query("SELECT COUNT(*) FROM jobs");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "storage error: no such table: jobs");
  }
  auto migrated = SqliteStorage::open(path, SqliteStorage::kPoolSize, true);
  ASSERT_OK(migrated);
  EXPECT_EQ(migrated->pool()->open_count(), 8u);
  EXPECT_TRUE(plain->is_migrated().value_or(false));
  auto again = migrated->migrate();
  ASSERT_OK(again);
  EXPECT_TRUE(again->applied.empty());
  EXPECT_TRUE(again->workflow_applied.empty());
  EXPECT_FALSE(again->schemaless);
}

TEST(SqliteOpen, FailuresAreReturned) {
  testing::TempDir dir;
  auto missing = SqliteStorage::open(dir.file("no/such/dir/k.db"), quick_sqlite(), true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "connection pool error: unable to open database file \"" +
                                           dir.file("no/such/dir/k.db") + "\": No such file or directory");

  // A view where the jobs table should be: the first migration cannot add its columns.
  const auto path = dir.file("k.db");
  {
    auto s = SqliteStorage::open(path, quick_sqlite(), false);
    ASSERT_TRUE(s);
    auto c = s->conn();
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->exec_script("CREATE VIEW jobs AS SELECT 1 AS id"));
  }
  auto broken = SqliteStorage::open(path, quick_sqlite(), true);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), CoreError::Kind::Storage);
}

// Every pooled connection would get a database of its own: the storage is
// refused before any connection, whichever way it is opened.
TEST(SqliteOpen, RefusesADatabaseItsConnectionsWouldNotShare) {
  for (const std::string path : {":memory:", "", "file::memory:", "file:q?mode=memory&cache=shared"}) {
    SCOPED_TRACE(path);
    const std::string prefix = "config error: the SQLite path \"" + path + "\" opens ";
    auto direct = SqliteStorage::open(path, quick_sqlite(), true);
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().kind(), CoreError::Kind::Config);
    EXPECT_TRUE(direct.error().message().starts_with(prefix)) << direct.error().message();
    auto shared = open_sqlite_shared(path, SqliteStorage::kPoolSize, false);
    ASSERT_FALSE(shared);
    EXPECT_EQ(shared.error().message(), direct.error().message());
  }
}

TEST(SqliteOpen, TwoStoragesMigratingOneFileBothSucceed) {
  testing::TempDir dir;
  const auto path = dir.file("k.db");
  Result<SqliteStorage> a = std::unexpected(CoreError::other("not run"));
  Result<SqliteStorage> b = std::unexpected(CoreError::other("not run"));
  std::barrier start(2);
  std::thread ta([&] {
    start.arrive_and_wait();
    a = SqliteStorage::open(path, 2, true);
  });
  std::thread tb([&] {
    start.arrive_and_wait();
    b = SqliteStorage::open(path, 2, true);
  });
  ta.join();
  tb.join();
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_TRUE(a->is_migrated().value_or(false));
}

class PostgresOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTAL_REQUIRE_POSTGRES_URL(url_);
  }
  void TearDown() override {
    if (url_.empty()) return;
    auto c = db::PostgresConnection::connect(url_, std::chrono::seconds(10));
    if (c) (void)(*c)->exec_script("DROP SCHEMA IF EXISTS " + db::quote_ident(schema_) + " CASCADE");
  }
  std::string url_;
  std::string schema_ = testing::unique_name("kopen");
};

TEST_F(PostgresOpen, CreatesTheSchemaAndMigratesWhenAsked) {
  auto plain = PostgresStorage::connect(url_, 2, schema_, false);
  ASSERT_OK(plain);
  auto before = plain->is_migrated();
  ASSERT_OK(before);
  EXPECT_FALSE(*before);  // the schema does not exist yet

  auto s = PostgresStorage::connect(url_, PostgresStorage::kDefaultPoolSize, schema_, true);
  ASSERT_OK(s);
  EXPECT_EQ(s->pool()->max_size(), 10u);
  EXPECT_EQ(s->schema(), schema_);
  EXPECT_TRUE(s->is_migrated().value_or(false));
  // A connection opened before the schema existed sees it now: its search path names it.
  EXPECT_TRUE(plain->is_migrated().value_or(false));
  auto again = s->migrate();
  ASSERT_OK(again);
  EXPECT_TRUE(again->applied.empty());
  auto c = s->conn();
  ASSERT_TRUE(c);
  auto rows = (*c)->query("SELECT COUNT(*) FROM schema_migrations", {}, false);
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0].i64(0).value_or(0), static_cast<std::int64_t>(schema::core_migrations().size()));
}

TEST_F(PostgresOpen, RefusesBadArgumentsBeforeConnecting) {
  const std::string unreachable = "postgresql://nobody@127.0.0.1:1/none";
  struct Case {
    std::string schema;
    std::uint32_t pool_size;
    std::string message;
  };
  const std::string too_long = std::string(60, 's') + "_one";
  const Case cases[] = {
      {"", 10, "config error: Schema name cannot be empty"},
      {"my-schema", 10,
       "config error: Invalid schema name 'my-schema': only alphanumeric characters and underscores are allowed"},
      {"ok", 0, "config error: pool_size must be at least 1"},
      {too_long, 10,
       "config error: Schema name '" + too_long + "' is 64 bytes long: PostgreSQL names hold at most 63 bytes"},
  };
  for (const auto& k : cases) {
    auto r = PostgresStorage::connect(unreachable, k.pool_size, k.schema, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), k.message);
  }
  db::PoolOptions o = db::postgres_pool_options(1);
  o.connection_timeout = std::chrono::seconds(1);
  auto down = PostgresStorage::connect(unreachable, o, "ok", true);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().kind(), CoreError::Kind::Pool);
}

// libpq quotes the parts of a connection string it cannot read, at times the
// whole string; no message of a failed open shows the password, whatever its
// form and whatever failed. None of these failures is one that waiting could
// mend, so none ends in the pool's wait.
TEST(PostgresOpenMessages, NeverShowThePassword) {
  struct Case {
    const char* conninfo;
    const char* says;  // part of the message
  };
  const std::vector<Case> cases = {
      {"postgresql://u:S3%ZZCRET@127.0.0.1:1/db", "invalid percent-encoded token: \"***\""},
      {"postgresql://u:S3%00CRET@127.0.0.1:1/db", "forbidden value %00 in percent-encoded value: \"***\""},
      {"postgresql://u:S3CRET@[::1:5432/db", "\"postgresql://u:***@[::1:5432/db\""},
      {"postgresql://u:S3CRET@[]:5432/db", "\"postgresql://u:***@[]:5432/db\""},
      {"postgresql://u:S3CRET@[::1]x/db", "\"postgresql://u:***@[::1]x/db\""},
      {"postgresql://u:S3CR/ETXY@127.0.0.1:1/db", "\"***\""},
      {"postgresql://u@127.0.0.1:1/db?password=S3%ZZCRET", "\"***\""},
      {"postgresql://u:S3CRET@127.0.0.1:1/db", "Connection refused"},
      {"host=127.0.0.1 port=1 password=S3CRET", "Connection refused"},
  };
  db::PoolOptions o = db::postgres_pool_options(1);
  o.connection_timeout = std::chrono::seconds(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conninfo);
    auto r = PostgresStorage::connect(c.conninfo, o, "ok", false);
    ASSERT_FALSE(r);
    const std::string text = r.error().message();
    EXPECT_EQ(text.find("S3"), std::string::npos) << text;
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    EXPECT_EQ(text.find("timed out"), std::string::npos) << text;
  }
}

// A name of 63 bytes, the most the server keeps, opens whole: the tables live
// in a schema of exactly that name.
TEST_F(PostgresOpen, ASchemaNameOfTheLongestKeptLengthOpensWhole) {
  schema_ += "_" + std::string(63 - schema_.size() - 1, 'x');
  ASSERT_EQ(schema_.size(), 63u);
  auto s = PostgresStorage::connect(url_, 1, schema_, true);
  ASSERT_OK(s);
  auto c = s->conn();
  ASSERT_OK(c);
  auto rows = (*c)->query("SELECT current_schema(), to_regclass('jobs') IS NOT NULL", {}, false);
  ASSERT_OK(rows);
  EXPECT_EQ((*rows)[0].text(0).value_or(""), schema_);
  EXPECT_EQ((*rows)[0].i64(1).value_or(0), 1);
}

TEST_F(PostgresOpen, TwoProcessesMigratingOneSchemaBothSucceed) {
  Result<PostgresStorage> a = std::unexpected(CoreError::other("not run"));
  Result<PostgresStorage> b = std::unexpected(CoreError::other("not run"));
  std::barrier start(2);
  std::thread ta([&] {
    start.arrive_and_wait();
    a = PostgresStorage::connect(url_, 2, schema_, true);
  });
  std::thread tb([&] {
    start.arrive_and_wait();
    b = PostgresStorage::connect(url_, 2, schema_, true);
  });
  ta.join();
  tb.join();
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_TRUE(a->is_migrated().value_or(false));
}

TEST_F(PostgresOpen, MigrationFailureFailsTheConnect) {
  {
    auto s = PostgresStorage::connect(url_, 1, schema_, false);
    ASSERT_TRUE(s);
    auto c = s->conn();
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->exec_script("CREATE SCHEMA " + db::quote_ident(schema_) + "; CREATE VIEW jobs AS SELECT 1 AS id"));
  }
  auto r = PostgresStorage::connect(url_, 1, schema_, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Storage);
}

// Long work keeps a bound of its own: a migration that waits for another
// process's, and the move of every finished job to the archive, outlast the
// command time-out of single operations instead of being cancelled by it.
TEST_F(PostgresOpen, LongWorkOutlastsTheCommandTimeout) {
  ASSERT_OK(PostgresStorage::connect(url_, 1, schema_, true));
  db::PoolOptions o = db::postgres_pool_options(1);
  o.command_timeout = std::chrono::milliseconds(200);
  auto quick = PostgresStorage::connect(url_, o, schema_, false);
  ASSERT_OK(quick);
  auto admin = db::PostgresConnection::connect(url_, std::chrono::seconds(10));
  ASSERT_OK(admin);
  auto pid = (*admin)->query("SELECT pg_backend_pid()", {}, false);
  ASSERT_OK(pid);
  const db::Param admin_pid[] = {sql::int4(static_cast<std::int32_t>((*pid)[0].i64(0).value_or(0)))};

  struct Case {
    const char* name;
    std::string hold;     // run by `admin`: whatever the work then waits for
    std::string release;
    std::function<Result<std::uint64_t>()> work;
  };
  const Case cases[] = {
      {"a migration waiting for another's",
       "SELECT pg_advisory_lock(hashtextextended('kestal:schema:" + schema_ + "', 0))",
       "SELECT pg_advisory_unlock_all()",
       [&]() -> Result<std::uint64_t> {
         KESTAL_TRY_ASSIGN(auto report, quick->migrate());
         return report.archived_jobs;
       }},
      {"the move of finished jobs to the archive",
       "BEGIN; LOCK TABLE " + db::quote_ident(schema_) + ".jobs IN ACCESS EXCLUSIVE MODE", "COMMIT",
       [&]() -> Result<std::uint64_t> {
         KESTAL_TRY_ASSIGN(auto c, quick->conn());
         return sql_common::archive_old_jobs(*c, std::numeric_limits<std::int64_t>::max());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK((*admin)->exec_script(c.hold));
    Result<std::uint64_t> done = std::unexpected(CoreError::other("not run"));
    std::thread worker([&] { done = c.work(); });
    // Hold on until the work waits behind the admin connection, then for
    // longer than the command time-out would have let it.
    bool waiting = false;
    for (int i = 0; i < 1000 && !waiting; ++i) {
      auto n = (*admin)->query("SELECT count(*) FROM pg_stat_activity WHERE $1 = ANY(pg_blocking_pids(pid))",
                               admin_pid, false);
      waiting = n && (*n)[0].i64(0).value_or(0) > 0;
      if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_OK((*admin)->exec_script(c.release));
    worker.join();
    EXPECT_TRUE(waiting);
    EXPECT_OK(done);
  }
}

}  // namespace
}  // namespace kestal::storage
