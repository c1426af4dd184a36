// Test databases of both SQL dialects, migrated and private to one test.
//
//   // One dialect:
//   class MyTest : public kestal::testing::SqliteTest {};       // or PostgresTest
//   TEST_F(MyTest, Reads) { auto c = conn(); ASSERT_OK(c); (*c)->query(stmt); }
//
//   // Both dialects, one test body:
//   class MyDualTest : public kestal::testing::DialectTest {};
//   TEST_P(MyDualTest, Inserts) {
//     auto c = conn();                               // a kestal::testing::AnyConn
//     ASSERT_OK(c);
//     auto n = c->execute(build_insert(dialect()));  // Result<std::size_t>
//     auto rows = c->query(build_select(dialect())); // Result<db::Rows>
//   }
//   KESTAL_BOTH_DIALECTS(MyDualTest);
//
// The fixtures need only the kestal_db and kestal_schema libraries. To open a
// storage over a fixture's database, use SqliteDb::path() or
// PostgresDb::url() with PostgresDb::schema().
//
// PostgreSQL tests read KESTAL_TEST_POSTGRES_URL. Without it they fail with a
// clear message when the environment variable CI is set, and are skipped with
// that message otherwise. Each PostgreSQL test gets a schema of its own (unique
// name, migrated, dropped at the end); each SQLite test a file in a fresh
// temporary directory (removed at the end).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "assert_ok.hpp"
#include "kestal/db/postgres_pool.hpp"
#include "kestal/db/sqlite_pool.hpp"
#include "kestal/sql/statement.hpp"
#include "kestal/schema/core_migrations.hpp"
#include "kestal/schema/runner.hpp"

namespace kestal::testing {

inline constexpr const char* kPostgresUrlVar = "KESTAL_TEST_POSTGRES_URL";

inline std::optional<std::string> postgres_url() {
  const char* v = std::getenv(kPostgresUrlVar);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

inline bool running_in_ci() {
  const char* v = std::getenv("CI");
  return v != nullptr && *v != '\0';
}

inline std::string missing_postgres_message() {
  return fmt::format("{} is not set: PostgreSQL tests need a server (eval \"$(bash scripts/services)\")",
                     kPostgresUrlVar);
}

// A name no other test (of this or another process) uses.
inline std::string unique_name(std::string_view prefix) {
  static std::atomic<unsigned> counter{0};
  static const std::uint64_t seed = std::random_device{}() ^
                                    static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return fmt::format("{}_{}_{}_{:x}", prefix, static_cast<long>(::getpid()), counter++, seed & 0xffffff);
}

// A temporary directory removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestal-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string file(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Runs `migrate` on a connection of `pool`; the error text, or empty.
template <class Pool, class Migrate>
std::string migrate_on(const std::shared_ptr<Pool>& pool, Migrate migrate) {
  auto c = pool->get();
  if (!c) return c.error().message();
  auto r = migrate(**c);
  return r ? std::string() : r.error().message();
}

// Pool settings for tests: few connections, short waits.
inline db::PoolOptions test_pool_options(db::PoolOptions o) {
  o.connection_timeout = std::chrono::seconds(10);
  return o;
}

// A migrated SQLite file of its own (the backend's pool settings and
// connection hook; `path()` opens further storages on the same file).
class SqliteDb {
 public:
  explicit SqliteDb(bool migrate = true, std::uint32_t pool_size = 4) {
    path_ = dir_.file("kestal.db");
    auto pool = db::open_sqlite_pool(path_, test_pool_options(db::sqlite_pool_options(pool_size)));
    if (!pool) {
      error_ = pool.error().message();
      return;
    }
    if (migrate) {
      error_ = migrate_on(*pool, [](db::SqliteConnection& c) {
        return schema::run_migrations_sqlite(c, schema::kCoreBookkeepingTable, schema::core_migrations());
      });
      if (!error_.empty()) return;
    }
    pool_ = std::move(*pool);
  }
  bool ok() const { return pool_ != nullptr; }
  const std::string& error() const { return error_; }
  const std::string& path() const { return path_; }
  const std::shared_ptr<db::SqlitePool>& pool() const { return pool_; }
  Result<db::SqlitePooled> conn() const { return pool_->get(); }

 private:
  TempDir dir_;
  std::string path_;
  std::shared_ptr<db::SqlitePool> pool_;
  std::string error_;
};

// A PostgreSQL schema of its own, dropped at the end. Check ok() (or use the
// fixtures below, which skip or fail when the server URL is missing).
class PostgresDb {
 public:
  explicit PostgresDb(bool migrate = true, std::uint32_t pool_size = 4) : schema_(unique_name("kt")) {
    auto url = postgres_url();
    if (!url) {
      error_ = missing_postgres_message();
      return;
    }
    url_ = *url;
    auto pool = db::open_postgres_pool(url_, schema_, test_pool_options(db::postgres_pool_options(pool_size)));
    if (!pool) {
      error_ = pool.error().message();
      return;
    }
    if (migrate) {
      error_ = migrate_on(*pool, [this](db::PostgresConnection& c) -> Result<std::vector<std::string>> {
        if (auto made = schema::create_schema_pg(c, schema_); !made) return std::unexpected(made.error());
        return schema::run_migrations_pg(c, schema::kCoreBookkeepingTable, schema::core_migrations());
      });
      if (!error_.empty()) return;
    }
    pool_ = std::move(*pool);
  }
  ~PostgresDb() {
    pool_.reset();
    drop_schema();
  }
  PostgresDb(const PostgresDb&) = delete;
  PostgresDb& operator=(const PostgresDb&) = delete;

  bool ok() const { return pool_ != nullptr; }
  bool url_missing() const { return url_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& url() const { return url_; }
  const std::string& schema() const { return schema_; }
  const std::shared_ptr<db::PostgresPool>& pool() const { return pool_; }
  // A connection whose search path is this test's schema.
  Result<db::PostgresPooled> conn() const { return pool_->get(); }

 private:
  void drop_schema() {
    if (url_.empty()) return;
    auto c = db::PostgresConnection::connect(url_, std::chrono::seconds(10));
    if (c) (void)(*c)->exec_script("DROP SCHEMA IF EXISTS " + db::quote_ident(schema_) + " CASCADE");
  }
  std::string schema_;
  std::string url_;
  std::shared_ptr<db::PostgresPool> pool_;
  std::string error_;
};

// A checked-out connection of either dialect.
class AnyConn {
 public:
  explicit AnyConn(db::SqlitePooled c) : c_(std::move(c)) {}
  explicit AnyConn(db::PostgresPooled c) : c_(std::move(c)) {}

  sql::Dialect dialect() const {
    return std::holds_alternative<db::SqlitePooled>(c_) ? sql::Dialect::Sqlite : sql::Dialect::Postgres;
  }
  Result<std::size_t> execute(const sql::Statement& st) {
    return std::visit([&](auto& c) { return c->execute(st); }, c_);
  }
  Result<db::Rows> query(const sql::Statement& st) {
    return std::visit([&](auto& c) { return c->query(st); }, c_);
  }
  db::DbResult<std::size_t> try_execute(const sql::Statement& st) {
    return std::visit([&](auto& c) { return c->try_execute(st); }, c_);
  }
  Result<void> exec_script(std::string_view text) {
    return std::visit([&](auto& c) { return db::to_core(c->exec_script(text)); }, c_);
  }
  // Runs `body(AnyConn&)` in a transaction (an immediate one on SQLite).
  template <class F>
  auto transaction(F&& body) {
    return std::visit(
        [&](auto& c) {
          if constexpr (std::is_same_v<std::decay_t<decltype(c)>, db::SqlitePooled>)
            return db::transaction(*c, db::TxMode::Immediate, [&](db::SqliteConnection&) { return body(*this); });
          else
            return db::transaction(*c, [&](db::PostgresConnection&) { return body(*this); });
        },
        c_);
  }
  db::SqliteConnection* sqlite() {
    auto p = std::get_if<db::SqlitePooled>(&c_);
    return p ? &p->get() : nullptr;
  }
  db::PostgresConnection* postgres() {
    auto p = std::get_if<db::PostgresPooled>(&c_);
    return p ? &p->get() : nullptr;
  }

 private:
  std::variant<db::SqlitePooled, db::PostgresPooled> c_;
};

// Skips (or, under CI, fails) the current test when the PostgreSQL URL is
// missing; otherwise stores it in `out` (a std::string).
#define KESTAL_REQUIRE_POSTGRES_URL(out)                                        \
  do {                                                                          \
    auto kestal_url_ = ::kestal::testing::postgres_url();                       \
    if (!kestal_url_) {                                                         \
      if (::kestal::testing::running_in_ci())                                   \
        GTEST_FAIL() << ::kestal::testing::missing_postgres_message();          \
      else                                                                      \
        GTEST_SKIP() << ::kestal::testing::missing_postgres_message();          \
    }                                                                           \
    (out) = *kestal_url_;                                                       \
  } while (0)

// The same for a PostgresDb, which must then be usable.
#define KESTAL_REQUIRE_POSTGRES(db)                          \
  do {                                                       \
    std::string kestal_ignored_;                             \
    KESTAL_REQUIRE_POSTGRES_URL(kestal_ignored_);            \
    ASSERT_TRUE((db).ok()) << (db).error();                  \
  } while (0)

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(db_.ok()) << db_.error(); }
  SqliteDb& db() { return db_; }
  Result<db::SqlitePooled> conn() { return db_.conn(); }

 private:
  SqliteDb db_;
};

class PostgresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.emplace();
    KESTAL_REQUIRE_POSTGRES(*db_);
  }
  void TearDown() override { db_.reset(); }
  PostgresDb& db() { return *db_; }
  Result<db::PostgresPooled> conn() { return db_->conn(); }

 private:
  std::optional<PostgresDb> db_;
};

// One test body run on a migrated SQLite file and on a migrated PostgreSQL schema.
class DialectTest : public ::testing::TestWithParam<sql::Dialect> {
 protected:
  void SetUp() override {
    if (GetParam() == sql::Dialect::Sqlite) {
      sqlite_.emplace();
      ASSERT_TRUE(sqlite_->ok()) << sqlite_->error();
    } else {
      postgres_.emplace();
      KESTAL_REQUIRE_POSTGRES(*postgres_);
    }
  }
  void TearDown() override {
    sqlite_.reset();
    postgres_.reset();
  }
  sql::Dialect dialect() const { return GetParam(); }
  bool is_postgres() const { return GetParam() == sql::Dialect::Postgres; }
  // A connection for the test (several may be held at once, up to the pool size).
  Result<AnyConn> conn() {
    if (sqlite_) {
      auto c = sqlite_->conn();
      if (!c) return std::unexpected(c.error());
      return AnyConn(std::move(*c));
    }
    auto c = postgres_->conn();
    if (!c) return std::unexpected(c.error());
    return AnyConn(std::move(*c));
  }
  SqliteDb* sqlite_db() { return sqlite_ ? &*sqlite_ : nullptr; }
  PostgresDb* postgres_db() { return postgres_ ? &*postgres_ : nullptr; }

  // PostgreSQL: the server process of a connection, and a bounded wait until
  // it waits for a lock (true) or `finished` is set (false).
  static std::int64_t backend_pid(AnyConn& c) {
    auto rows = c.query(sql::Statement{"SELECT pg_backend_pid()::bigint", {}, false});
    EXPECT_TRUE(rows && !rows->empty());
    return rows && !rows->empty() ? rows->rows[0].i64(0).value_or(-1) : -1;
  }
  bool blocked(std::int64_t pid, const std::atomic<bool>& finished) {
    auto watcher = conn();
    EXPECT_TRUE(watcher.has_value());
    if (!watcher) return false;
    const sql::Statement st{"SELECT COUNT(*) FROM pg_locks WHERE pid = $1 AND NOT granted",
                            {sql::int4(static_cast<std::int32_t>(pid))}, false};
    for (int i = 0; i < 2000 && !finished.load(); ++i) {
      auto rows = watcher->query(st);
      if (rows && !rows->empty() && rows->rows[0].i64(0).value_or(0) > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  std::optional<SqliteDb> sqlite_;
  std::optional<PostgresDb> postgres_;
};

inline std::string dialect_name(const ::testing::TestParamInfo<sql::Dialect>& info) {
  return info.param == sql::Dialect::Sqlite ? "Sqlite" : "Postgres";
}

// For a DialectTest suite whose cases only mean something on PostgreSQL (row
// locks between two sessions; SQLite serialises all writers).
#define KESTAL_POSTGRES_ONLY(suite)                                                              \
  INSTANTIATE_TEST_SUITE_P(Dialects, suite, ::testing::Values(::kestal::sql::Dialect::Postgres), \
                           ::kestal::testing::dialect_name)

#define KESTAL_BOTH_DIALECTS(suite)                                                                  \
  INSTANTIATE_TEST_SUITE_P(Dialects, suite,                                                          \
                           ::testing::Values(::kestal::sql::Dialect::Sqlite, ::kestal::sql::Dialect::Postgres), \
                           ::kestal::testing::dialect_name)

}  // namespace kestal::testing
