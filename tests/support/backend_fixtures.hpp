// One test body run against every storage backend, through the Storage seam
// only, so that a suite written once runs unchanged on each backend.
//
//   class EnqueueTest : public kestal::testing::BackendTest {};
//   TEST_P(EnqueueTest, InsertsPending) {
//     auto job = storage().insert_job(new_job);      // kestal::Storage&
//     ASSERT_TRUE(job) << job.error().message();
//   }
//   KESTAL_ALL_BACKENDS(EnqueueTest);
//
// Each test gets a fresh, migrated store: an SQLite file of its own, a
// PostgreSQL schema of its own (see db_fixtures.hpp for the server URL and the
// skip/fail rule) or a Redis key space of its own (redis_fixtures.hpp). Set-up
// and inspection that the seam does not offer may use raw_conn() on the SQL
// backends (a held connection is released before the store goes away; release
// it with reset() before a storage call would need the whole pool) and
// redis_space() on Redis.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "db_fixtures.hpp"
#include "job_edits.hpp"
#include "kestal/storage/open.hpp"
#include "kestal/storage/redis/open.hpp"
#include "redis_fixtures.hpp"
#include "kestal/storage/storage.hpp"

namespace kestal::testing {

enum class Backend { Sqlite, Postgres, Redis };

inline std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
  switch (info.param) {
    case Backend::Sqlite: return "Sqlite";
    case Backend::Postgres: return "Postgres";
    case Backend::Redis: return "Redis";
  }
  return "Unknown";
}

class BackendTest : public ::testing::TestWithParam<Backend> {
 protected:
  // Connections of the store under test; the fixture's own pool is separate.
  static constexpr std::uint32_t kPoolSize = 4;

  void SetUp() override {
    if (GetParam() == Backend::Sqlite) {
      sqlite_.emplace();
      ASSERT_TRUE(sqlite_->ok()) << sqlite_->error();
      auto s = storage::open_sqlite(sqlite_->path(), test_pool_options(db::sqlite_pool_options(kPoolSize)), false);
      ASSERT_TRUE(s) << s.error().message();
      storage_ = std::move(*s);
    } else if (GetParam() == Backend::Redis) {
      redis_.emplace();
      KESTAL_REQUIRE_REDIS(*redis_);
      auto s = storage::open_redis(redis_->url(), {}, redis_->prefix());
      ASSERT_TRUE(s) << s.error().message();
      storage_ = std::move(*s);
    } else {
      postgres_.emplace();
      KESTAL_REQUIRE_POSTGRES(*postgres_);
      auto s = storage::open_postgres(postgres_->url(), test_pool_options(db::postgres_pool_options(kPoolSize)),
                                      postgres_->schema(), false);
      ASSERT_TRUE(s) << s.error().message();
      storage_ = std::move(*s);
    }
  }
  void TearDown() override {
    storage_.reset();
    sqlite_.reset();
    postgres_.reset();
    redis_.reset();
  }

  Backend backend() const { return GetParam(); }
  bool is_postgres() const { return GetParam() == Backend::Postgres; }
  bool is_redis() const { return GetParam() == Backend::Redis; }
  bool is_sql() const { return GetParam() == Backend::Sqlite || GetParam() == Backend::Postgres; }
  Storage& storage() { return *storage_; }
  const std::shared_ptr<Storage>& storage_ptr() { return storage_; }

  // Another handle on the same store, with a pool of its own (a second process
  // sharing the database, as far as the store can tell).
  // `checkout_timeout` bounds the wait for a free connection of its pool.
  Result<std::shared_ptr<Storage>> open_again(std::uint32_t pool_size = kPoolSize,
                                              std::chrono::milliseconds checkout_timeout = std::chrono::seconds(10)) {
    if (sqlite_) {
      auto o = db::sqlite_pool_options(pool_size);
      o.connection_timeout = checkout_timeout;
      return storage::open_sqlite(sqlite_->path(), o, false);
    }
    if (redis_) return storage::open_redis(redis_->url(), {}, redis_->prefix());
    auto o = db::postgres_pool_options(pool_size);
    o.connection_timeout = checkout_timeout;
    return storage::open_postgres(postgres_->url(), o, postgres_->schema(), false);
  }

  // SQL backends only: a connection of the fixture's own pool to the same
  // database, for set-up and inspection the seam does not offer.
  Result<AnyConn> raw_conn() {
    if (redis_) return std::unexpected(CoreError::other("raw_conn: no SQL connection on Redis"));
    if (sqlite_) {
      auto c = sqlite_->conn();
      if (!c) return std::unexpected(c.error());
      return AnyConn(std::move(*c));
    }
    auto c = postgres_->conn();
    if (!c) return std::unexpected(c.error());
    return AnyConn(std::move(*c));
  }
  // Rewrites the live job `id` through `change`, on any backend: set-up the
  // seam cannot make (a job at a chosen attempt or status, a start in the
  // past). Status, attempt, times, timeout and priority are stored; a status
  // move carries the job between the status indexes and nothing else happens
  // (no cascade, no claim).
  void edit_job(const std::string& id, const std::function<void(Job&)>& change) {
    if (redis_) return redis_update_job(*redis_, id, change);
    auto j = storage_->get_job(id, std::nullopt);
    ASSERT_TRUE(j && *j) << "no job " << id;
    Job edited = **j;
    change(edited);
    auto c = raw_conn();
    ASSERT_TRUE(c) << c.error().message();
    auto r = c->exec_script(sql_job_update(edited));
    ASSERT_TRUE(r) << r.error().message();
  }
  SqliteDb* sqlite_db() { return sqlite_ ? &*sqlite_ : nullptr; }
  PostgresDb* postgres_db() { return postgres_ ? &*postgres_ : nullptr; }
  // Redis only: the test's key space and its raw client.
  RedisKeySpace* redis_space() { return redis_ ? &*redis_ : nullptr; }

 private:
  std::optional<SqliteDb> sqlite_;
  std::optional<PostgresDb> postgres_;
  std::optional<RedisKeySpace> redis_;
  std::shared_ptr<Storage> storage_;
};

// SQLite, PostgreSQL and Redis: every backend serves the whole seam. A case
// that cannot apply to one of them skips there with GTEST_SKIP() and says why.
#define KESTAL_ALL_BACKENDS(suite)                                                                           \
  INSTANTIATE_TEST_SUITE_P(Backends, suite,                                                                  \
                           ::testing::Values(::kestal::testing::Backend::Sqlite,                             \
                                             ::kestal::testing::Backend::Postgres,                           \
                                             ::kestal::testing::Backend::Redis),                             \
                           ::kestal::testing::backend_name)

// Redis only.
#define KESTAL_REDIS_BACKEND(suite)                                                              \
  INSTANTIATE_TEST_SUITE_P(Backends, suite, ::testing::Values(::kestal::testing::Backend::Redis), \
                           ::kestal::testing::backend_name)

// The SQL backends only (suites that inspect or set up rows with SQL).
#define KESTAL_SQL_BACKENDS(suite)                                                                           \
  INSTANTIATE_TEST_SUITE_P(Backends, suite,                                                                  \
                           ::testing::Values(::kestal::testing::Backend::Sqlite,                             \
                                             ::kestal::testing::Backend::Postgres),                          \
                           ::kestal::testing::backend_name)

// PostgreSQL only (row locks between sessions; SQLite serialises all writers).
#define KESTAL_POSTGRES_BACKEND(suite)                                                              \
  INSTANTIATE_TEST_SUITE_P(Backends, suite, ::testing::Values(::kestal::testing::Backend::Postgres), \
                           ::kestal::testing::backend_name)

// SQLite only (several processes on one database file).
#define KESTAL_SQLITE_BACKEND(suite)                                                              \
  INSTANTIATE_TEST_SUITE_P(Backends, suite, ::testing::Values(::kestal::testing::Backend::Sqlite), \
                           ::kestal::testing::backend_name)

}  // namespace kestal::testing
