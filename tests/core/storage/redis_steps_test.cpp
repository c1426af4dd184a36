// The durable-step hash on Redis: the stored rows and bookkeeping fields, the
// reads of malformed rows, the limits at their edges, the sleep's move of the
// job with its expiry, and a sleep that meets a concurrent change of the job.
#include <gtest/gtest.h>

#include <limits>

#include "../../../core/src/storage/redis/pool.hpp"
#include "../../../core/src/storage/redis/step_rows.hpp"
#include "job_store_fixtures.hpp"
#include "kestal/common/clock.hpp"
#include "redis_attempts.hpp"

namespace kestal {
namespace {

using storage::redis::Keys;
using testing::request;

// Seven days in milliseconds: 7 * 86400000 = 604800000. The step hash is expected to outlive its
// last write, or a sleep's deadline, by this much.
constexpr std::int64_t kWeek = 604800000;
constexpr std::int64_t kEndOfTime = std::numeric_limits<std::int64_t>::max();

// Writes go through the Storage seam and are then checked with raw Redis commands, so the tests
// pin the stored layout as well as the answers. The helpers share attempt_: running() sets it,
// run() and sleep() send it. Call running() first, and finish with one job before making the next,
// since a second call replaces the attempt.
class RedisStepsTest : public testing::JobStoreTest {
 protected:
  Keys keys() { return Keys(redis_space()->prefix()); }
  testing::RawRedis& raw() { return redis_space()->raw(); }
  std::string steps_key(const Job& j) { return testing::redis_steps_key(*redis_space(), j.id); }

  // A stored job made Running under a claim of w1 with epoch 77.
  Job running(NewJob r = request("q")) {
    // EXPECT and an empty Job stand in for ASSERT, which can only be used in a function returning
    // void.
    auto j = storage().insert_job(r);
    EXPECT_TRUE(j) << j.error().message();
    Job job = j ? *j : Job{};
    // The 2 is the retry count of the attempt. The claim check compares it along with owner and
    // epoch, so a write under another count is refused.
    attempt_ = testing::redis_run(*redis_space(), job, 2, "w1", 77);
    return job;
  }
  // The value inside the Result tells a new row (false) from a replay of a stored one (true).
  // Tests that compare with false therefore check both success and a first write.
  Result<bool> run(const Job& j, std::uint32_t pos, std::string key, std::optional<Bytes> result,
                   const StepLimits& limits = {}, std::optional<std::string> ns = std::nullopt) {
    return storage().record_step(StepWrite{j.id, std::move(key), std::move(result), pos, StepKind::Run}, attempt_,
                                 limits, ns);
  }
  // The wake time travels beside the StepWrite, whose result stays absent for a sleep.
  Result<SleepCommit> sleep(const Job& j, std::uint32_t pos, std::string key, std::int64_t wake_at,
                            std::optional<std::string> ns = std::nullopt) {
    return storage().record_sleep_step(StepWrite{j.id, std::move(key), std::nullopt, pos, StepKind::Sleep}, attempt_,
                                       wake_at, StepLimits{}, ns);
  }
  // Reads the job document straight from its key, so a test sees what is stored and not what the
  // store makes of it.
  Job doc(const Job& j) {
    auto text = raw().get(keys().job(j.id));
    EXPECT_TRUE(text);
    return text ? Job::deserialize(*text).value() : Job{};
  }
  // PEXPIRETIME answers in absolute Unix milliseconds, which compare directly with now_ms(). A key
  // without an expiry gives -1 and a missing key -2, so a lower bound near the present also
  // catches those.
  std::int64_t expiry(const Job& j) { return raw().integer({"PEXPIRETIME", steps_key(j)}); }

  Attempt attempt_;
};

TEST_P(RedisStepsTest, RowsAndBookkeepingFieldsAsStored) {
  Job j = running(request("q", "tenant"));
  // The two clock readings bracket the writes. Row times and the expiry are checked against this
  // range because their exact values cannot be known.
  const std::int64_t before = now_ms();
  ASSERT_EQ(run(j, 0, "a", Bytes{1, 2}), false);
  ASSERT_EQ(run(j, 1, "b", std::nullopt), false);
  ASSERT_EQ(run(j, 2, "c", Bytes{}), false);
  const std::int64_t after = now_ms();
  // Results are stored as base64: the bytes 1, 2 become "AQI=". An absent result is null and an
  // empty one is "", so the two stay distinct when read back.
  const std::vector<std::pair<std::string, std::string>> docs = {
      {"0", R"({"step_key":"a","kind":"run","result":"AQI=","wake_at":null})"},
      {"1", R"({"step_key":"b","kind":"run","result":null,"wake_at":null})"},
      {"2", R"({"step_key":"c","kind":"run","result":"","wake_at":null})"},
  };
  for (const auto& [field, json] : docs) {
    SCOPED_TRACE(field);
    auto r = raw().cmd({"HGET", steps_key(j), field});
    // A row is the write time in milliseconds, a line feed, then the JSON document. The split is
    // at the first line feed.
    const auto nl = r.text.find('\n');
    ASSERT_NE(nl, std::string::npos) << r.text;
    const std::int64_t written = std::stoll(r.text.substr(0, nl));
    EXPECT_GE(written, before);
    EXPECT_LE(written, after);
    EXPECT_EQ(r.text.substr(nl + 1), json);
  }
  // "k:" plus the step key leads back to the position, which is how a key used twice can be found.
  EXPECT_EQ(raw().cmd({"HGET", steps_key(j), "k:b"}).text, "1");
  // Counts the result bytes before encoding: 2 + 0 + 0 = 2, not the four characters of "AQI=".
  EXPECT_EQ(raw().cmd({"HGET", steps_key(j), "__total"}).text, "2");
  EXPECT_EQ(raw().cmd({"HGET", steps_key(j), "__ns"}).text, "tenant");
  // A hash holding only run steps has no wake time.
  EXPECT_TRUE(raw().cmd({"HGET", steps_key(j), "__wake"}).nil());
  EXPECT_GE(expiry(j), before + kWeek);
  EXPECT_LE(expiry(j), after + kWeek);

  auto loaded = storage().load_steps(j.id, std::nullopt);
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_EQ(loaded->size(), 3u);
  EXPECT_EQ((*loaded)[0].result, Bytes({1, 2}));
  EXPECT_EQ((*loaded)[1].result, std::nullopt);
  EXPECT_EQ((*loaded)[2].result, Bytes{});
  EXPECT_EQ((*loaded)[2].job_id, j.id);
  // The job's own namespace sees the rows, as does a caller with none. Another namespace gets an
  // empty list, not an error.
  EXPECT_EQ(storage().load_steps(j.id, std::string("tenant")).value().size(), 3u);
  EXPECT_TRUE(storage().load_steps(j.id, std::string("other")).value().empty());
}

TEST_P(RedisStepsTest, ReplayIsByteIdenticalOnly) {
  Job j = running();
  ASSERT_EQ(run(j, 0, "a", Bytes{1}), false);
  ASSERT_EQ(run(j, 1, "b", std::nullopt), false);
  // A snapshot of every field, row times and __total included. A replay that rewrote its row or
  // counted its bytes again would change it.
  const auto fields = raw().strings({"HGETALL", steps_key(j)});
  EXPECT_EQ(run(j, 0, "a", Bytes{1}), true);
  EXPECT_EQ(run(j, 1, "b", std::nullopt), true);
  EXPECT_EQ(raw().strings({"HGETALL", steps_key(j)}), fields) << "a replay writes no field";
  // Unlike the SQL backends, an empty result does not replay an absent one:
  // the stored document must be the same bytes.
  auto empty = run(j, 1, "b", Bytes{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().divergence_info()->expected, "the stored result of 'b'");
}

TEST_P(RedisStepsTest, NamespaceOfTheHash) {
  Job plain = running();
  // The job has no namespace, so a caller naming one sees no steps, while a caller without one
  // sees them.
  ASSERT_EQ(run(plain, 0, "a", Bytes{1}), false);
  EXPECT_EQ(raw().cmd({"HGET", steps_key(plain), "__ns"}).text, "");
  EXPECT_TRUE(storage().load_steps(plain.id, std::string("n")).value().empty());
  EXPECT_EQ(storage().load_steps(plain.id, std::nullopt).value().size(), 1u);
  EXPECT_TRUE(storage().load_steps("no-such-job", std::nullopt).value().empty());

  // The namespace of the hash is the job's at the first write, whatever the
  // caller passed; a caller of another namespace is refused by the fence.
  Job mine = running(request("q", "n"));
  auto other = run(mine, 0, "a", Bytes{1}, {}, std::string("m"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind(), CoreError::Kind::ClaimLost);
  // False here also shows that the refused call before it stored nothing: had it left a row at
  // position 0, this identical write would have come back as a replay.
  ASSERT_EQ(run(mine, 0, "a", Bytes{1}, {}, std::string("n")), false);
  EXPECT_EQ(raw().cmd({"HGET", steps_key(mine), "__ns"}).text, "n");
}

TEST_P(RedisStepsTest, NamespaceWithQuotesAndEscapes) {
  // Both the quote and the backslash are escaped in the job's JSON, so the namespace matches only
  // if it is decoded before it is compared or stored.
  const std::string ns = R"(a"b\c)";
  NewJob r = request("q", ns);
  // The metadata repeats names of the job's own fields. A search of the document's text could pick
  // up "x" as the namespace; the last call passes "x" and must be refused.
  r.metadata = R"({"retry_count":2,"status":"Running","namespace":"x"})";
  Job j = running(r);
  ASSERT_EQ(run(j, 0, "a", Bytes{1}, {}, ns), false);
  EXPECT_EQ(raw().cmd({"HGET", steps_key(j), "__ns"}).text, ns);
  EXPECT_EQ(storage().load_steps(j.id, ns).value().size(), 1u);
  auto other = run(j, 1, "b", Bytes{1}, {}, std::string("x"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind(), CoreError::Kind::ClaimLost);
}

TEST_P(RedisStepsTest, MalformedRowsAreReported) {
  Job j = running();
  struct Case {
    const char* name;
    const char* field;
    const char* row;
    CoreError::Kind kind;
    std::string message;
  };
  // An empty message means only the kind is checked. The case at "+4" fails on its document, "{}",
  // which has no step fields; that the document is read at all shows that a signed field counts as
  // a position.
  const std::vector<Case> cases = {
      {"no line feed", "0", "123", CoreError::Kind::Serialization,
       "serialization error: malformed step row for job " + j.id + " at 0"},
      {"time not a number", "0", "12x\n{}", CoreError::Kind::Serialization,
       "serialization error: malformed step timestamp for job " + j.id + " at 0"},
      {"signed position", "+4", "1\n{}", CoreError::Kind::Json, ""},
      {"document not JSON", "-2", "1\nnot json", CoreError::Kind::Json, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty hash, so a bad row from the case before cannot cause the
    // error.
    raw().cmd({"DEL", steps_key(j)});
    // The "k:" and "__" fields hold junk on purpose: load_steps must skip them, and the error has
    // to come from the row alone.
    raw().cmd({"HSET", steps_key(j), c.field, c.row, "k:x", "junk", "__wake", "junk"});
    auto got = storage().load_steps(j.id, std::nullopt);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), c.kind) << got.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(got.error().message(), c.message);
    }
  }
  raw().cmd({"DEL", steps_key(j)});
  const std::string doc = R"({"step_key":"s","kind":"sleep","result":null,"wake_at":9})";
  // "+1" and "-1" are read as the positions 1 and -1, while "k:s" and "1x" are skipped. The result
  // is in numeric order, so -1 comes first although it was written second.
  raw().cmd({"HSET", steps_key(j), "+1", "5\n" + doc, "-1", "6\n" + doc, "k:s", "1", "1x", "junk"});
  auto got = storage().load_steps(j.id, std::nullopt);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0], (StoredStep{-1, "s", StepKind::Sleep, std::nullopt, 9, 6, j.id}));
  EXPECT_EQ((*got)[1], (StoredStep{1, "s", StepKind::Sleep, std::nullopt, 9, 5, j.id}));
}

TEST_P(RedisStepsTest, LimitsAtTheirCaps) {
  Job j = running();
  // Every limit asks for more than the built-in caps of 100000 steps and 67108864 bytes, so the
  // refusals below can only come from the caps.
  StepLimits huge;
  huge.step_count = 1u << 30;
  huge.total_bytes = 1ull << 40;
  huge.step_bytes = 1ull << 40;
  // One planted row stands in for 99999 real ones: with position 99998 filled, 99999 is the next
  // unused position. As positions start at 0 it is step 100000, exactly the cap; position 100000
  // would be step 100001.
  raw().cmd({"HSET", steps_key(j), "99998", "1\n{}"});
  ASSERT_EQ(run(j, 99999, "last", Bytes{}, huge), false) << "the 100000th step fits";
  auto over = run(j, 100000, "over", Bytes{}, huge);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "step 'over' exceeds the step count limit: 100001 > 100000");

  Job k = running();
  // The planted total is 63 * 1048576 + 1 = 66060289. Another 1048576 bytes make 67108865, one
  // over the cap of 64 * 1048576; one byte less lands exactly on it and is accepted.
  raw().cmd({"HSET", steps_key(k), "__total", std::to_string(63 * 1048576 + 1)});
  auto big = run(k, 0, "big", Bytes(1048576, 1), huge);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "step 'big' exceeds the total bytes limit: 67108865 > 67108864");
  auto fits = run(k, 0, "big", Bytes(1048575, 1), huge);
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ(raw().cmd({"HGET", steps_key(k), "__total"}).text, "67108864");

  // Only position 0 is filled, so 5 leaves a gap. The empty result adds no bytes, which keeps the
  // total, now at its cap, from being the reason.
  auto gap = run(k, 5, "gap", Bytes{}, huge);
  ASSERT_FALSE(gap);
  EXPECT_EQ(gap.error().message(), "step divergence on job " + k.id +
                                       " at position 5: expected the next unused position, found position 5");
}

TEST_P(RedisStepsTest, SleepParksTheJobInEveryIndex) {
  NewJob r = request("q");
  // The debounce key, the topic and subscription in the notes, and the priority give the job a
  // place or a score in each index that the sleep has to update.
  r.debounce_key = "d";
  r.notes = R"({"topic":"t","subscription":"s"})";
  r.priority = 7;
  Job j = running(r);
  const std::string backlog_running = keys().subscription_backlog("running", "t", "s");
  const std::string backlog_pending = keys().subscription_backlog("pending", "t", "s");
  // Puts the indexes by hand into the state of a running job: out of the pending backlog and the
  // debounce set, into the running backlog. The entries found after the sleep can then only have
  // been written by it.
  raw().cmd({"ZREM", backlog_pending, j.id});
  raw().cmd({"ZREM", keys().debounce(std::nullopt, "d"), j.id});
  raw().cmd({"SADD", backlog_running, j.id});
  // Longer than the one-week retention, so an expiry counted from the write would fall three days
  // before the deadline.
  const std::int64_t wake = now_ms() + 10 * 86400000LL;  // ten days ahead

  auto got = sleep(j, 0, "nap", wake);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(got->already_held);
  EXPECT_EQ(got->deadline, wake);
  Job parked = doc(j);
  EXPECT_EQ(parked.status, JobStatus::Pending);
  EXPECT_EQ(parked.scheduled_at, wake);
  EXPECT_EQ(parked.started_at, std::nullopt);
  // Sleeping is not a retry: the count stays as it was when the attempt began.
  EXPECT_EQ(parked.retry_count, 2);
  EXPECT_EQ(raw().integer({"SISMEMBER", keys().status_set(JobStatus::Running), j.id}), 0);
  // The job must change status sets in the same move as its document, or it would be listed as
  // running and pending at once, or not at all.
  EXPECT_EQ(raw().integer({"SISMEMBER", keys().status_set(JobStatus::Pending), j.id}), 1);
  // The queue score combines wake time and priority, so the 7 must survive the parking as well.
  EXPECT_EQ(raw().score(keys().queue_pending("q"), j.id),
            static_cast<double>(storage::redis::queue_score(wake, 7)));
  // The claim and its entry in the time index go together; the parked job has no owner until it is
  // claimed again.
  EXPECT_FALSE(testing::redis_claim(*redis_space(), j.id));
  EXPECT_FALSE(raw().score(keys().key({"exec_claims", "by_time"}), j.id));
  // Debounce and backlog entries are scored by the job's creation time, not by the new wake time,
  // so the sleep restores the job's old place in them.
  EXPECT_EQ(raw().score(keys().debounce(std::nullopt, "d"), j.id), static_cast<double>(j.created_at));
  EXPECT_EQ(raw().score(backlog_pending, j.id), static_cast<double>(j.created_at));
  EXPECT_EQ(raw().integer({"SISMEMBER", backlog_running, j.id}), 0);
  EXPECT_EQ(raw().cmd({"HGET", steps_key(j), "__wake"}).text, std::to_string(wake));
  EXPECT_EQ(expiry(j), wake + kWeek) << "kept a week past the deadline, not past the write";

  // The next attempt replays the sleep: the stored deadline wins.
  attempt_ = testing::redis_run(*redis_space(), j, 2, "w3", 5);
  // Asks for a deadline 99 ms later than the stored one. Both the answer and the job's schedule
  // keep the first deadline, and the job is parked again without a second row.
  auto again = sleep(j, 0, "nap", wake + 99);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->already_held);
  EXPECT_EQ(again->deadline, wake);
  EXPECT_EQ(doc(j).scheduled_at, wake);
  EXPECT_EQ(doc(j).status, JobStatus::Pending);
  EXPECT_EQ(testing::redis_step_rows(*redis_space(), j.id), 1);
}

TEST_P(RedisStepsTest, RefusedSleepLeavesTheJobRunning) {
  Job j = running(request("q", "n"));
  // A run step at position 0 with key "a" gives the cases something to collide with; the next free
  // position is 1.
  ASSERT_EQ(run(j, 0, "a", Bytes{1}), false);
  StepLimits one;
  one.step_count = 1;
  struct Case {
    const char* name;
    std::uint32_t pos;
    std::string key;
    StepLimits limits;
    std::optional<std::string> ns;
    std::string message;
  };
  // In a divergence, "expected" names what is stored and "found" what the call brought. The step
  // count case sleeps at position 1, the second step, hence 2 > 1. For a foreign namespace the
  // sleep reports a missing job, where record_step reports a lost claim.
  const std::vector<Case> cases = {
      {"gap", 2, "nap", {}, std::nullopt,
       "step divergence on job " + j.id + " at position 2: expected the next unused position, found position 2"},
      {"key taken", 1, "a", {}, std::nullopt,
       "step divergence on job " + j.id + " at position 1: expected an unused step key, found 'a', already "
       "committed at position 0"},
      {"over the step count", 1, "nap", one, std::nullopt, "step 'nap' exceeds the step count limit: 2 > 1"},
      {"a run step stored there", 0, "a", {}, std::nullopt,
       "step divergence on job " + j.id + " at position 0: expected a run step 'a', found a sleep step 'a'"},
      {"another namespace", 1, "nap", {}, std::string("m"), "job not found: " + j.id},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = storage().record_sleep_step(StepWrite{j.id, c.key, std::nullopt, c.pos, StepKind::Sleep}, attempt_,
                                           5000, c.limits, c.ns);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.message);
    // Nothing may be half done: the job still runs, the claim stands and the hash keeps its one
    // row. The following cases rely on this, since they reuse the same job and attempt.
    EXPECT_EQ(doc(j).status, JobStatus::Running);
    EXPECT_TRUE(testing::redis_claim(*redis_space(), j.id));
    EXPECT_EQ(testing::redis_step_rows(*redis_space(), j.id), 1);
  }
  // The same attempt can still sleep at position 1, so the refusals used up neither the position
  // nor the key.
  auto in_ns = sleep(j, 1, "nap", 5000, std::string("n"));
  ASSERT_TRUE(in_ns) << in_ns.error().message();
  EXPECT_EQ(doc(j).status, JobStatus::Pending);
}

TEST_P(RedisStepsTest, SleepAtTheEndOfTimeSaturates) {
  Job j = running();
  // Adding a week to this deadline would overflow a signed 64-bit integer, so the expiry has to
  // stop at a limit instead of wrapping round to the past.
  auto got = sleep(j, 0, "forever", kEndOfTime);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(doc(j).scheduled_at, kEndOfTime);
  // Scores are doubles, which cannot hold 2^63 - 1 exactly; the expected value is rounded to 2^63
  // by the same cast.
  EXPECT_EQ(raw().score(keys().queue_pending("q"), j.id), static_cast<double>(kEndOfTime));
  EXPECT_GT(expiry(j), now_ms() + kWeek) << "the hash does not expire early, nor fail to expire";
}

TEST_P(RedisStepsTest, SleepKeepsAConcurrentChangeOfTheJob) {
  Job j = running();
  // try_sleep is called below the Storage seam and so needs a connection of its own. The pool is
  // declared before the connection and therefore outlives it.
  auto c = [&] {
    auto u = storage::redis::parse_redis_url(redis_space()->url());
    EXPECT_TRUE(u);
    return std::make_unique<storage::redis::ConnectionPool>(*u, storage::redis::RedisOptions{});
  }();
  auto conn = c->acquire();
  ASSERT_TRUE(conn) << conn.error().message();
  // Keeps the exact text of the document, which is what try_sleep is given to tell whether the job
  // has changed since it was read.
  const std::string as_read = *raw().get(keys().job(j.id));
  // Between the read and the script, a cancellation is asked and progress
  // reported.
  testing::redis_update_job(*redis_space(), j.id, [](Job& d) {
    d.cancel_requested = true;
    d.progress = 40;
  });
  const StepWrite nap{j.id, "nap", std::nullopt, 0, StepKind::Sleep};
  auto stale = storage::redis::try_sleep(**conn, keys(), nap, attempt_, false, 5000, as_read, StepLimits{},
                                         std::nullopt);
  // A stale read is a successful call with the value false, not an error, so a caller can tell it
  // from a failure and try again.
  ASSERT_TRUE(stale) << stale.error().message();
  EXPECT_FALSE(*stale) << "built from a stale read: the caller must read again";
  EXPECT_EQ(doc(j).status, JobStatus::Running);
  EXPECT_TRUE(doc(j).cancel_requested);
  // The changed document must be noticed before anything is written; a row left here would turn
  // the next sleep into a replay.
  EXPECT_EQ(testing::redis_step_rows(*redis_space(), j.id), 0);

  // Through the store, which reads again: parked with the change kept.
  auto got = sleep(j, 0, "nap", 5000);
  ASSERT_TRUE(got) << got.error().message();
  Job parked = doc(j);
  EXPECT_EQ(parked.status, JobStatus::Pending);
  EXPECT_TRUE(parked.cancel_requested);
  EXPECT_EQ(parked.progress, 40);
}

TEST_P(RedisStepsTest, ClaimCheckOnEveryWrite) {
  Job j = running();
  struct Case {
    const char* name;
    Attempt attempt;
    std::optional<std::string> ns;
    bool holds;
  };
  // The job is held by w1 at retry 2 with epoch 77. The refused cases each differ from that in one
  // part; an attempt that carries no epoch is let through on owner and retry count alone.
  const std::vector<Case> cases = {
      {"other owner", Attempt{"w2", 2, 77}, std::nullopt, false},
      {"other epoch", Attempt{"w1", 2, 78}, std::nullopt, false},
      {"older attempt", Attempt{"w1", 1, 77}, std::nullopt, false},
      {"other namespace", Attempt{"w1", 2, 77}, std::string("n"), false},
      {"no epoch held", Attempt{"w1", 2, std::nullopt}, std::nullopt, true},
  };
  // Advances only after an accepted write. The four refused cases all try position 0 and leave it
  // free, the fifth fills it, and "x" and "y" follow at 1 and 2.
  std::uint32_t next = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = storage().record_step(StepWrite{j.id, c.name, Bytes{}, next, StepKind::Run}, c.attempt, StepLimits{},
                                   c.ns);
    if (c.holds) {
      ASSERT_TRUE(r) << r.error().message();
      ++next;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), CoreError::Kind::ClaimLost);
      EXPECT_EQ(r.error().message(), "execution claim lost for job " + j.id);
    }
  }
  // A claim written without an epoch accepts any epoch of its owner.
  testing::redis_set_claim(*redis_space(), j.id, "w1", std::nullopt);
  // The attempt brings epoch 5, not 77, and passes because the claim has none to compare with.
  ASSERT_TRUE(storage().record_step(StepWrite{j.id, "x", Bytes{}, next++, StepKind::Run}, Attempt{"w1", 2, 5},
                                    StepLimits{}, std::nullopt));
  // A claim that went missing comes back for the attempt, epoch included.
  testing::redis_drop_claim(*redis_space(), j.id);
  // Tests only that the call succeeded. The value inside is false, as for any new row.
  ASSERT_TRUE(run(j, next++, "y", Bytes{}));
  auto claim = testing::redis_claim(*redis_space(), j.id);
  ASSERT_TRUE(claim);
  // The claim starts with the owner and a colon and ends with a dot and the epoch. What lies
  // between is left unchecked.
  EXPECT_EQ(claim->substr(0, 3), "w1:");
  EXPECT_EQ(claim->substr(claim->size() - 3), ".77");
  // The restored claim must also return to the time index, not just to its own key.
  EXPECT_TRUE(raw().score(keys().key({"exec_claims", "by_time"}), j.id));
}

KESTAL_REDIS_BACKEND(RedisStepsTest);

// Needs no Redis: replies are handed straight to the function that turns them into errors,
// including ones the other tests do not provoke.
TEST(RedisStepScriptOutcome, EveryReplyHasItsError) {
  const StepWrite w{"j1", "key", Bytes{}, 3, StepKind::Run};
  StepLimits limits;
  limits.step_count = 10;
  // Far above the byte cap, so the message for "too_big" must show the cap of 67108864 and not
  // this number. The step count of 10 is below its cap and appears as given.
  limits.total_bytes = 1ull << 40;
  struct Case {
    std::vector<std::string> reply;
    CoreError::Kind kind;
    std::string message;
  };
  // The first word of a reply selects the error and the later ones fill in its details:
  // "key_taken" brings the position that holds the key, "diverged" the stored kind and key. An
  // unknown word is quoted in the message, and an empty reply must be handled without reading a
  // first word.
  const std::vector<Case> cases = {
      {{"claim_lost"}, CoreError::Kind::ClaimLost, "execution claim lost for job j1"},
      {{"gap", "3"}, CoreError::Kind::StepDivergence,
       "step divergence on job j1 at position 3: expected the next unused position, found position 3"},
      {{"diverged", "sleep", "nap"}, CoreError::Kind::StepDivergence,
       "step divergence on job j1 at position 3: expected a sleep step 'nap', found a run step 'key'"},
      {{"diverged_result", "run", "key"}, CoreError::Kind::StepDivergence,
       "step divergence on job j1 at position 3: expected the stored result of 'key', found a different result for "
       "the same step"},
      {{"key_taken", "1"}, CoreError::Kind::StepDivergence,
       "step divergence on job j1 at position 3: expected an unused step key, found 'key', already committed at "
       "position 1"},
      {{"too_many", "11"}, CoreError::Kind::StepLimitExceeded, "step 'key' exceeds the step count limit: 11 > 10"},
      {{"too_big", "67108870"}, CoreError::Kind::StepLimitExceeded,
       "step 'key' exceeds the total bytes limit: 67108870 > 67108864"},
      {{"what"}, CoreError::Kind::Other, "unexpected step reply for job j1: what"},
      {{}, CoreError::Kind::Other, "unexpected step reply for job j1: <empty>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const CoreError e = storage::redis::step_script_outcome(w, limits, c.reply);
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.message(), c.message);
  }
}

TEST(RedisStepRow, PositionsAndDocuments) {
  using storage::redis::step_position;
  // A position is a decimal number with at most one sign, up to 2147483647, the largest signed
  // 32-bit value.
  EXPECT_EQ(step_position("0"), 0);
  EXPECT_EQ(step_position("+12"), 12);
  EXPECT_EQ(step_position("-3"), -3);
  EXPECT_EQ(step_position("2147483647"), 2147483647);
  // Refusing these is what lets load_steps tell rows from bookkeeping fields such as "k:1" and
  // "__ns". Trailing characters, a second sign, a sign without digits and 2147483648, one too
  // large, are refused as well.
  for (const char* not_a_position : {"", "+", "-", "2147483648", "k:1", "__ns", "1 ", "+-1", "++1", "0x1"})
    EXPECT_EQ(step_position(not_a_position), std::nullopt) << not_a_position;
  // step_row builds only the JSON document; the write time and line feed that precede it in the
  // hash are not part of it.
  EXPECT_EQ(storage::redis::step_row(StepWrite{"j", "nap", std::nullopt, 0, StepKind::Sleep}, 42),
            R"({"step_key":"nap","kind":"sleep","result":null,"wake_at":42})");
}

}  // namespace
}  // namespace kestal
