// What only the Redis workflow store shows: its key layout and encoding, its
// strict readers, unknown ids that no write may turn into half-built hashes,
// page bounds at the extremes, the definition race across handles, script
// reloads and the connection error's wording.
#include <gtest/gtest.h>

#include <array>
#include <barrier>
#include <limits>
#include <thread>

#include "kestal/common/uuid.hpp"
#include "kestal/storage/redis/open.hpp"
#include "kestal/workflow/redis_store.hpp"
#include "redis_fixtures.hpp"
#include "store_helpers.hpp"

namespace kestal::testing {
namespace {

using workflow::WorkflowNodeStatus;
using workflow::WorkflowState;
using workflow::WorkflowStore;

class RedisWorkflowStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTAL_REQUIRE_REDIS(space_);
    store_ = open(std::nullopt);
  }
  std::shared_ptr<WorkflowStore> open(std::optional<std::string> ns) {
    auto link = storage::redis::RedisLink::open(space_.url(), space_.prefix());
    EXPECT_TRUE(link.has_value()) << link.error().message();
    return link ? workflow::redis_workflow_store(*link, std::move(ns)) : nullptr;
  }
  std::string k(const std::string& rest) { return space_.prefix() + rest; }
  RawRedis& raw() { return space_.raw(); }
  // The fields of a hash, in a map.
  std::map<std::string, std::string> hash(const std::string& key) {
    auto flat = raw().strings({"HGETALL", k(key)});
    std::map<std::string, std::string> out;
    for (std::size_t i = 0; i + 1 < flat.size(); i += 2) out[flat[i]] = flat[i + 1];
    return out;
  }
  bool exists(const std::string& key) { return raw().integer({"EXISTS", k(key)}) == 1; }
  // Every key of the test's space.
  std::vector<std::string> keys() {
    auto all = raw().strings({"KEYS", space_.prefix() + "*"});
    std::sort(all.begin(), all.end());
    return all;
  }

  RedisKeySpace space_;
  std::shared_ptr<WorkflowStore> store_;
};

TEST_F(RedisWorkflowStoreTest, RecordsAreHashesOfDecimalTextWithIndexesBeside) {
  auto def = make_definition("etl", 12);
  WF_ASSERT_OK(store_->insert_definition(def));
  auto parent = make_run(-5, def.id);
  parent.started_at.reset();
  WF_ASSERT_OK(store_->insert_run(parent));
  auto in_a = open("a");
  auto run = make_run(1700000000123, def.id);
  run.state = WorkflowState::Running;
  run.parent_run_id = parent.id;
  run.parent_node_name = "sub";
  WF_ASSERT_OK(store_->insert_run(run));
  auto node = make_node(run.id, "fetch[0]", WorkflowNodeStatus::WaitingApproval);
  node.fan_out_count = -3;
  node.completed_at = std::numeric_limits<std::int64_t>::min();
  node.result_hash = "";
  WF_ASSERT_OK(store_->insert_node(node));

  const std::string dag(def.dag_data.begin(), def.dag_data.end());
  auto d = hash("wf:def:" + def.id);
  EXPECT_EQ(d.size(), 6U);
  EXPECT_EQ(d["id"], def.id);
  EXPECT_EQ(d["name"], "etl");
  EXPECT_EQ(d["version"], "12");
  EXPECT_EQ(d["dag_data"], dag);
  EXPECT_EQ(d["created_at"], "42");
  EXPECT_EQ(raw().score(k("wf:def:by_name:etl"), def.id), 12.0);

  // Absent optional values are absent fields; no namespace field without one.
  EXPECT_EQ(hash("wf:run:" + parent.id),
            (std::map<std::string, std::string>{
                {"id", parent.id}, {"definition_id", def.id}, {"state", "pending"}, {"created_at", "-5"}}));
  auto r = hash("wf:run:" + run.id);
  EXPECT_EQ(r["state"], "running");
  EXPECT_EQ(r["started_at"], "1700000000123");
  EXPECT_EQ(r["parent_run_id"], parent.id);
  EXPECT_EQ(r["parent_node_name"], "sub");
  EXPECT_EQ(r.count("namespace"), 0U);
  EXPECT_EQ(r.count("params"), 0U);
  for (const char* index : {"wf:runs:all", "wf:runs:by_state:running"})
    EXPECT_EQ(raw().score(k(index), run.id), 1700000000123.0) << index;
  EXPECT_EQ(raw().score(k("wf:runs:by_def:" + def.id), parent.id), -5.0);
  EXPECT_EQ(raw().strings({"SMEMBERS", k("wf:children:" + parent.id)}), std::vector<std::string>{run.id});

  EXPECT_EQ(hash("wf:node:" + run.id + ":fetch[0]"),
            (std::map<std::string, std::string>{{"id", node.id},
                                                {"run_id", run.id},
                                                {"node_name", "fetch[0]"},
                                                {"status", "waiting_approval"},
                                                {"result_hash", ""},
                                                {"fan_out_count", "-3"},
                                                {"completed_at", "-9223372036854775808"}}));
  EXPECT_EQ(raw().strings({"SMEMBERS", k("wf:run_nodes:" + run.id)}), std::vector<std::string>{"fetch[0]"});

  // A namespaced writer puts its namespace beside the run.
  auto mine = make_run(7);
  WF_ASSERT_OK(in_a->insert_run(mine));
  EXPECT_EQ(hash("wf:run:" + mine.id)["namespace"], "a");
}

// The readers accept exactly [+-]?[0-9]+ within the width, and nothing is
// read as absent that is present.
TEST_F(RedisWorkflowStoreTest, StoredValuesAreReadStrictly) {
  auto run = make_run(10);
  WF_ASSERT_OK(store_->insert_run(run));
  WF_ASSERT_OK(store_->insert_node(make_node(run.id, "n")));
  const std::string node_key = k("wf:node:" + run.id + ":n");
  // A listed name whose hash is gone is left out, not an error.
  raw().cmd({"SADD", k("wf:run_nodes:" + run.id), "gone"});
  WF_ASSERT_OK_AND_ASSIGN(auto listed, store_->list_nodes(run.id));
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(listed[0].node_name, "n");
  struct Case {
    std::string stored;
    std::optional<std::int32_t> value;  // or the error below
    std::string error;
  };
  const std::vector<Case> cases = {
      {"+7", 7, ""},
      {"-2147483648", std::numeric_limits<std::int32_t>::min(), ""},
      {"007", 7, ""},
      {" 7", std::nullopt, "serialization error: invalid i32 ' 7': invalid digit found in string"},
      {"7 ", std::nullopt, "serialization error: invalid i32 '7 ': invalid digit found in string"},
      {"2147483648", std::nullopt,
       "serialization error: invalid i32 '2147483648': number too large to fit in target type"},
      {"-2147483649", std::nullopt,
       "serialization error: invalid i32 '-2147483649': number too small to fit in target type"},
      {"", std::nullopt, "serialization error: invalid i32 '': cannot parse integer from empty string"},
      {"-", std::nullopt, "serialization error: invalid i32 '-': invalid digit found in string"},
      {"+", std::nullopt, "serialization error: invalid i32 '+': invalid digit found in string"},
      {"1e3", std::nullopt, "serialization error: invalid i32 '1e3': invalid digit found in string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.stored + "'");
    raw().cmd({"HSET", node_key, "fan_out_count", c.stored});
    auto got = store_->get_node(run.id, "n");
    if (c.value) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ((*got)->fan_out_count, c.value);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
      // A listing fails whole rather than leaving the node out.
      EXPECT_FALSE(store_->list_nodes(run.id).has_value());
    }
  }
  raw().cmd({"HDEL", node_key, "fan_out_count"});

  // 64-bit fields: the extremes read, one past them does not.
  raw().cmd({"HSET", node_key, "started_at", "-9223372036854775808"});
  WF_ASSERT_OK_AND_ASSIGN(auto low, store_->get_node(run.id, "n"));
  EXPECT_EQ(low->started_at, std::numeric_limits<std::int64_t>::min());
  raw().cmd({"HSET", node_key, "started_at", "9223372036854775808"});
  auto high = store_->get_node(run.id, "n");
  ASSERT_FALSE(high.has_value());
  EXPECT_EQ(high.error().message(),
            "serialization error: invalid i64 '9223372036854775808': number too large to fit in target type");
  raw().cmd({"HDEL", node_key, "started_at"});

  // Present and empty is an empty text, not an absent one.
  raw().cmd({"HSET", node_key, "error", ""});
  WF_ASSERT_OK_AND_ASSIGN(auto empty, store_->get_node(run.id, "n"));
  EXPECT_EQ(empty->error, std::optional<std::string>(""));
  // A text that is not UTF-8 is refused.
  raw().cmd({"HSET", node_key, "error", std::string("\xff\xfe", 2)});
  auto bad = store_->get_node(run.id, "n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("Incompatible type - ")) << bad.error().message();

  // Required fields.
  raw().cmd({"HDEL", node_key, "error"});
  raw().cmd({"HDEL", node_key, "status"});
  auto no_status = store_->get_node(run.id, "n");
  ASSERT_FALSE(no_status.has_value());
  EXPECT_EQ(no_status.error().message(), "serialization error: missing field 'status'");
  raw().cmd({"HDEL", k("wf:run:" + run.id), "created_at"});
  auto no_created = store_->get_run(run.id);
  ASSERT_FALSE(no_created.has_value());
  EXPECT_EQ(no_created.error().message(), "serialization error: missing field 'created_at'");
  EXPECT_FALSE(store_->list_runs(std::nullopt, std::nullopt, 10, 0).has_value());

  // A key of another type is Redis's own refusal, word for word.
  raw().cmd({"SET", k("wf:run:not-a-hash"), "x"});
  auto wrong = store_->get_run("not-a-hash");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind(), CoreError::Kind::Other);
  EXPECT_TRUE(wrong.error().message().starts_with("WRONGTYPE")) << wrong.error().message();
}

// No write may create a record for an id that has none: each would leave a
// hash without its required fields, which every later read refuses.
TEST_F(RedisWorkflowStoreTest, UnknownIdsAreRefusedWithoutWritingAnything) {
  auto run = make_run(1);
  WF_ASSERT_OK(store_->insert_run(run));
  const auto before = keys();
  for (auto store : {store_, open("a")}) {
    WF_ASSERT_OK(store->set_run_state("ghost-run", WorkflowState::Failed, "boom"));
    WF_ASSERT_OK(store->set_run_state("ghost-run", WorkflowState::Running, std::nullopt));
    WF_ASSERT_OK(store->set_run_completed_at("ghost-run", 5));
    WF_ASSERT_OK_AND_ASSIGN(bool finished, store->finish_fan_out_parent(run.id, "ghost", true, std::nullopt, 1));
    EXPECT_FALSE(finished);
    WF_ASSERT_OK_AND_ASSIGN(bool failed, store->finish_fan_out_parent(run.id, "ghost", false, "x", 1));
    EXPECT_FALSE(failed);
    for (auto r : {store->set_node_status(run.id, "ghost", WorkflowNodeStatus::Skipped),
                   store->complete_node(run.id, "ghost", 1, "h"), store->fail_node("ghost-run", "n", "e")}) {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().message().starts_with("node '")) << r.error().message();
    }
  }
  EXPECT_EQ(keys(), before);
  WF_ASSERT_OK_AND_ASSIGN(auto none, store_->get_run("ghost-run"));
  EXPECT_FALSE(none.has_value());
}

TEST_F(RedisWorkflowStoreTest, StateChangesMoveTheRunBetweenStateIndexes) {
  auto run = make_run(300);
  run.state = WorkflowState::Failed;
  run.error = "boom";
  WF_ASSERT_OK(store_->insert_run(run));
  WF_ASSERT_OK(store_->set_run_state(run.id, WorkflowState::Running, std::nullopt));
  EXPECT_EQ(raw().score(k("wf:runs:by_state:failed"), run.id), std::nullopt);
  EXPECT_EQ(raw().score(k("wf:runs:by_state:running"), run.id), 300.0);
  EXPECT_EQ(hash("wf:run:" + run.id).count("error"), 0U);
  // The state it already has: no index changes, the error written.
  WF_ASSERT_OK(store_->set_run_state(run.id, WorkflowState::Running, "again"));
  EXPECT_EQ(raw().integer({"ZCARD", k("wf:runs:by_state:running")}), 1);
  EXPECT_EQ(hash("wf:run:" + run.id)["error"], "again");
  // A stored text that names no state is left as stored.
  raw().cmd({"HSET", k("wf:run:" + run.id), "state", "odd"});
  raw().cmd({"ZADD", k("wf:runs:by_state:odd"), "300", run.id});
  WF_ASSERT_OK(store_->set_run_state(run.id, WorkflowState::Cancelled, std::nullopt));
  EXPECT_EQ(raw().integer({"ZCARD", k("wf:runs:by_state:odd")}), 0);
  EXPECT_EQ(raw().score(k("wf:runs:by_state:cancelled"), run.id), 300.0);
  // Through a foreign namespace nothing moves.
  WF_ASSERT_OK(open("a")->set_run_state(run.id, WorkflowState::Paused, std::nullopt));
  EXPECT_EQ(hash("wf:run:" + run.id)["state"], "cancelled");
  // A created_at that is no integer refuses the change before writing.
  raw().cmd({"HSET", k("wf:run:" + run.id), "created_at", "soon"});
  EXPECT_FALSE(store_->set_run_state(run.id, WorkflowState::Completed, "late").has_value());
  EXPECT_EQ(hash("wf:run:" + run.id)["state"], "cancelled");
}

TEST_F(RedisWorkflowStoreTest, PageBoundsSaturateAtTheExtremes) {
  for (int i = 0; i < 3; ++i) WF_ASSERT_OK(store_->insert_run(make_run(100 + i)));
  auto in_a = open("a");
  for (int i = 0; i < 3; ++i) WF_ASSERT_OK(in_a->insert_run(make_run(200 + i)));
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::int64_t limit, offset;
    std::size_t all, in_a;  // runs listed through each store
  };
  const std::vector<Case> cases = {
      {kMax, kMax, 0, 0},     {kMax, kMax - 1, 0, 0}, {1, kMax, 0, 0},   {kMax, 1, 5, 2},
      {kMax, 0, 6, 3},        {kMin, 0, 0, 0},        {2, kMin, 2, 2},   {kMin, kMin, 0, 0},
      {1, 5, 1, 0},           {kMax - 1, 2, 4, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + " at " + std::to_string(c.offset));
    WF_ASSERT_OK_AND_ASSIGN(auto all, store_->list_runs(std::nullopt, std::nullopt, c.limit, c.offset));
    EXPECT_EQ(all.size(), c.all);
    WF_ASSERT_OK_AND_ASSIGN(auto mine, in_a->list_runs(std::nullopt, std::nullopt, c.limit, c.offset));
    EXPECT_EQ(mine.size(), c.in_a);
    WF_ASSERT_OK_AND_ASSIGN(auto after, store_->list_runs_after(std::nullopt, std::nullopt, c.limit,
                                                                workflow::RunPosition{c.offset, "~"}));
    EXPECT_LE(after.size(), 6U);
  }
}

// Listings fetch runs in chunks and stop once a page is settled; over many
// runs, with ties, foreign runs and a state filter, every page must still be
// the matching slice of one sorted list.
TEST_F(RedisWorkflowStoreTest, LongListingsPageLikeOneSortedList) {
  auto in_a = open("a");
  auto in_b = open("b");
  std::vector<workflow::WorkflowRun> mine;
  for (int i = 0; i < 700; ++i) {
    auto r = make_run(1000 + i / 3);  // three runs per time: ties go by id
    r.state = i % 4 == 0 ? WorkflowState::Failed : WorkflowState::Running;
    // Every other run belongs to "b" and holds a place in the shared indexes.
    if (i % 2 == 0) {
      WF_ASSERT_OK(in_b->insert_run(r));
      continue;
    }
    WF_ASSERT_OK(in_a->insert_run(r));
    mine.push_back(r);
  }
  std::sort(mine.begin(), mine.end(), [](const auto& x, const auto& y) {
    return x.created_at != y.created_at ? x.created_at > y.created_at : x.id > y.id;
  });
  const auto ids = [](const std::vector<workflow::WorkflowRun>& runs) {
    std::vector<std::string> out;
    for (const auto& r : runs) out.push_back(r.id);
    return out;
  };
  for (std::optional<WorkflowState> state : {std::optional<WorkflowState>(), std::optional(WorkflowState::Running)}) {
    SCOPED_TRACE(state ? "running" : "any state");
    std::vector<workflow::WorkflowRun> expected;
    for (const auto& r : mine)
      if (!state || r.state == *state) expected.push_back(r);
    for (std::int64_t limit : {1, 7, 40, 1000}) {
      SCOPED_TRACE(limit);
      std::vector<std::string> keyset;
      std::optional<workflow::RunPosition> after;
      for (int page = 0; page < 400; ++page) {
        WF_ASSERT_OK_AND_ASSIGN(auto got, in_a->list_runs_after(std::nullopt, state, limit, after));
        ASSERT_LE(got.size(), static_cast<std::size_t>(limit));
        if (got.empty()) break;
        for (const auto& r : got) keyset.push_back(r.id);
        after = workflow::RunPosition{got.back().created_at, got.back().id};
      }
      EXPECT_EQ(keyset, ids(expected));
      // Offset pages (stored ties are ordered by the index: compare as sets of ids per page).
      for (std::int64_t offset : {std::int64_t{0}, std::int64_t{13}, std::int64_t{250}}) {
        WF_ASSERT_OK_AND_ASSIGN(auto got, in_a->list_runs(std::nullopt, state, limit, offset));
        const std::size_t from = std::min<std::size_t>(expected.size(), offset);
        const std::size_t to = std::min<std::size_t>(expected.size(), from + limit);
        EXPECT_EQ(got.size(), to - from) << "offset " << offset;
        for (std::size_t i = 0; i < got.size(); ++i)
          EXPECT_EQ(got[i].created_at, expected[from + i].created_at) << "offset " << offset << " at " << i;
      }
    }
  }
}

// Beyond 2^53 neighbouring times share one index score, and the index orders
// such ties by id: here the opposite of their true order. Pages still follow
// the runs' own created_at.
TEST_F(RedisWorkflowStoreTest, KeysetPagesFollowCreatedAtWhereScoresCollide) {
  constexpr std::int64_t kBase = std::int64_t{1} << 60;
  constexpr int kRuns = 40;
  std::vector<std::string> expected;  // newest first
  for (int i = 0; i < kRuns; ++i) {
    auto r = make_run(kBase + (kRuns - 1 - i));  // later ids, earlier times
    WF_ASSERT_OK(store_->insert_run(r));
    expected.push_back(r.id);
  }
  std::vector<std::string> seen;
  std::optional<workflow::RunPosition> after;
  for (int page = 0; page < kRuns; ++page) {
    WF_ASSERT_OK_AND_ASSIGN(auto got, store_->list_runs_after(std::nullopt, std::nullopt, 3, after));
    if (got.empty()) break;
    for (const auto& r : got) seen.push_back(r.id);
    after = workflow::RunPosition{got.back().created_at, got.back().id};
  }
  EXPECT_EQ(seen, expected);
}

// Two handles store different graphs under one new name and version at once:
// exactly one is stored, and both get that one back.
TEST_F(RedisWorkflowStoreTest, DifferentDefinitionsRacingForANameAndVersion) {
  constexpr int kRounds = 20;
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE(round);
    std::array<workflow::WorkflowDefinition, 2> mine = {
        make_definition("raced", round, R"({"nodes":[{"name":"a"}],"edges":[]})"),
        make_definition("raced", round, R"({"nodes":[{"name":"b"}],"edges":[]})")};
    std::array<std::optional<Result<workflow::WorkflowDefinition>>, 2> got;
    std::barrier start(2);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&, t] {
        auto own = open(std::nullopt);
        start.arrive_and_wait();
        got[t] = own->insert_definition(mine[t]);
      });
    }
    for (auto& th : threads) th.join();
    ASSERT_TRUE(got[0]->has_value()) << got[0]->error().message();
    ASSERT_TRUE(got[1]->has_value()) << got[1]->error().message();
    EXPECT_EQ(**got[0], **got[1]);
    const auto& winner = (**got[0]).id == mine[0].id ? mine[0] : mine[1];
    EXPECT_EQ(**got[0], winner);
    EXPECT_EQ(raw().strings({"ZRANGEBYSCORE", k("wf:def:by_name:raced"), std::to_string(round), std::to_string(round)}),
              std::vector<std::string>{winner.id});
  }
  // An id already used by another definition is refused, and nothing changes.
  auto taken = make_definition("other", 1);
  taken.id = (*store_->get_definition_by_name("raced", 1))->id;
  auto refused = store_->insert_definition(taken);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "workflow definition id already taken: " + taken.id);
  EXPECT_EQ(raw().integer({"EXISTS", k("wf:def:by_name:other")}), 0);
}

TEST_F(RedisWorkflowStoreTest, NamespacedInsertOfAnIdHeldOutOfSight) {
  auto theirs = make_run(1);
  WF_ASSERT_OK(open("b")->insert_run(theirs));
  auto again = open("a")->insert_run(theirs);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "workflow run id already taken: " + theirs.id);
  EXPECT_EQ(hash("wf:run:" + theirs.id)["namespace"], "b");
}

TEST_F(RedisWorkflowStoreTest, AForgottenScriptIsLoadedAgain) {
  auto run = make_run(1);
  WF_ASSERT_OK(store_->insert_run(run));
  WF_ASSERT_OK(store_->insert_node(make_node(run.id, "n", WorkflowNodeStatus::Running)));
  WF_ASSERT_OK(store_->set_node_running(run.id, "n", 3));
  raw().cmd({"SCRIPT", "FLUSH"});
  WF_ASSERT_OK(store_->fail_node(run.id, "n", "boom"));
  raw().cmd({"SCRIPT", "FLUSH"});
  WF_ASSERT_OK_AND_ASSIGN(bool finished, store_->finish_fan_out_parent(run.id, "n", true, std::nullopt, 4));
  EXPECT_FALSE(finished);  // failed is final
  WF_ASSERT_OK_AND_ASSIGN(auto node, store_->get_node(run.id, "n"));
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(node->status, WorkflowNodeStatus::Failed);
  EXPECT_EQ(node->started_at, 3);
}

TEST(RedisWorkflowStoreOpen, ErrorsSayWhereTheyCameFrom) {
  auto bad_url = storage::redis::RedisLink::open("http://127.0.0.1", "kestal:");
  ASSERT_FALSE(bad_url.has_value());
  EXPECT_TRUE(bad_url.error().message().starts_with("config error: Redis connection error: "))
      << bad_url.error().message();
  // Nothing listens on port 1: every operation says so, nothing is thrown.
  auto link = storage::redis::RedisLink::open("redis://127.0.0.1:1/0", "kestal:");
  ASSERT_TRUE(link.has_value()) << link.error().message();
  auto store = workflow::redis_workflow_store(*link, "a");
  auto got = store->get_run("x");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), CoreError::Kind::Other);
  EXPECT_TRUE(got.error().message().starts_with("redis conn: Redis connection error: ")) << got.error().message();
  auto upd = store->fail_node("x", "n", "e");
  ASSERT_FALSE(upd.has_value());
  EXPECT_TRUE(upd.error().message().starts_with("redis conn: ")) << upd.error().message();
  WF_ASSERT_OK_AND_ASSIGN(auto applied, store->migrate());
  EXPECT_TRUE(applied.empty());
}

// The store of an opened queue storage works on the storage's own pool: the
// one connection the open left idle, named here, serves the store's reads and
// then the storage's, and no second connection is opened.
TEST(RedisWorkflowStoreOpen, StoreOfAnOpenedStorageSharesItsConnections) {
  RedisKeySpace space;
  KESTAL_REQUIRE_REDIS(space);
  WF_ASSERT_OK_AND_ASSIGN(auto opened, storage::open_redis_shared(space.url(), {}, space.prefix()));
  EXPECT_EQ(opened.link.key_prefix(), space.prefix());
  const std::string name = "wf-shared-" + new_uuid();
  {
    WF_ASSERT_OK_AND_ASSIGN(auto lease, opened.link.acquire());
    WF_ASSERT_OK(lease->run({"CLIENT", "SETNAME", name}));
  }
  // The last command the named connection ran, from the server's list; empty
  // when no connection carries the name.
  auto last_command = [&]() -> std::string {
    auto list = space.raw().cmd({"CLIENT", "LIST"}).text;
    std::string found;
    int carriers = 0;
    std::size_t at = 0;
    while (at < list.size()) {
      std::size_t end = list.find('\n', at);
      if (end == std::string::npos) end = list.size();
      const std::string line = list.substr(at, end - at);
      at = end + 1;
      if (line.find(" name=" + name + " ") == std::string::npos) continue;
      ++carriers;
      auto cmd = line.find(" cmd=");
      if (cmd != std::string::npos) found = line.substr(cmd + 5, line.find(' ', cmd + 5) - cmd - 5);
    }
    EXPECT_LE(carriers, 1);
    return found;
  };
  EXPECT_FALSE(last_command().empty()) << "the named connection is not on the server";

  auto store = workflow::workflow_store_of(opened, std::nullopt);
  WF_ASSERT_OK_AND_ASSIGN(auto run, store->get_run("absent"));
  EXPECT_FALSE(run.has_value());
  EXPECT_EQ(last_command(), "hgetall");
  WF_ASSERT_OK_AND_ASSIGN(auto setting, opened.storage->get_setting("absent"));
  EXPECT_FALSE(setting.has_value());
  EXPECT_EQ(last_command(), "hget");
}

}  // namespace
}  // namespace kestal::testing
