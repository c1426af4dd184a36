// Transactions on SQLite: commit, rollback, savepoints, failed commits and
// failed begins.
#include <gtest/gtest.h>

#include "assert_ok.hpp"
#include "db_fixtures.hpp"
#include "kestal/db/sqlite_pool.hpp"

namespace kestal::db {
namespace {

// Each test works on its own database through a pool of two connections. A test holds one while
// its transaction runs and leaves the other free for ids(), which therefore sees only what was
// really committed. A test that kept both would leave ids() waiting for a connection.
class SqliteTx : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = open_sqlite_pool(dir_.file("t.db"), sqlite_pool_options(2));
    ASSERT_OK(p);
    pool_ = *p;
    auto c = pool_->get();
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->exec_script("CREATE TABLE t (id text PRIMARY KEY)"));
  }
  // The ids committed so far, read on another connection.
  std::vector<std::string> ids() {
    auto c = pool_->get();
    EXPECT_TRUE(c);
    std::vector<std::string> out;
    auto rows = (*c)->query("SELECT id FROM t ORDER BY id");
    EXPECT_TRUE(rows);
    for (const auto& r : *rows) out.push_back(r.text(0).value_or("?"));
    return out;
  }
  // Turns the connection's error into the Result error a transaction body returns, so a body can
  // pass a failed insert straight on and have its work undone.
  static Result<void> insert(SqliteConnection& c, const char* id) {
    const Param binds[] = {sql::text(id)};
    auto r = c.execute("INSERT INTO t VALUES (?)", binds);
    if (!r) return std::unexpected(r.error());
    return {};
  }

  // Declared before pool_ and so destroyed after it: the fixture lets go of the pool while the
  // directory object still exists.
  testing::TempDir dir_;
  std::shared_ptr<SqlitePool> pool_;
};

TEST_F(SqliteTx, CommitAndRollback) {
  auto c = pool_->get();
  ASSERT_TRUE(c);
  struct Case {
    TxMode mode;
    bool fail;
  };
  // The cases share one connection, so a transaction left open by one would upset the next. Ids
  // run r0 to r4; the first three commit, the last two roll back, and want ends as r0, r1, r2.
  // ids() sorts as text, which matches this order only while the numbers have one digit.
  const Case cases[] = {{TxMode::Immediate, false}, {TxMode::Exclusive, false}, {TxMode::Deferred, false},
                        {TxMode::Immediate, true}, {TxMode::Deferred, true}};
  int n = 0;
  std::vector<std::string> want;
  for (const auto& k : cases) {
    const std::string id = "r" + std::to_string(n++);
    auto r = transaction(**c, k.mode, [&](SqliteConnection& tx) -> Result<int> {
      if (auto i = insert(tx, id.c_str()); !i) return std::unexpected(i.error());
      EXPECT_TRUE(tx.in_transaction());
      if (k.fail) return std::unexpected(CoreError::claim_lost("job-1"));
      return 42;
    });
    if (k.fail) {
      ASSERT_FALSE(r);
      // The body's own error comes back unchanged.
      EXPECT_EQ(r.error().kind(), CoreError::Kind::ClaimLost);
      EXPECT_EQ(r.error().text(), "job-1");
    } else {
      ASSERT_OK(r);
      EXPECT_EQ(*r, 42);
      want.push_back(id);
    }
    EXPECT_FALSE((*c)->in_transaction());
  }
  EXPECT_EQ(ids(), want);
}

TEST_F(SqliteTx, NestedTransactionIsASavepoint) {
  auto c = pool_->get();
  ASSERT_TRUE(c);
  auto r = transaction(**c, TxMode::Immediate, [&](SqliteConnection& tx) -> Result<void> {
    if (auto i = insert(tx, "outer"); !i) return i;
    // SQLite refuses a BEGIN inside a transaction, so the inner call has to use a savepoint even
    // though it asks for Immediate. Its failure undoes "dropped" and leaves "outer" in place.
    auto failed = transaction(tx, TxMode::Immediate, [&](SqliteConnection& inner) -> Result<void> {
      if (auto i = insert(inner, "dropped"); !i) return i;
      return std::unexpected(CoreError::other("inner failure"));
    });
    EXPECT_FALSE(failed);
    EXPECT_TRUE(tx.in_transaction());
    auto kept = transaction(tx, TxMode::Immediate, [&](SqliteConnection& inner) { return insert(inner, "kept"); });
    EXPECT_TRUE(kept);
    // A unique violation inside a savepoint leaves the outer work intact.
    auto dup = transaction(tx, TxMode::Immediate, [&](SqliteConnection& inner) { return insert(inner, "outer"); });
    EXPECT_FALSE(dup);
    return {};
  });
  ASSERT_OK(r);
  EXPECT_EQ(ids(), (std::vector<std::string>{"kept", "outer"}));
  // Back to 0 only if the inner calls that failed gave up their level as well as the one that
  // succeeded.
  EXPECT_EQ((*c)->nesting(), 0);
}

// A deferred foreign key fails at COMMIT, which leaves SQLite's transaction open.
TEST_F(SqliteTx, FailedCommitDropsTheResultAndClosesTheTransaction) {
  auto c = pool_->get();
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->exec_script("PRAGMA foreign_keys = ON; CREATE TABLE child (p text REFERENCES t(id) "
                                "DEFERRABLE INITIALLY DEFERRED)"));
  auto r = transaction(**c, TxMode::Immediate, [&](SqliteConnection& tx) -> Result<int> {
    if (auto i = insert(tx, "parentless"); !i) return std::unexpected(i.error());
    // No row of t is called 'nobody', but the check is deferred: this insert succeeds, the body
    // returns 1, and the error appears only at COMMIT.
    auto n = tx.execute("INSERT INTO child VALUES ('nobody')");
    if (!n) return std::unexpected(n.error());
    return 1;
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "storage error: FOREIGN KEY constraint failed");
  EXPECT_TRUE(r.error().constraint_violation());
  EXPECT_FALSE((*c)->in_transaction());
  EXPECT_TRUE((*c)->usable());
  // "parentless" broke no rule itself, yet it must go too, since the whole transaction is rolled
  // back.
  EXPECT_TRUE(ids().empty());
}

// The body ended the transaction itself, so ROLLBACK fails with "no transaction
// is active": the body's error is the one reported.
TEST_F(SqliteTx, RollbackOfAnEndedTransactionKeepsTheBodysError) {
  auto c = pool_->get();
  ASSERT_TRUE(c);
  auto r = transaction(**c, TxMode::Immediate, [&](SqliteConnection& tx) -> Result<void> {
    EXPECT_TRUE(tx.exec_script("ROLLBACK"));
    return std::unexpected(CoreError::permanent("body"));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Permanent);
  EXPECT_TRUE((*c)->usable());
}

TEST_F(SqliteTx, BusyBeginDoesNotRunTheBody) {
  // Opened directly, without the pool's settings, so the busy timeout is 0 and BEGIN fails at once
  // instead of waiting for the holder.
  auto holder = SqliteConnection::open(dir_.file("t.db"));
  auto other = SqliteConnection::open(dir_.file("t.db"));
  ASSERT_TRUE(holder && other);
  ASSERT_TRUE((*holder)->exec_script("BEGIN IMMEDIATE"));
  bool ran = false;
  auto r = transaction(**other, TxMode::Immediate, [&](SqliteConnection&) -> Result<void> {
    ran = true;
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_FALSE(ran);
  EXPECT_EQ(r.error().message(),
            "storage error: database is locked: waited 0.0 s for another connection's lock, 0.0 s of it with no "
            "write finishing (the busy timeout is 0 s); nothing of it was stored");
  EXPECT_FALSE((*other)->in_transaction());
}

}  // namespace
}  // namespace kestal::db
