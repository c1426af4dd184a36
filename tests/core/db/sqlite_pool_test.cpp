// The SQLite pool: connection settings, exhaustion, waiting, and connections
// that must not be handed out again.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <thread>

#include "assert_ok.hpp"
#include "db_fixtures.hpp"
#include "forked_child.hpp"
#include "kestal/db/fork_hold.hpp"
#include "kestal/db/sqlite_pool.hpp"
#include "kestal/db/stop_check.hpp"
#include "kestal/db/wait_limit.hpp"
#include "log_capture.hpp"

namespace kestal::db {
namespace {

PoolOptions quick(std::uint32_t size) {
  PoolOptions o = sqlite_pool_options(size);
  o.connection_timeout = std::chrono::milliseconds(200);
  return o;
}

class SqlitePoolTest : public ::testing::Test {
 protected:
  std::shared_ptr<SqlitePool> build(std::uint32_t size, PoolOptions o) {
    auto p = open_sqlite_pool(dir_.file("p.db"), o);
    EXPECT_OK(p);
    EXPECT_EQ(p ? (*p)->open_count() : 0u, size);
    return p ? *p : nullptr;
  }
  testing::TempDir dir_;
};

TEST_F(SqlitePoolTest, EveryConnectionGetsTheSettings) {
  auto pool = build(3, quick(3));
  ASSERT_TRUE(pool);
  const std::pair<const char*, Cell> settings[] = {
      {"PRAGMA journal_mode", std::string("wal")},
      {"PRAGMA busy_timeout", std::int64_t{5000}},
      {"PRAGMA journal_size_limit", std::int64_t{67108864}},
      {"PRAGMA synchronous", std::int64_t{1}},  // NORMAL
  };
  std::vector<SqlitePooled> held;
  for (int i = 0; i < 3; ++i) {
    auto c = pool->get();
    ASSERT_OK(c);
    for (const auto& [pragma, want] : settings) {
      auto rows = (*c)->query(pragma, {}, false);
      ASSERT_OK(rows);
      EXPECT_EQ((*rows)[0].cell(0), want) << pragma;
    }
    held.push_back(std::move(*c));
  }
}

TEST_F(SqlitePoolTest, ExhaustedPoolTimesOutThenRecovers) {
  auto pool = build(2, quick(2));
  ASSERT_TRUE(pool);
  auto a = pool->get();
  ASSERT_TRUE(a);
  {
    auto b = pool->get();
    ASSERT_TRUE(b);
    auto c = pool->get();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind(), CoreError::Kind::Pool);
    EXPECT_EQ(c.error().message(), "connection pool error: timed out waiting for connection");
  }
  // b went back: the next checkout succeeds, on one of the two connections.
  auto d = pool->get();
  EXPECT_OK(d);
  EXPECT_EQ(pool->open_count(), 2u);
}

TEST_F(SqlitePoolTest, WaitingCheckoutGetsAReturnedConnection) {
  auto pool = build(1, sqlite_pool_options(1));
  ASSERT_TRUE(pool);
  auto held = pool->get();
  ASSERT_TRUE(held);
  Result<SqlitePooled> got = std::unexpected(CoreError::other("not run"));
  std::thread waiter([&] { got = pool->get(); });
  { auto release = std::move(*held); }
  waiter.join();
  EXPECT_OK(got);
}

// A path that cannot hold a database file is refused at once, with the
// system's reason, not waited on until the pool's timeout.
TEST_F(SqlitePoolTest, PathsThatCannotBeADatabaseFailTheBuildAtOnce) {
  // Waiting would end in "timed out waiting for connection" after 20 s.
  PoolOptions patient = sqlite_pool_options(2);
  patient.connection_timeout = std::chrono::seconds(20);
  struct Case {
    std::string path;
    std::string reason;
  };
  const Case cases[] = {
      {dir_.file("missing/dir/p.db"), "No such file or directory"},
      {dir_.file(""), "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto p = open_sqlite_pool(c.path, patient);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().kind(), CoreError::Kind::Pool);
    EXPECT_EQ(p.error().message(),
              "connection pool error: unable to open database file \"" + c.path + "\": " + c.reason);
  }
  {
    std::ofstream other(dir_.file("notes.txt"));
    other << "not a database, but long enough to have a header of its own .............................";
  }
  auto not_db = open_sqlite_pool(dir_.file("notes.txt"), patient);
  ASSERT_FALSE(not_db);
  EXPECT_EQ(not_db.error().message(), "connection pool error: file is not a database");
  auto zero = open_sqlite_pool(dir_.file("p.db"), quick(0));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "connection pool error: max_size must be positive");
}

// A URI SQLite cannot read reads no better later: it is refused at once with
// SQLite's own words, not waited on until the pool's timeout.
TEST_F(SqlitePoolTest, UrisSqliteCannotReadFailTheBuildAtOnce) {
  PoolOptions patient = sqlite_pool_options(2);
  patient.connection_timeout = std::chrono::seconds(20);
  const std::string file = dir_.file("u.db");
  struct Case {
    std::string uri;
    std::string sqlite_says;
  };
  const Case cases[] = {
      {"file:" + file + "?mode=bogus", "no such access mode: bogus"},
      // Modes are read as written: "MEMORY" is no mode at all.
      {"file:" + file + "?mode=MEMORY", "no such access mode: MEMORY"},
      {"file:" + file + "?cache=bogus", "no such cache mode: bogus"},
      {"file:" + file + "?vfs=nosuchvfs", "no such vfs: nosuchvfs"},
      // An empty value names nothing either.
      {"file:" + file + "?mode=", "no such access mode: "},
      {"file:" + file + "?vfs=", "no such vfs: "},
      {"file://otherhost" + file, "invalid uri authority: otherhost"},
      // The last of a repeated parameter counts.
      {"file:" + file + "?mode=rwc&mode=bogus", "no such access mode: bogus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto p = open_sqlite_pool(c.uri, patient);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().kind(), CoreError::Kind::Pool);
    EXPECT_FALSE(p.error().transient());
    EXPECT_EQ(p.error().message(), "connection pool error: " + c.sqlite_says + " \"" + c.uri + "\"");
  }
  // The same file through URIs SQLite reads opens.
  for (const std::string& uri : {"file:" + file + "?mode=rwc&cache=private", "file://localhost" + file}) {
    SCOPED_TRACE(uri);
    EXPECT_OK(open_sqlite_pool(uri, patient));
  }
}

// A connection comes back inside a transaction (an operation that returned
// early) or marked broken: it is closed, and the next checkout gets a new one.
TEST_F(SqlitePoolTest, UnfitConnectionsAreClosedNotReused) {
  auto pool = build(1, quick(1));
  ASSERT_TRUE(pool);
  // A temporary table lives and dies with its connection.
  auto same_connection = [&](SqlitePooled& c) {
    auto r = c->query("SELECT COUNT(*) FROM temp.sqlite_master WHERE name = 'mark'", {}, false);
    return r && (*r)[0].i64(0).value_or(0) == 1;
  };
  {
    auto c = pool->get();
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->exec_script("CREATE TEMP TABLE mark (x)"));
  }
  {
    auto c = pool->get();
    ASSERT_TRUE(c);
    EXPECT_TRUE(same_connection(*c));  // a clean return keeps the connection
    ASSERT_TRUE((*c)->begin(TxMode::Immediate));
  }
  EXPECT_EQ(pool->open_count(), 0u);
  {
    auto c = pool->get();
    ASSERT_TRUE(c);
    EXPECT_FALSE((*c)->in_transaction());
    EXPECT_FALSE(same_connection(*c));
    ASSERT_TRUE((*c)->exec_script("CREATE TEMP TABLE mark (x)"));
    (*c)->mark_broken();
  }
  auto c = pool->get();
  ASSERT_TRUE(c);
  EXPECT_FALSE(same_connection(*c));
}

TEST_F(SqlitePoolTest, ConnectionsPastTheirLifetimeAreReplaced) {
  PoolOptions o = quick(1);
  o.max_lifetime = std::chrono::milliseconds(0);
  auto pool = build(1, o);
  ASSERT_TRUE(pool);
  {
    auto c = pool->get();
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->exec_script("CREATE TEMP TABLE mark (x)"));
  }
  auto c = pool->get();
  ASSERT_TRUE(c);
  auto r = (*c)->query("SELECT COUNT(*) FROM temp.sqlite_master WHERE name = 'mark'", {}, false);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].i64(0).value(), 0);
}

std::optional<std::int64_t> busy_timeout(SqliteConnection& c) {
  auto rows = c.query("PRAGMA busy_timeout", {}, false);
  if (!rows || rows->empty()) return std::nullopt;
  const Cell cell = (*rows)[0].cell(0);
  if (const auto* ms = std::get_if<std::int64_t>(&cell)) return *ms;
  return std::nullopt;
}

// A stopping worker ends the waits of its threads with a limit: a writer
// waiting for another connection's lock under one gives up when it passes
// (set before the write or while it waits), long before the busy timeout;
// and the connection keeps its busy timeout for the next statement.
TEST_F(SqlitePoolTest, AWriterWaitingForTheLockUnderALimitGivesUpWithIt) {
  auto pool = build(2, sqlite_pool_options(2));
  ASSERT_TRUE(pool);
  auto holder = pool->get();
  ASSERT_OK(holder);
  ASSERT_OK((*holder)->begin(TxMode::Immediate));
  for (const bool while_waiting : {false, true}) {
    SCOPED_TRACE(while_waiting ? "set while it waits" : "set before");
    auto limit = std::make_shared<WaitLimit>();
    if (!while_waiting) limit->end_by(WaitLimit::Clock::now() + std::chrono::milliseconds(200));
    auto checked_out = pool->get();
    ASSERT_OK(checked_out);
    // Shared with the writing thread, which a failing case leaves behind.
    auto writer = std::make_shared<SqlitePooled>(std::move(*checked_out));
    auto began = std::make_shared<std::promise<void>>();
    auto task = std::make_shared<std::packaged_task<DbResult<void>()>>([writer, limit, began] {
      ScopedWaitLimit scope(limit);
      began->set_value();
      return (*writer)->begin(TxMode::Immediate);
    });
    auto done = task->get_future();
    std::thread([task] { (*task)(); }).detach();
    began->get_future().wait();
    if (while_waiting) {
      ASSERT_EQ(done.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
          << "it did not wait for the lock";
      limit->end_by(WaitLimit::Clock::now());
    }
    // Well within the 5 s busy timeout; a writer that waited it out fails here.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(3)), std::future_status::ready) << "the limit did not end the wait";
    auto got = done.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, DbErrorKind::Busy);
    EXPECT_EQ(busy_timeout(**writer), 5000);
  }
}

// A caller's stop (a Ctrl-C) ends a wait for another connection's lock, at
// the start of a transaction and at a statement: nothing is written yet. The
// statement fails as stopped, and the connection keeps its busy timeout.
TEST_F(SqlitePoolTest, AWriterWaitingForTheLockUnderAStopCheckGivesUpAtTheStop) {
  struct StopAtThird final : StopCheck {
    bool stop_requested() override { return ++asked >= 3; }
    int asked = 0;
  };
  auto pool = build(2, sqlite_pool_options(2));
  ASSERT_TRUE(pool);
  auto holder = pool->get();
  ASSERT_OK(holder);
  ASSERT_OK((*holder)->exec_script("CREATE TABLE t (x INTEGER)"));
  ASSERT_OK((*holder)->begin(TxMode::Immediate));
  auto writer = pool->get();
  ASSERT_OK(writer);
  const struct {
    const char* name;
    std::function<DbResult<void>()> write;
  } kWaits[] = {
      {"BEGIN IMMEDIATE", [&] { return (*writer)->begin(TxMode::Immediate); }},
      {"INSERT", [&]() -> DbResult<void> {
         KESTAL_TRY((*writer)->try_execute("INSERT INTO t VALUES (1)", {}, false));
         return {};
       }},
  };
  for (const auto& wait : kWaits) {
    SCOPED_TRACE(wait.name);
    StopAtThird check;
    ScopedStopCheck scope(&check);
    auto got = wait.write();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, DbErrorKind::Interrupted) << got.error().message;
    EXPECT_EQ(check.asked, 3);
    EXPECT_EQ(busy_timeout(**writer), 5000);
  }
  ASSERT_OK((*holder)->exec_script("COMMIT"));
  ASSERT_OK((*writer)->try_execute("INSERT INTO t VALUES (2)", {}, false));
}

// A connection opened under a limit that has passed (a stopping worker's
// pool replacing one) still gets every setting, its busy timeout included.
TEST_F(SqlitePoolTest, AConnectionOpenedUnderAPassedLimitGetsItsSettings) {
  auto limit = std::make_shared<WaitLimit>();
  limit->end_by(WaitLimit::Clock::now());
  ScopedWaitLimit scope(limit);
  auto pool = build(1, sqlite_pool_options(1));
  ASSERT_TRUE(pool);
  auto c = pool->get();
  ASSERT_OK(c);
  EXPECT_EQ(busy_timeout(**c), 5000);
}

// A connection opened while another holds the database's lock (a program
// checkpointing as it closes its last connection, for one) waits for the lock
// as any statement does: before, its first setting failed at once with
// "database is locked", and the pool took the store for unreachable.
TEST_F(SqlitePoolTest, AConnectionOpenedWhileAnotherHoldsTheLockWaitsForIt) {
  const std::string path = dir_.file("p.db");
  {
    auto setup = SqliteConnection::open(path);
    ASSERT_OK(setup);
    ASSERT_OK((*setup)->exec_script("PRAGMA journal_mode = WAL; CREATE TABLE t (x INTEGER)"));
  }
  PoolOptions o = sqlite_pool_options(1);
  o.min_idle = 0;  // the checkout below opens the connection
  auto pool = open_sqlite_pool(path, o);
  ASSERT_OK(pool);
  // In exclusive locking mode the holder keeps every other connection out
  // until it closes.
  auto holder = SqliteConnection::open(path);
  ASSERT_OK(holder);
  ASSERT_OK((*holder)->exec_script("PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; INSERT INTO t VALUES (1)"));
  testing::LogCapture logs;
  std::thread release([&holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_OK((*holder)->exec_script("COMMIT"));
    holder->reset();
  });
  auto c = (*pool)->get();
  release.join();
  ASSERT_OK(c);
  EXPECT_EQ(logs.count("cannot be reached"), 0u);
  auto rows = (*c)->query("SELECT COUNT(*) FROM t", {}, false);
  ASSERT_OK(rows);
  EXPECT_EQ((*rows)[0].cell(0), Cell(std::int64_t{1}));
}

// The timeout a statement sets is the one the connection keeps, whether it
// ran under a limit or not, after statements under a limit that kept the old
// one.
TEST_F(SqlitePoolTest, ABusyTimeoutSetLaterIsTheOneKept) {
  auto pool = build(1, sqlite_pool_options(1));
  ASSERT_TRUE(pool);
  auto c = pool->get();
  ASSERT_OK(c);
  auto limit = std::make_shared<WaitLimit>();
  int ms = 1000;
  for (const bool set_under_limit : {true, false}) {
    SCOPED_TRACE(set_under_limit ? "set under a limit" : "set outside one");
    ms += 234;
    {
      ScopedWaitLimit scope(limit);
      ASSERT_OK((*c)->begin(TxMode::Immediate));
      ASSERT_OK((*c)->exec_script("COMMIT"));
    }
    {
      std::optional<ScopedWaitLimit> scope;
      if (set_under_limit) scope.emplace(limit);
      ASSERT_OK((*c)->exec_script(fmt::format("PRAGMA Busy_Timeout = {}", ms)));
    }
    {
      ScopedWaitLimit scope(limit);
      ASSERT_OK((*c)->begin(TxMode::Immediate));
      ASSERT_OK((*c)->exec_script("COMMIT"));
    }
    EXPECT_EQ(busy_timeout(**c), ms);
  }
}

// The rows of `t` written by `who`, or -1.
std::int64_t rows_of(SqliteConnection& c, const char* who) {
  const Param binds[] = {sql::text(who)};
  auto r = c.query("SELECT count(*) FROM t WHERE who = ?", binds, false);
  return r ? (*r)[0].i64(0).value_or(-1) : -1;
}

// Another thread is writing when the process is about to fork. The hold
// before the fork waits for its transaction to end and closes every
// connection, so that the child, opening its own, writes at once: with its
// parent's connections still registered in its copy of SQLite it would find
// the database locked, or wait for ever. The parent opens connections again
// at its next checkout.
TEST_F(SqlitePoolTest, AForkUnderTheHoldFindsNoConnectionOpen) {
  auto pool = build(3, sqlite_pool_options(3));
  ASSERT_TRUE(pool);
  {
    auto c = pool->get();
    ASSERT_OK(c);
    ASSERT_OK((*c)->exec_script("CREATE TABLE t (who TEXT)"));
  }
  std::latch writing(1);
  std::atomic<bool> go_on{false};
  std::atomic<bool> forked{false};
  std::string written;
  std::thread writer([&] {
    {
      auto c = pool->get();
      if (!c) {
        written = c.error().message();
        writing.count_down();
        return;
      }
      const Param binds[] = {sql::text("parent")};
      auto first = (*c)->begin(TxMode::Immediate);
      auto one = (*c)->try_execute("INSERT INTO t VALUES (?)", binds);
      writing.count_down();
      testing::wait_for_flag(go_on);
      auto two = (*c)->try_execute("INSERT INTO t VALUES (?)", binds);
      auto done = (*c)->exec_script("COMMIT");
      if (!first || !one || !two || !done) written = "the parent's write failed";
    }
    // Alive at the fork: a thread ended but not joined there would be one
    // the child can never join.
    testing::wait_for_flag(forked);
  });
  writing.wait();
  go_on.store(true);
  hold_before_fork();
  testing::ForkedChild child([&]() -> std::string {
    auto c = pool->get();
    if (!c) return c.error().message();
    const Param binds[] = {sql::text("child")};
    if (auto r = (*c)->begin(TxMode::Immediate); !r) return r.error().message;
    if (auto r = (*c)->try_execute("INSERT INTO t VALUES (?)", binds); !r) return r.error().message;
    if (auto r = (*c)->exec_script("COMMIT"); !r) return r.error().message;
    if (rows_of(**c, "parent") != 2) return "the parent's transaction was not whole before the fork";
    return "";
  });
  end_hold_after_fork();
  forked.store(true);
  writer.join();
  const auto report = child.wait();
  ASSERT_TRUE(report.ok()) << report.describe();
  EXPECT_EQ(written, "");
  EXPECT_EQ(pool->open_count(), 0u);
  auto c = pool->get();
  ASSERT_OK(c);
  EXPECT_EQ(rows_of(**c, "child"), 1);
  const Param binds[] = {sql::text("parent again")};
  EXPECT_OK((*c)->try_execute("INSERT INTO t VALUES (?)", binds));
}

// A fork made without the hold (a library calling fork() itself) still
// finds no idle connection open: a fork handler closes them, so the child
// shares nothing of the file with them. The parent opens connections again
// at its next checkout.
TEST_F(SqlitePoolTest, AForkWithoutTheHoldClosesTheIdleConnections) {
  auto pool = build(3, sqlite_pool_options(3));
  ASSERT_TRUE(pool);
  {
    auto c = pool->get();
    ASSERT_OK(c);
    ASSERT_OK((*c)->exec_script("CREATE TABLE t (who TEXT)"));
  }
  testing::ForkedChild child([&]() -> std::string {
    auto c = pool->get();
    if (!c) return c.error().message();
    const Param binds[] = {sql::text("child")};
    if (auto r = (*c)->try_execute("INSERT INTO t VALUES (?)", binds); !r) return r.error().message;
    return "";
  });
  EXPECT_EQ(pool->open_count(), 0u);
  const auto report = child.wait();
  ASSERT_TRUE(report.ok()) << report.describe();
  auto c = pool->get();
  ASSERT_OK(c);
  EXPECT_EQ(rows_of(**c, "child"), 1);
}

// The connection the forking thread holds itself cannot come back while it
// waits: the hold does not wait for it (it would end with its warning at the
// bound), leaves it open, and the thread goes on with it after the fork.
TEST_F(SqlitePoolTest, TheHoldDoesNotWaitForTheForkingThreadsOwnConnection) {
  auto pool = build(2, sqlite_pool_options(2));
  ASSERT_TRUE(pool);
  auto mine = pool->get();
  ASSERT_OK(mine);
  ASSERT_OK((*mine)->exec_script("CREATE TABLE t (who TEXT)"));
  testing::LogCapture logs;
  hold_before_fork();
  testing::ForkedChild child([] { return std::string(); });
  end_hold_after_fork();
  const auto report = child.wait();
  EXPECT_TRUE(report.ok()) << report.describe();
  EXPECT_EQ(logs.count("forking with SQLite connections still in use"), 0u);
  EXPECT_EQ(pool->open_count(), 1u);
  const Param binds[] = {sql::text("parent")};
  EXPECT_OK((*mine)->try_execute("INSERT INTO t VALUES (?)", binds));
}

}  // namespace
}  // namespace kestal::db
