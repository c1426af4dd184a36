// Ending a failed write transaction keeps the write's error, whatever the
// ROLLBACK does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestal/common/log.hpp"
#include "kestal/workflow/rollback.hpp"

namespace kestal::workflow {
namespace {

// A connection whose ROLLBACK answers as told.
struct FakeConn {
  // The test fills the first three members by position, so their order has to stay in_tx,
  // rollback_fails, rollback_leaves_tx_open; the later two keep their defaults.
  bool in_tx = true;
  bool rollback_fails = false;
  bool rollback_leaves_tx_open = false;
  bool broken = false;
  std::vector<std::string> sent;

  // The statement is recorded before the outcome is chosen, so a ROLLBACK that fails still shows
  // up in sent. Only a success that is not told to leave the transaction open clears in_tx.
  db::DbResult<void> script(std::string_view sql) {
    sent.emplace_back(sql);
    if (rollback_fails) return std::unexpected(db::DbError{db::DbErrorKind::Other, "cannot rollback: disk I/O error"});
    if (!rollback_leaves_tx_open) in_tx = false;
    return {};
  }
  bool in_transaction() const { return in_tx; }
  void mark_broken() { broken = true; }
};

class AbandonTransaction : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink captures this fixture, so TearDown has to replace it before the fixture is
    // destroyed; a later log call would otherwise write into a dead vector.
    set_log_sink([this](const LogRecord& r) { logged.push_back(std::string(r.target) + ": " + std::string(r.message)); },
                 LogLevel::Warn);
  }
  void TearDown() override { set_log_sink({}); }
  std::vector<std::string> logged;
};

TEST_F(AbandonTransaction, KeepsTheWritesErrorInEveryCase) {
  struct Case {
    const char* name;
    bool in_tx, rollback_fails, leaves_open;
    std::vector<std::string> sent;
    bool broken;
    bool warned;
  };
  // An open transaction after a successful ROLLBACK breaks the connection without a warning, while
  // a failed ROLLBACK does both. With in_tx false from the start, no statement is sent at all.
  const std::vector<Case> cases = {
      {"rollback succeeds", true, false, false, {"ROLLBACK"}, false, false},
      {"rollback fails", true, true, false, {"ROLLBACK"}, true, true},
      {"rollback leaves the transaction open", true, false, true, {"ROLLBACK"}, true, false},
      {"database already ended the transaction", false, false, false, {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One fixture serves all rows, so a warning from the second row would otherwise be counted in
    // the third.
    logged.clear();
    FakeConn conn{c.in_tx, c.rollback_fails, c.leaves_open};
    const CoreError got = abandon_transaction(conn, CoreError::storage("UNIQUE constraint failed: workflow_nodes.id"));
    EXPECT_EQ(got.kind(), CoreError::Kind::Storage);
    EXPECT_EQ(got.message(), "storage error: UNIQUE constraint failed: workflow_nodes.id");
    EXPECT_EQ(conn.sent, c.sent);
    EXPECT_EQ(conn.broken, c.broken);
    if (c.warned) {
      ASSERT_EQ(logged.size(), 1U);
      EXPECT_EQ(logged[0],
                "kestal_core::workflow: rollback after a failed write failed: cannot rollback: disk I/O error "
                "(the write failed with: storage error: UNIQUE constraint failed: workflow_nodes.id)");
    } else {
      EXPECT_TRUE(logged.empty());
    }
  }
}

}  // namespace
}  // namespace kestal::workflow
