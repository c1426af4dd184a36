// Each Lua script of the Redis backend against the server, and the reload of
// a script the server has forgotten.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "../../../core/src/storage/redis/lua_scripts.hpp"
#include "../../../core/src/storage/redis/pool.hpp"
#include "../../../core/src/storage/redis/script.hpp"
#include "../../../core/src/storage/redis/script_replies.hpp"
#include "forked_child.hpp"
#include "kestal/storage/redis/keys.hpp"
#include "redis_fixtures.hpp"

namespace kestal::storage::redis {
namespace {

using testing::RedisKeySpace;

class RedisScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTAL_REQUIRE_REDIS(space_);
    auto u = parse_redis_url(space_.url());
    ASSERT_TRUE(u) << u.error().message();
    pool_ = std::make_unique<ConnectionPool>(*u, RedisOptions{});
    auto c = pool_->acquire();
    ASSERT_TRUE(c) << c.error().message();
    conn_.emplace(std::move(*c));
  }
  void TearDown() override {
    conn_.reset();
    pool_.reset();
  }
  Connection& conn() { return **conn_; }
  std::string key(std::string_view k) const { return space_.prefix() + std::string(k); }

  // The arguments of store_jobs for jobs of queue "q" and task "t" without
  // dependencies or backlog; each job is (id, unique key or ""). A call alone
  // by default; `marker` and `part` place it in a transaction (its receipt
  // lives a minute), `sets` and
  // `zsets` are the keys it checks before writing; a check call (`writes`
  // false) sends no documents. The last job depends on `dependency` when it
  // is given, which the script checks.
  std::vector<std::string> store_args(const std::vector<std::pair<std::string, std::string>>& jobs,
                                      const std::string& marker = "", const std::string& part = "first",
                                      const std::vector<std::string>& sets = {},
                                      const std::vector<std::string>& zsets = {}, bool writes = true,
                                      const std::string& mode = "plain", const std::string& dependency = "") {
    const Keys k(space_.prefix());
    std::vector<std::string> a = {k.status_set(JobStatus::Pending),
                                  k.key({"jobs", "all"}),
                                  k.job_prefix(),
                                  k.key({"jobs", "expiry"}),
                                  marker,
                                  part,
                                  writes ? "1" : "0",
                                  mode,
                                  k.archived("")};
    a.push_back(marker.empty() ? "" : "60000");
    for (const auto* list : {&sets, &zsets}) {
      a.push_back(std::to_string(list->size()));
      a.insert(a.end(), list->begin(), list->end());
    }
    a.push_back(std::to_string(jobs.size()));
    for (const auto& job : jobs) a.push_back(job.first);
    for (const auto& job : jobs) a.insert(a.end(), {score_text(queue_score(2000, 0)), job.first});
    for (const auto& job : jobs) a.insert(a.end(), {"-1000", job.first});
    for (const auto& [id, unique] : jobs) {
      Job j;
      j.id = id;
      j.queue = "q";
      j.task_name = "t";
      j.created_at = 1000;
      j.scheduled_at = 2000;
      j.unique_key = unique.empty() ? std::nullopt : std::optional<std::string>(unique);
      a.insert(a.end(), {k.job(id), writes ? j.to_json() : ""});
    }
    a.insert(a.end(), {"1", std::to_string(jobs.size()), k.queue_pending("q"), k.by_queue("q"), k.by_task("t")});
    std::vector<std::string> extras;
    std::size_t count = 0;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      const bool depends = i + 1 == jobs.size() && !dependency.empty();
      if (jobs[i].second.empty() && !depends) continue;
      ++count;
      extras.insert(extras.end(), {std::to_string(i + 1), "1000", "", "",
                                   jobs[i].second.empty() ? "" : k.unique(std::nullopt, jobs[i].second), "",
                                   depends ? "1" : "0", depends ? "1" : "0", depends ? "null" : ""});
      if (depends) extras.push_back(dependency);
    }
    a.push_back(std::to_string(count));
    a.insert(a.end(), extras.begin(), extras.end());
    return a;
  }

  RedisKeySpace space_;
  std::unique_ptr<ConnectionPool> pool_;
  std::optional<ConnectionPool::Lease> conn_;
};

// store_jobs as the backend sends it: after the job-writing prelude it uses.
std::string_view store_jobs_text() {
  static const std::string text =
      join_script({lua::key_types, lua::doc_fields, lua::unique_check, lua::store_job, lua::store_dependencies, lua::store_jobs});
  return text;
}

TEST_F(RedisScriptTest, DigestIsTheServersName) {
  EXPECT_EQ(sha1_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  std::vector<std::string> texts = {std::string(store_jobs_text()), std::string(lua::unique_release)};
  // Lua comments whose lengths end around the 64-byte blocks the digest is
  // made of, where its padding takes one block or two.
  for (std::size_t size : {3, 55, 56, 57, 63, 64, 65, 119, 120, 128})
    texts.push_back("--" + std::string(size - 2, 'x'));
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.size());
    const Script s(text);
    auto r = conn().run({"SCRIPT", "LOAD", text});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*text_of(**r), s.sha());
  }
}

// A script is first named by whichever thread first calls it, which may be
// while the process exits around the engine's threads: after OpenSSL's exit
// handler (set by any part of the program that used it first, Python's
// hashlib say) has torn OpenSSL's state down.
TEST(RedisScriptName, IsMadeAfterOpenSslHasBeenCleanedUp) {
  testing::ForkedChild child([] {
    // OpenSSL in use (a digest made, as hashlib makes them), then torn down
    // as its exit handler does.
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int size = 0;
    EVP_Digest("", 0, md.data(), &size, EVP_sha1(), nullptr);
    OPENSSL_cleanup();
    const std::string sha = sha1_hex("return 1");
    return sha == "e0e1f9fabfc9d4800c877a703b823ac0578ff8db" ? std::string() : "named " + sha;
  });
  const testing::ChildReport r = child.wait();
  EXPECT_TRUE(r.ok()) << r.describe();
}

TEST_F(RedisScriptTest, UniqueReleaseDeletesOnlyItsOwnPointer) {
  const Script s(lua::unique_release);
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    std::string job;
    std::int64_t answer;
    std::optional<std::string> left;
  };
  const std::vector<Case> cases = {
      {"own pointer", "j1", "j1", 1, std::nullopt},
      {"another job's pointer", "j2", "j1", 0, "j2"},
      {"no pointer", std::nullopt, "j1", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string k = key("jobs:unique:-:k");
    space_.raw().cmd({"DEL", k});
    if (c.stored) space_.raw().cmd({"SET", k, *c.stored});
    auto r = eval(conn(), s, {k}, {c.job});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*integer_of(**r), c.answer);
    EXPECT_EQ(space_.raw().get(k), c.left);
  }
}

TEST_F(RedisScriptTest, StoreJobsWritesTheDocumentAndItsIndexes) {
  const Script s(store_jobs_text());
  auto r = eval(conn(), s, {}, store_args({{"a", ""}, {"b", "u"}}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*integer_of(**r), 1);
  auto& raw = space_.raw();
  for (const char* id : {"a", "b"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(raw.get(key("job:") + id));
    EXPECT_EQ(raw.integer({"SISMEMBER", key("jobs:status:0"), id}), 1);
    EXPECT_EQ(raw.integer({"SISMEMBER", key("jobs:by_queue:q"), id}), 1);
    EXPECT_EQ(raw.integer({"SISMEMBER", key("jobs:by_task:t"), id}), 1);
    EXPECT_EQ(raw.score(key("jobs:all"), id), -1000.0);
    EXPECT_EQ(raw.score(key("queue:q:pending"), id), static_cast<double>(queue_score(2000, 0)));
  }
  EXPECT_EQ(raw.get(key("jobs:unique:-:u")), "b");
}

TEST_F(RedisScriptTest, StoreJobsRefusesAHeldOrRepeatedKeyBeforeWriting) {
  const Script s(store_jobs_text());
  auto& raw = space_.raw();
  // "held" names a Running job, "stale" a finished one, "gone" nothing.
  raw.cmd({"SET", key("job:holder"), R"({"status":"Running"})"});
  raw.cmd({"SET", key("job:finished"), R"({"status":"Complete"})"});
  raw.cmd({"SET", key("jobs:unique:-:held"), "holder"});
  raw.cmd({"SET", key("jobs:unique:-:stale"), "finished"});
  raw.cmd({"SET", key("jobs:unique:-:gone"), "nobody"});
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> jobs;
    std::int64_t refused_at;  // 0: stored
  };
  const std::vector<Case> cases = {
      {"held by a running job", {{"x1", ""}, {"x2", "held"}}, 2},
      {"twice in one call", {{"y1", "dup"}, {"y2", "dup"}}, 2},
      {"held by a finished job", {{"z1", "stale"}}, 0},
      {"held by a job that is gone", {{"w1", "gone"}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = eval(conn(), s, {}, store_args(c.jobs));
    ASSERT_TRUE(r) << r.error().message();
    const redisReply& reply = **r;
    if (c.refused_at == 0) {
      EXPECT_EQ(*integer_of(reply), 1);
      EXPECT_EQ(raw.get(key("jobs:unique:-:") + c.jobs.back().second), c.jobs.back().first);
    } else {
      ASSERT_EQ(reply.type, REDIS_REPLY_ARRAY);
      ASSERT_EQ(reply.elements, 2u);
      EXPECT_EQ(std::string(reply.element[0]->str, reply.element[0]->len), "key_taken");
      EXPECT_EQ(reply.element[1]->integer, c.refused_at);
      for (const auto& [id, unique] : c.jobs) EXPECT_FALSE(raw.get(key("job:") + id)) << id << " was written";
    }
  }
  EXPECT_EQ(raw.get(key("jobs:unique:-:held")), "holder");
}

TEST_F(RedisScriptTest, StoreJobsChecksItsKeysAndArgumentsBeforeWriting) {
  const Script s(store_jobs_text());
  auto& raw = space_.raw();
  const std::string odd = key("odd");
  raw.cmd({"SET", odd, "a string"});
  std::vector<std::string> bad_count = store_args({{"c1", ""}, {"c2", ""}});
  bad_count[11] = "3";  // says three jobs, holds two
  std::vector<std::string> bad_score = store_args({{"d1", ""}, {"d2", ""}});
  bad_score.back() = "x";  // the number of jobs that need more writes
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* answer;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"a set key holding a string", store_args({{"a1", ""}, {"a2", ""}}, "", "first", {odd}, {}), "wrong_type",
       {"a1", "a2"}},
      {"a sorted-set key holding a string", store_args({{"b1", ""}}, "", "first", {key("fine")}, {odd}), "wrong_type",
       {"b1"}},
      {"more jobs counted than given", bad_count, "bad_arguments", {"c1", "c2"}},
      {"a count that is no number", bad_score, "bad_arguments", {"d1", "d2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = eval(conn(), s, {}, c.args);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ((**r).type, REDIS_REPLY_ARRAY) << describe_reply(**r);
    EXPECT_EQ(std::string((**r).element[0]->str, (**r).element[0]->len), c.answer);
    for (const auto& id : c.ids) EXPECT_FALSE(raw.get(key("job:") + id)) << id << " was written";
    EXPECT_EQ(raw.integer({"EXISTS", key("jobs:status:0"), key("jobs:all"), key("queue:q:pending")}), 0);
  }
}

// Calls of a transaction, the first refusing: the others write nothing.
TEST_F(RedisScriptTest, LaterCallsOfATransactionWriteOnlyAfterTheFirstDid) {
  const Script s(store_jobs_text());
  auto& raw = space_.raw();
  const std::string odd = key("odd"), marker = key("batch:m");
  raw.cmd({"SET", odd, "a string"});
  for (const bool refused : {true, false}) {
    SCOPED_TRACE(refused ? "first call refused" : "first call stores");
    const std::vector<std::string> checked = refused ? std::vector<std::string>{odd} : std::vector<std::string>{};
    const std::string tag = refused ? "r" : "s";
    auto replies = eval_transaction(conn(), s, 3, [&](std::size_t i) {
      const std::string id = tag + std::to_string(i);
      return i == 0 ? store_args({{id, ""}}, marker, "first", checked)
                    : store_args({{id, ""}}, marker, i == 2 ? "last" : "next");
    });
    ASSERT_TRUE(replies) << replies.error().message();
    ASSERT_EQ(replies->size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      const redisReply& r = *(*replies)[i];
      const std::string id = tag + std::to_string(i);
      if (refused) {
        ASSERT_EQ(r.type, REDIS_REPLY_ARRAY) << describe_reply(r);
        EXPECT_EQ(std::string(r.element[0]->str, r.element[0]->len), i == 0 ? "wrong_type" : "skipped");
        EXPECT_FALSE(raw.get(key("job:") + id)) << id << " was written";
      } else {
        auto n = integer_of(r);
        ASSERT_TRUE(n) << n.error().message();
        EXPECT_EQ(*n, 1);
        EXPECT_TRUE(raw.get(key("job:") + id)) << id << " was not written";
      }
    }
    // A transaction that stored its batch leaves the marker as its receipt,
    // for a while; one that stored nothing leaves nothing.
    EXPECT_EQ(raw.get(marker), refused ? std::nullopt : std::optional<std::string>("stored"));
    const std::int64_t ttl = raw.integer({"PTTL", marker});
    if (refused) {
      EXPECT_EQ(ttl, -2);
    } else {
      EXPECT_GT(ttl, 0);
      EXPECT_LE(ttl, 60000);
    }
  }
}

// The calls of a batch that checks its jobs against the store (unique mode):
// check calls first, then write calls. A check call that finds a dependency
// that names no job, or a key of another type, stops every later call.
TEST_F(RedisScriptTest, WriteCallsOfATransactionWaitForTheVerdictOfEveryCheckCall) {
  const Script s(store_jobs_text());
  auto& raw = space_.raw();
  const std::string marker = key("batch:v");
  raw.cmd({"SADD", key("jobs:unique:-:odd"), "a set where a pointer goes"});
  struct Case {
    const char* name;
    std::string second_key;  // the unique key of the second call's job: its own unless "odd"
    std::string dependency;  // of the second call's job
    std::vector<std::string> answers;  // of the four calls: their tags, "1" for 1
    bool stored;
  };
  const std::vector<Case> cases = {
      {"every check passes", "", "", {"ok", "ok", "1", "1"}, true},
      {"a dependency that names no job in the second call", "", "d0",
       {"ok", "dependency_refused", "skipped", "skipped"}, false},
      {"a pointer of another type in the second call", "odd", "", {"ok", "wrong_type", "skipped", "skipped"},
       false},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string a = "a" + std::to_string(round), b = "b" + std::to_string(round++);
    // Each case's keys are its own; the pointer of another type is shared.
    const std::string second_key = c.second_key == "odd" ? c.second_key : "k" + b;
    const std::vector<std::vector<std::pair<std::string, std::string>>> chunks = {{{a, "k" + a}},
                                                                                  {{b, second_key}}};
    auto replies = eval_transaction(conn(), s, 4, [&](std::size_t i) {
      const bool writes = i >= 2;
      const std::string part = i == 0 ? "first" : i == 3 ? "last" : "next";
      return store_args(chunks[i % 2], marker, part, {}, {}, writes, "unique", i % 2 == 1 ? c.dependency : "");
    });
    ASSERT_TRUE(replies) << replies.error().message();
    ASSERT_EQ(replies->size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
      const redisReply& r = *(*replies)[i];
      const std::string got = r.type == REDIS_REPLY_INTEGER ? std::to_string(r.integer)
                              : r.type == REDIS_REPLY_ARRAY && r.elements > 0
                                  ? std::string(r.element[0]->str, r.element[0]->len)
                                  : describe_reply(r);
      EXPECT_EQ(got, c.answers[i]) << "call " << i << ": " << describe_reply(r);
    }
    EXPECT_EQ(raw.get(key("job:") + a).has_value(), c.stored);
    EXPECT_EQ(raw.get(key("job:") + b).has_value(), c.stored);
    EXPECT_EQ(raw.integer({"SISMEMBER", key("jobs:status:0"), a}), c.stored ? 1 : 0);
    EXPECT_EQ(raw.get(marker), c.stored ? std::optional<std::string>("stored") : std::nullopt)
        << "the marker outlived a transaction that stored nothing, or stored its batch without a receipt";
  }
}

// What reaches the server while a transaction is being sent: a flush of the
// script cache makes EXEC refuse every call, and the transaction is sent again
// whole; a cut connection leaves nothing stored.
TEST_F(RedisScriptTest, ATransactionIsStoredWholeOrNotAtAll) {
  // A write to the cut connection fails with EPIPE rather than ending the
  // process, as in the Python interpreter, which ignores SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  const Script s(store_jobs_text());
  auto& raw = space_.raw();
  auto id = conn().run({"CLIENT", "ID"});
  ASSERT_TRUE(id) << id.error().message();
  const std::string conn_id = std::to_string(*integer_of(**id));
  struct Case {
    const char* name;
    std::vector<std::string> meanwhile;  // sent from another connection while call 1 is built
    bool stored;
  };
  const std::vector<Case> cases = {
      {"script cache flushed", {"SCRIPT", "FLUSH"}, true},
      {"connection cut", {"CLIENT", "KILL", "ID", conn_id}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = c.stored ? "f" : "k";
    constexpr std::size_t kCalls = 4;
    auto replies = eval_transaction(conn(), s, kCalls, [&](std::size_t i) {
      if (i == 1) {
        // The server has read the load and the first call once it shows the
        // connection inside MULTI with one call queued.
        bool queued = false;
        for (int poll = 0; poll < 5000 && !queued; ++poll) {
          queued = raw.cmd({"CLIENT", "LIST", "ID", conn_id}).text.find(" multi=1 ") != std::string::npos;
          if (!queued) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(queued) << "the server never showed the first call queued";
        EXPECT_FALSE(raw.cmd(c.meanwhile).error());
      }
      const std::string part = i == 0 ? "first" : i + 1 == kCalls ? "last" : "next";
      return store_args({{tag + std::to_string(i), ""}}, key("batch:") + tag, part);
    });
    std::int64_t written = 0;
    for (std::size_t i = 0; i < kCalls; ++i) written += raw.get(key("job:") + tag + std::to_string(i)) ? 1 : 0;
    if (c.stored) {
      ASSERT_TRUE(replies) << replies.error().message();
      for (const auto& r : *replies) {
        auto n = integer_of(*r);
        ASSERT_TRUE(n) << n.error().message();
        EXPECT_EQ(*n, 1);
      }
      EXPECT_EQ(written, static_cast<std::int64_t>(kCalls));
    } else {
      EXPECT_FALSE(replies) << "a transaction on a cut connection reported success";
      EXPECT_EQ(written, 0);
    }
  }
}

TEST_F(RedisScriptTest, ScriptIsReloadedAfterTheServerForgetsIt) {
  // SCRIPT FLUSH empties the whole server's cache; every call of this
  // backend reloads on NOSCRIPT, so tests running at once are unaffected.
  const Script s(lua::unique_release);
  const std::string k = key("jobs:unique:-:k");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    space_.raw().cmd({"SET", k, "j"});
    ASSERT_EQ(space_.raw().cmd({"SCRIPT", "FLUSH"}).text, "OK");
    auto r = eval(conn(), s, {k}, {"j"});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*integer_of(**r), 1);
    EXPECT_FALSE(space_.raw().get(k));
  }
  // The same for calls streamed in one pipeline: both are refused, then sent
  // again once after one load.
  ASSERT_EQ(space_.raw().cmd({"SCRIPT", "FLUSH"}).text, "OK");
  const Script u(store_jobs_text());
  auto replies = eval_streamed(conn(), u, 2, [&](std::size_t i) {
    return store_args({{i == 0 ? "s1" : "s2", i == 0 ? "k1" : "k2"}});
  });
  ASSERT_TRUE(replies) << replies.error().message();
  ASSERT_EQ(replies->size(), 2u);
  for (const auto& r : *replies) EXPECT_EQ(*integer_of(*r), 1);
  EXPECT_EQ(space_.raw().get(key("jobs:unique:-:k1")), "s1");
  EXPECT_EQ(space_.raw().get(key("jobs:unique:-:k2")), "s2");
}

}  // namespace
}  // namespace kestal::storage::redis
