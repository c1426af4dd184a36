// SQLite connections: binds, reading rows, the statement cache, error kinds,
// and waiting for another connection's lock.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "assert_ok.hpp"
#include "db_fixtures.hpp"
#include "forked_child.hpp"
#include "kestal/db/sqlite_connection.hpp"
#include "kestal/db/sqlite_pool.hpp"
#include "kestal/db/stop_check.hpp"
#include "kestal/db/wait_limit.hpp"

namespace kestal::db {
namespace {

class SqliteConn : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = SqliteConnection::open(dir_.file("t.db"));
    ASSERT_OK(c);
    conn_ = std::move(*c);
  }
  SqliteConnection& c() { return *conn_; }

  testing::TempDir dir_;
  std::unique_ptr<SqliteConnection> conn_;
};

TEST_F(SqliteConn, BindsComeBackAsTheirCells) {
  struct Case {
    const char* what;
    Param bind;
    Cell cell;
  };
  const Case cases[] = {
      {"int4", sql::int4(-7), std::int64_t{-7}},
      {"int8 max", sql::int8(std::numeric_limits<std::int64_t>::max()), std::numeric_limits<std::int64_t>::max()},
      {"int8 min", sql::int8(std::numeric_limits<std::int64_t>::min()), std::numeric_limits<std::int64_t>::min()},
      {"bool true", sql::boolean(true), std::int64_t{1}},
      {"bool false", sql::boolean(false), std::int64_t{0}},
      {"float8", sql::float8(0.1), 0.1},
      {"text", sql::text("h\u00e9llo"), std::string("h\u00e9llo")},
      {"text with NUL", sql::text(std::string_view("a\0b", 3)), std::string("a\0b", 3)},
      {"bytes", sql::bytes(Bytes{0, 255, 0}), Bytes{0, 255, 0}},
      {"empty bytes", sql::bytes(Bytes{}), Bytes{}},
      {"typed NULL", sql::null_of(sql::Type::Int8), std::monostate{}},
  };
  for (const auto& k : cases) {
    const Param binds[] = {k.bind};
    auto rows = c().query("SELECT ?", binds);
    ASSERT_OK(rows) << k.what;
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].cell(0), k.cell) << k.what;
  }
}

TEST_F(SqliteConn, SharedBytesTakeTheRowsBlobWithoutACopy) {
  auto rows = c().query("SELECT X'00ff', 'hi', NULL, 7, X''");
  ASSERT_OK(rows);
  const Row& r = (*rows)[0];
  auto first = r.shared_bytes(0);
  auto second = r.shared_bytes(0);
  ASSERT_OK(first);
  ASSERT_OK(second);
  EXPECT_EQ(*first, (Bytes{0, 255}));
  EXPECT_EQ(first->data(), second->data()) << "both share the cell's buffer";
  EXPECT_EQ(r.shared_bytes(1).value(), (Bytes{'h', 'i'}));
  EXPECT_TRUE(r.shared_bytes(4).value().empty());
  EXPECT_FALSE(r.shared_bytes(2).has_value()) << "NULL";
  EXPECT_FALSE(r.shared_bytes(3).has_value()) << "an integer";
  EXPECT_FALSE(r.shared_bytes(9).has_value()) << "past the end";
}

TEST_F(SqliteConn, TypedReadsCheckWhatIsStored) {
  auto rows = c().query("SELECT 1, 'x', NULL, 3000000000, 2.5, X'6869'");
  ASSERT_OK(rows);
  const Row& r = (*rows)[0];
  EXPECT_EQ(r.i64(0).value(), 1);
  EXPECT_EQ(r.i32(0).value(), 1);
  EXPECT_TRUE(r.boolean(0).value());
  EXPECT_EQ(r.f64(0).value(), 1.0);
  EXPECT_EQ(r.text(1).value(), "x");
  EXPECT_EQ(r.bytes(1).value(), (Bytes{'x'}));
  EXPECT_EQ(r.text(5).value(), "hi");
  EXPECT_EQ(r.opt_i64(2).value(), std::nullopt);
  EXPECT_EQ(r.opt_text(2).value(), std::nullopt);
  EXPECT_EQ(r.f64(4).value(), 2.5);
  EXPECT_EQ(rows->columns.size(), 6u);

  auto error_of = [](const auto& got) { return got ? std::string("<no error>") : got.error().message(); };
  const std::pair<std::string, const char*> bad[] = {
      {error_of(r.i64(1)), "storage error: column 1: expected integer, found text"},
      {error_of(r.i64(2)), "storage error: column 2 is NULL"},
      {error_of(r.i64(4)), "storage error: column 4: expected integer, found double"},
      {error_of(r.i32(3)), "storage error: column 3: 3000000000 does not fit a 32-bit integer"},
      {error_of(r.i64(6)), "storage error: column 6 out of range (6 columns)"},
      {error_of(r.f64(1)), "storage error: column 1: expected double, found text"},
      {error_of(r.bytes(0)), "storage error: column 0: expected blob, found integer"},
  };
  for (const auto& [got, want] : bad) EXPECT_EQ(got, want);
}

TEST_F(SqliteConn, CacheKeepsOnlyCacheableStatements) {
  ASSERT_TRUE(c().exec_script("CREATE TABLE t (id integer PRIMARY KEY, v text)"));
  for (int i = 0; i < 3; ++i) {
    const Param binds[] = {sql::int4(i), sql::text("v")};
    ASSERT_TRUE(c().execute("INSERT INTO t VALUES (?, ?)", binds));
  }
  EXPECT_EQ(c().cached_statements(), 1u);
  ASSERT_TRUE(c().query("SELECT COUNT(*) FROM t", {}, false));
  EXPECT_EQ(c().cached_statements(), 1u);
  // A cached statement that failed is reset and runs again with new binds.
  const Param dup[] = {sql::int4(1), sql::text("again")};
  EXPECT_FALSE(c().execute("INSERT INTO t VALUES (?, ?)", dup));
  const Param fresh[] = {sql::int4(9), sql::text("new")};
  auto n = c().execute("INSERT INTO t VALUES (?, ?)", fresh);
  ASSERT_OK(n);
  EXPECT_EQ(*n, 1u);
  auto updated = c().execute("UPDATE t SET v = 'w' WHERE id < 5");
  ASSERT_TRUE(updated);
  EXPECT_EQ(*updated, 3u);
}

// The count a statement reports is its own: a statement that changes no rows
// answers 0, whatever the statement before it changed.
TEST_F(SqliteConn, ExecuteCountsOnlyTheRowsOfItsOwnStatement) {
  ASSERT_TRUE(c().exec_script("CREATE TABLE t (id integer PRIMARY KEY, v text)"));
  struct Case {
    const char* sql;
    std::size_t rows;
  };
  const Case cases[] = {
      {"INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c')", 3},
      {"CREATE TABLE u (x integer)", 0},
      {"INSERT INTO t VALUES (4, 'd'), (5, 'e')", 2},
      {"SELECT * FROM t", 0},
      {"UPDATE t SET v = 'z' WHERE id > 3", 2},
      {"CREATE INDEX u_x ON u (x)", 0},
      {"UPDATE t SET v = 'z' WHERE id > 99", 0},
      {"INSERT INTO t VALUES (1, 'dup') ON CONFLICT (id) DO NOTHING", 0},
      {"DELETE FROM t WHERE id <= 2", 2},
      {"DROP TABLE u", 0},
  };
  for (const auto& k : cases) {
    auto n = c().execute(k.sql, {}, false);
    ASSERT_OK(n) << k.sql;
    EXPECT_EQ(*n, k.rows) << k.sql;
  }
}

TEST_F(SqliteConn, ErrorsCarryTheirKindAndMessage) {
  ASSERT_TRUE(c().exec_script("PRAGMA foreign_keys = ON; CREATE TABLE t (id text PRIMARY KEY, u text UNIQUE); "
                              "CREATE TABLE k (p text REFERENCES t(id), n integer NOT NULL CHECK (n > 0))"));
  ASSERT_TRUE(c().execute("INSERT INTO t VALUES ('a', 'x')"));
  struct Case {
    const char* sql;
    DbErrorKind kind;
    const char* message;
  };
  const Case cases[] = {
      {"INSERT INTO t VALUES ('a', 'y')", DbErrorKind::UniqueViolation, "UNIQUE constraint failed: t.id"},
      {"INSERT INTO t VALUES ('b', 'x')", DbErrorKind::UniqueViolation, "UNIQUE constraint failed: t.u"},
      {"INSERT INTO k VALUES ('nobody', 1)", DbErrorKind::Constraint, "FOREIGN KEY constraint failed"},
      {"INSERT INTO k VALUES ('a', NULL)", DbErrorKind::Constraint, "NOT NULL constraint failed: k.n"},
      {"INSERT INTO k VALUES ('a', 0)", DbErrorKind::Constraint, "CHECK constraint failed: n > 0"},
      {"INSERT INTO t VALUES (NULL, 'x', 1)", DbErrorKind::Other, "table t has 2 columns but 3 values were supplied"},
      {"SELECT * FROM missing", DbErrorKind::Other, "no such table: missing"},
      {"SELECT 1; SELECT 2", DbErrorKind::Other, "statement text holds more than one statement"},
      {"SELECT ?", DbErrorKind::Other, "statement takes 1 binds, 0 given"},
  };
  for (const auto& k : cases) {
    auto r = c().try_execute(k.sql);
    ASSERT_FALSE(r) << k.sql;
    EXPECT_EQ(r.error().kind, k.kind) << k.sql;
    EXPECT_EQ(r.error().message, k.message);
    EXPECT_EQ(r.error().core().message(), std::string("storage error: ") + k.message);
    // Callers learn that the write can never succeed from the error, not its text.
    const bool broke_constraint = k.kind == DbErrorKind::UniqueViolation || k.kind == DbErrorKind::Constraint;
    EXPECT_EQ(r.error().core().constraint_violation(), broke_constraint) << k.sql;
  }
  const Param list[] = {sql::int4_list({1, 2})};
  auto arr = c().try_query("SELECT ?", list);
  ASSERT_FALSE(arr);
  EXPECT_EQ(arr.error().message, "bind 1: SQLite takes no array values");
}

TEST_F(SqliteConn, BuilderStatementsRun) {
  ASSERT_TRUE(c().exec_script("CREATE TABLE t (id integer, name text)"));
  ASSERT_TRUE(c().execute(sql::Statement{"INSERT INTO t VALUES (?, ?), (?, ?)",
                                         {sql::int8(1), sql::text("a"), sql::int8(2), sql::text("b")}, true}));
  auto rows = c().query(sql::Statement{"SELECT name FROM t WHERE id >= ? ORDER BY id", {sql::int8(2)}, true});
  ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].text(0).value(), "b");
  EXPECT_EQ(rows->column("name"), 0u);
  EXPECT_EQ(rows->column("id"), std::nullopt);
}

// Connections to one file, each waiting for another's lock up to `busy_ms`.
class SqliteLockWait : public ::testing::Test {
 protected:
  using Clock = std::chrono::steady_clock;
  // `gated`: through the writer gate the connections share (a pool's).
  std::unique_ptr<SqliteConnection> open(int busy_ms, bool gated = false) {
    auto c = SqliteConnection::open(dir_.file("w.db"));
    EXPECT_OK(c);
    if (!c) return nullptr;
    EXPECT_OK((*c)->exec_script(fmt::format("PRAGMA busy_timeout = {}; PRAGMA journal_mode = WAL", busy_ms)));
    if (gated) (*c)->share_writer_gate(gate_);
    return std::move(*c);
  }
  void SetUp() override {
    auto c = open(0);
    ASSERT_TRUE(c);
    ASSERT_OK(c->exec_script("CREATE TABLE t (who TEXT)"));
  }
  // The rows of `t` written by `who`, or -1.
  std::int64_t rows(const char* who) {
    auto c = open(1000);
    if (!c) return -1;
    const Param binds[] = {sql::text(who)};
    auto r = c->query("SELECT count(*) FROM t WHERE who = ?", binds, false);
    return r ? (*r)[0].i64(0).value_or(-1) : -1;
  }
  // A writer whose busy timeout is `busy_ms` (`shown` in its error) meets
  // a lock held past it.
  void held_past_the_busy_timeout(int busy_ms, const std::string& shown, bool gated);
  testing::TempDir dir_;
  std::shared_ptr<SqliteWriterGate> gate_ = std::make_shared<SqliteWriterGate>();
};

// One connection holds the write lock for a while, over and over, each time
// for less than the busy timeout, and lets it go for an instant in between;
// others write short transactions meanwhile. A writer waits its turn among
// them however long that takes, since writes keep finishing: SQLite's own
// handler, counting the whole wait and trying less and less often, missed the
// instants between the holds and failed with "database is locked".
TEST_F(SqliteLockWait, WritersTakingTurnsWaitPastTheBusyTimeout) {
  constexpr int kBusyMs = 1000, kHolds = 10, kWriters = 6, kWrites = 40;
  auto holder = open(kBusyMs);
  ASSERT_TRUE(holder);
  std::atomic<bool> holding{true};
  std::thread hold([&] {
    const Param binds[] = {sql::text("holder")};
    for (int i = 0; i < kHolds; ++i) {
      EXPECT_OK(holder->exec_script("BEGIN IMMEDIATE"));
      EXPECT_OK(holder->try_execute("INSERT INTO t VALUES (?)", binds));
      std::this_thread::sleep_for(std::chrono::milliseconds(kBusyMs * 3 / 20));
      EXPECT_OK(holder->exec_script("COMMIT"));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    holding = false;
  });
  std::vector<std::string> failures(kWriters);
  std::atomic<std::int64_t> written{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      auto c = open(kBusyMs);
      const Param binds[] = {sql::text("writer")};
      // Each writer writes until the holder is done, and at least kWrites times.
      for (int i = 0; c && (i < kWrites || holding); ++i) {
        auto r = c->exec_script("BEGIN IMMEDIATE");
        if (r) {
          auto n = c->try_execute("INSERT INTO t VALUES (?)", binds);
          r = n ? c->exec_script("COMMIT") : std::unexpected(n.error());
        }
        if (!r) {
          failures[w] = r.error().message;
          return;
        }
        ++written;
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
    });
  }
  hold.join();
  for (auto& t : writers) t.join();
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(failures[w], "") << "writer " << w;
  EXPECT_EQ(rows("holder"), kHolds);
  EXPECT_EQ(rows("writer"), written.load());
}

// One connection holds the write lock past the busy timeout: a writer gives up
// after it, with an error that says how long it waited and that nothing of it
// was stored, and nothing is; with no wait at all (a busy timeout of 0), in
// the same words; the same where the two wait at the writer gate.
TEST_F(SqliteLockWait, ALockHeldPastTheBusyTimeoutFailsSayingSoWithNothingStored) {
  for (const bool gated : {false, true}) {
    for (const auto& [busy_ms, shown] : {std::pair{300, "0\\.3"}, std::pair{0, "0"}}) {
      SCOPED_TRACE(::testing::Message() << busy_ms << (gated ? " gated" : ""));
      held_past_the_busy_timeout(busy_ms, shown, gated);
    }
  }
}

void SqliteLockWait::held_past_the_busy_timeout(int busy_ms, const std::string& shown, bool gated) {
  auto holder = open(300, gated);
  auto writer = open(busy_ms, gated);
  ASSERT_TRUE(holder && writer);
  ASSERT_OK(holder->begin(TxMode::Immediate));
  const std::regex said(R"(database is locked: waited \d+\.\d s for another connection's lock, \d+\.\d s of it )"
                        R"(with no write finishing \(the busy timeout is )" + shown +
                        R"( s\); nothing of it was stored)");
  const Param binds[] = {sql::text("writer")};
  const struct {
    const char* what;
    std::function<DbResult<void>()> write;
  } kWrites[] = {
      {"a transaction", [&]() -> DbResult<void> {
         KESTAL_TRY(writer->begin(TxMode::Immediate));
         return writer->exec_script("INSERT INTO t VALUES ('writer'); COMMIT");
       }},
      {"a statement", [&]() -> DbResult<void> {
         KESTAL_TRY(writer->try_execute("INSERT INTO t VALUES (?)", binds));
         return {};
       }},
  };
  for (const auto& k : kWrites) {
    SCOPED_TRACE(k.what);
    auto r = k.write();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, DbErrorKind::Busy);
    EXPECT_TRUE(std::regex_match(r.error().message, said)) << r.error().message;
    EXPECT_EQ(r.error().core().message(), "storage error: " + r.error().message);
    EXPECT_FALSE(writer->in_transaction());
  }
  ASSERT_OK(holder->exec_script("COMMIT"));
  EXPECT_EQ(rows("writer"), 0);
}

// While other writers keep finishing theirs, a wait for the lock goes on past
// the busy timeout, and still ends at a stop of the caller's (a Ctrl-C) or at
// the end a stopping worker sets for its waits: there, waiting for the busy
// timeout alone ended it as "database is locked" first.
TEST_F(SqliteLockWait, AWaitPastTheBusyTimeoutStillEndsAtAStopOrALimit) {
  // The holder commits every 50 ms, a twentieth of the busy timeout, so that
  // a holder's thread preempted for a while on a busy machine still leaves
  // the wait's end to the stop or the limit, 1.5 s in.
  constexpr int kBusyMs = 1000, kCommitEveryMs = 50;
  struct StopAfter final : StopCheck {
    explicit StopAfter(Clock::time_point at) : at(at) {}
    bool stop_requested() override { return Clock::now() >= at; }
    Clock::time_point at;
  };
  const struct {
    const char* what;
    DbErrorKind kind;
    const char* says;
  } kEnds[] = {
      {"a stop", DbErrorKind::Interrupted, "the call was stopped before its commit; nothing of it was stored"},
      {"a limit", DbErrorKind::Busy, "until the end set for this thread's waits"},
  };
  for (const bool gated : {false, true})
  for (const auto& k : kEnds) {
    SCOPED_TRACE(::testing::Message() << k.what << (gated ? " gated" : ""));
    // The holder commits every kCommitEveryMs and takes the lock again at once.
    auto holder = open(kBusyMs, gated);
    ASSERT_TRUE(holder);
    ASSERT_OK(holder->begin(TxMode::Immediate));
    std::atomic<bool> done{false};
    std::thread hold([&] {
      for (int i = 0; i < 400 && !done; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kCommitEveryMs));
        EXPECT_OK(holder->exec_script("INSERT INTO t VALUES ('holder'); COMMIT; BEGIN IMMEDIATE"));
      }
      EXPECT_OK(holder->exec_script("COMMIT"));
    });
    auto writer = open(kBusyMs, gated);
    ASSERT_TRUE(writer);
    // The writer may find the lock free in the instant between two holds (the
    // holder's thread may be preempted there on a busy machine): it then
    // lets the lock go and tries again once the holder, waiting for it
    // meanwhile, has had time to take it back (tries at once would keep
    // taking it first). The try that waits is what the case looks at.
    DbResult<void> got;
    for (int attempt = 0; attempt < 50; ++attempt) {
      const auto end = Clock::now() + std::chrono::milliseconds(kBusyMs * 3 / 2);
      StopAfter stop(end);
      auto limit = std::make_shared<WaitLimit>();
      limit->end_by(end);
      std::optional<ScopedStopCheck> stop_scope;
      std::optional<ScopedWaitLimit> limit_scope;
      if (k.kind == DbErrorKind::Interrupted)
        stop_scope.emplace(&stop);
      else
        limit_scope.emplace(limit);
      got = writer->begin(TxMode::Immediate);
      if (!got) break;
      ASSERT_OK(writer->exec_script("ROLLBACK"));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    done = true;
    hold.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, k.kind);
    EXPECT_NE(got.error().message.find(k.says), std::string::npos) << got.error().message;
  }
}

// A holder of the writer gate whose commit takes longer than the busy timeout
// after its writes (SQLite checkpoints the WAL there, two syncs to disk, which
// a disk busy with other work can make last seconds; a hook stands in for
// it): a writer waiting at the gate behind it waits for the commit to end,
// since a write is finishing, and goes in after it. A holder that commits and
// then holds on to a new transaction is a lock held as any other: the writer
// gives up at the busy timeout.
TEST_F(SqliteLockWait, AWriterAtTheGateWaitsOutACommitThatTakesLongButNotAHoldAfterIt) {
  constexpr int kBusyMs = 300;
  struct Case {
    const char* what;
    const char* commit;  // the holder's script that commits
    bool writes;         // the writer's transaction goes in
  };
  const Case cases[] = {
      {"a long commit", "COMMIT", true},
      {"a long commit, then a hold", "COMMIT; BEGIN IMMEDIATE", false},
  };
  std::int64_t written = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto holder = open(kBusyMs, true);
    auto writer = open(kBusyMs, true);
    ASSERT_TRUE(holder && writer);
    std::atomic<bool> in_commit{false};
    sqlite3_wal_hook(
        holder->handle(),
        [](void* flag, sqlite3*, const char*, int) {
          static_cast<std::atomic<bool>*>(flag)->store(true);
          std::this_thread::sleep_for(std::chrono::milliseconds(kBusyMs * 3));
          return SQLITE_OK;
        },
        &in_commit);
    ASSERT_OK(holder->begin(TxMode::Immediate));
    ASSERT_OK(holder->exec_script("INSERT INTO t VALUES ('holder')"));
    DbResult<void> committed;
    std::thread commit([&] { committed = holder->exec_script(k.commit); });
    testing::wait_for_flag(in_commit);
    auto wrote = writer->begin(TxMode::Immediate);
    if (wrote) wrote = writer->exec_script("INSERT INTO t VALUES ('writer'); COMMIT");
    commit.join();
    ASSERT_OK(committed);
    if (holder->in_transaction()) {
      ASSERT_OK(holder->exec_script("ROLLBACK"));
    }
    if (k.writes) {
      EXPECT_OK(wrote);
    } else {
      ASSERT_FALSE(wrote);
      EXPECT_NE(wrote.error().message.find("database is locked: waited"), std::string::npos) << wrote.error().message;
    }
    sqlite3_wal_hook(holder->handle(), nullptr, nullptr);
    written += k.writes ? 1 : 0;
    EXPECT_EQ(rows("writer"), written);
  }
  EXPECT_EQ(rows("holder"), 2);
}

// The connections of one pool open their write transactions in turns through
// the pool's writer gate: however the threads that hold them meet, none of
// them pauses in SQLite's wait for the lock (each pause is a millisecond or
// more where the commit before it would have let it in at once), and every
// write is stored.
TEST_F(SqliteLockWait, APoolsWritersTakeTurnsWithoutPausing) {
  constexpr int kWriters = 4, kWrites = 100;
  auto pool = open_sqlite_pool(dir_.file("w.db"), sqlite_pool_options(kWriters));
  ASSERT_OK(pool);
  const std::uint64_t paused = SqliteConnection::lock_pauses();
  std::vector<std::string> failures(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      auto c = (*pool)->get();
      if (!c) {
        failures[w] = "no connection";
        return;
      }
      const Param binds[] = {sql::text("writer")};
      for (int i = 0; i < kWrites; ++i) {
        auto r = transaction(**c, TxMode::Immediate, [&](SqliteConnection& tx) -> Result<void> {
          KESTAL_TRY(tx.execute("INSERT INTO t VALUES (?)", binds));
          return {};
        });
        if (!r) {
          failures[w] = r.error().message();
          return;
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(failures[w], "") << "writer " << w;
  EXPECT_EQ(SqliteConnection::lock_pauses() - paused, 0u);
  EXPECT_EQ(rows("writer"), kWriters * kWrites);
}

}  // namespace
}  // namespace kestal::db
