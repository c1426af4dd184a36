// Dead-letter operations on Redis: the retried job's metadata, listings with
// namespaces and keyset pages, the purges at their bounds, and retries that
// race: two schedulers auto-retrying one queue make one job per entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "kestal/storage/history_store.hpp"
#include "redis_maint_fixtures.hpp"

namespace kestal::storage::redis {
namespace {

// Seeds dead-letter entries with put_entry, acts on them through store(), and checks the outcome
// both in the returned values and in the Redis keys read through raw(). An entry lives in two
// places that have to change together: its JSON under the dlq: key of its id, and its id in the
// sorted set dlq:all, scored by failure time. A retry turns an entry into a pending job and
// removes both, while the purges remove entries without making a job. Failure times, cutoffs and
// the retention clock are given as offsets from kT, so the bounds are exact to one unit and do not
// move with the real time.
constexpr std::int64_t kT = 1'700'000'000'000;

class RedisDeadLettersTest : public RedisMaintTest {
 protected:
  // Keeps the order of the listing, so comparing the result with a vector checks the sort order as
  // well as the membership.
  std::vector<std::string> ids(const std::vector<DeadJobEntry>& v) {
    std::vector<std::string> out;
    for (const auto& e : v) out.push_back(e.id);
    return out;
  }
};

// The new job's metadata starts from the entry's job_metadata, not from its metadata: in the first
// case "x" survives and "codel" does not. The retry count goes up by one (2 becomes 3). The origin
// comes from the job's metadata in the first case, from origin_job_id in the third, and falls back
// to the original job's id when neither has one.
TEST_F(RedisDeadLettersTest, RetryBuildsTheJobAndItsMetadata) {
  struct Case {
    const char* what;
    std::int32_t dlq_retry_count;
    std::optional<std::string> origin;
    std::optional<std::string> metadata;
    std::optional<std::string> job_metadata;
    // Compared as a whole string, so the key order and the spacing of the written JSON matter too.
    std::string want;
  };
  const Case cases[] = {
      {"origin kept from the job's metadata", 2, std::nullopt, std::string(R"({"codel":true})"),
       std::string(R"({"x":1,"__origin_job_id":"a"})"), R"({"__dlq_retry_count":3,"__origin_job_id":"a","x":1})"},
      {"no metadata", 0, std::nullopt, std::nullopt, std::nullopt,
       R"({"__dlq_retry_count":1,"__origin_job_id":"job-e2"})"},
      {"metadata that is no object", 0, std::string("origin"), std::string("[1]"), std::nullopt,
       R"({"__dlq_retry_count":1,"__origin_job_id":"origin"})"},
  };
  // The numbering follows the table order, and the second case's expected origin "job-e2" depends
  // on it: inserting or moving cases changes that id.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DeadJobEntry e = entry("e" + std::to_string(++n), kT);
    e.dlq_retry_count = c.dlq_retry_count;
    e.origin_job_id = c.origin;
    e.metadata = c.metadata;
    e.job_metadata = c.job_metadata;
    e.priority = 7;
    e.result_ttl_ms = 60000;
    e.notes = R"({"topic":"orders","subscription":"mail"})";
    put_entry(e);
    // Puts the job in the subscription's dead backlog first, so the later check that it has left
    // the set has something to prove. The dead backlog is a plain set, whereas the pending one is
    // read by score.
    raw().cmd({"SADD", keys().subscription_backlog("dead", "orders", "mail"), e.original_job_id});
    auto id = store().retry_dead(e.id, std::nullopt);
    ASSERT_TRUE(id) << id.error().message();
    auto job = store().get_job(*id, std::nullopt);
    ASSERT_TRUE(job && *job);
    EXPECT_EQ((*job)->metadata, c.want);
    EXPECT_EQ((*job)->status, JobStatus::Pending);
    EXPECT_EQ((*job)->payload, e.payload);
    EXPECT_EQ((*job)->priority, 7);
    EXPECT_EQ((*job)->result_ttl_ms, 60000);
    // The job starts with a fresh retry count; the number of dead-letter retries is carried in the
    // metadata instead.
    EXPECT_EQ((*job)->retry_count, 0);
    EXPECT_TRUE(raw().score(keys().queue_pending("q"), *id));
    EXPECT_TRUE(in_set(keys().status_set(JobStatus::Pending), *id));
    EXPECT_TRUE(raw().score(keys().subscription_backlog("pending", "orders", "mail"), *id));
    EXPECT_FALSE(raw().get(key("dlq:" + e.id)));
    EXPECT_FALSE(raw().score(key("dlq:all"), e.id));
    EXPECT_FALSE(in_set(keys().subscription_backlog("dead", "orders", "mail"), e.original_job_id));
    // The entry is gone: a second retry finds nothing.
    auto again = store().retry_dead(e.id, std::nullopt);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), CoreError::Kind::JobNotFound);
  }
}

TEST_F(RedisDeadLettersTest, NamespaceHidesEntriesFromRetryDeleteAndListings) {
  put_entry(entry("a1", kT + 1, "t", "q", std::string("a")));
  put_entry(entry("none", kT + 2));
  put_entry(entry("a2", kT + 3, "t", "q", std::string("a")));
  put_entry(entry("b1", kT + 4, "u", "q", std::string("b")));

  // An entry of another namespace gives the same "job not found" as a missing one, so the caller
  // does not learn that it exists.
  auto other = store().retry_dead("b1", std::string("a"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "job not found: b1");
  // The fallback of true makes a failed call fail the check as well: it passes on a successful
  // answer of "nothing deleted", not on an error.
  EXPECT_FALSE(store().delete_dead("b1", std::string("a")).value_or(true));
  EXPECT_FALSE(store().delete_dead("unknown", std::nullopt).value_or(true));

  // Newest failure first, and no namespace means entries of all namespaces.
  EXPECT_EQ(ids(store().dead_letters(10, 0, std::nullopt).value()),
            (std::vector<std::string>{"b1", "a2", "none", "a1"}));
  EXPECT_EQ(ids(store().dead_letters(2, 1, std::nullopt).value()), (std::vector<std::string>{"a2", "none"}));
  // The offset counts visible entries only.
  EXPECT_EQ(ids(store().dead_letters(10, 1, std::string("a")).value()), (std::vector<std::string>{"a1"}));
  EXPECT_TRUE(store().dead_letters(0, 0, std::string("a")).value().empty());
  EXPECT_TRUE(store().dead_letters(-1, -1, std::nullopt).value().empty());
  EXPECT_EQ(ids(store().dead_letters_by_task("t", 10, 0, std::nullopt).value()),
            (std::vector<std::string>{"a2", "none", "a1"}));
  EXPECT_EQ(ids(store().dead_letters_by_task("t", 10, 0, std::string("a")).value()),
            (std::vector<std::string>{"a2", "a1"}));
  // Listings leave the payload out.
  const auto listed = store().dead_letters(10, 0, std::nullopt);
  ASSERT_TRUE(listed) << listed.error().message();
  for (const auto& e : *listed) EXPECT_TRUE(e.payload.empty());

  // Keyset pages of one in a namespace walk past the other namespaces.
  std::vector<std::string> walked;
  std::optional<KeysetCursor> cursor;
  // Two pages hold a2 and a1 and the third is empty, which ends the walk. The bound of five stops
  // the test from hanging if the cursor ever fails to advance.
  for (int i = 0; i < 5; ++i) {
    auto page = store().dead_letters_after(1, cursor, std::string("a"));
    ASSERT_TRUE(page) << page.error().message();
    if (page->empty()) break;
    walked.push_back(page->back().id);
    cursor = KeysetCursor{page->back().failed_at, page->back().id};
  }
  EXPECT_EQ(walked, (std::vector<std::string>{"a2", "a1"}));

  EXPECT_TRUE(store().delete_dead("a1", std::string("a")).value_or(false));
  EXPECT_FALSE(raw().get(key("dlq:a1")));
}

TEST_F(RedisDeadLettersTest, PurgesAtTheirBounds) {
  // Age purge: entries failed at or before the cutoff, 500 per batch.
  for (int i = 0; i < 1000; ++i) put_entry(entry("old" + std::to_string(i), kT - 10 - i));
  put_entry(entry("at-cutoff", kT));
  put_entry(entry("after", kT + 1));
  auto first = store().purge_dead_batch(kT);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, 500u);
  auto rest = purge_dead(store(), kT);
  ASSERT_TRUE(rest) << rest.error().message();
  EXPECT_EQ(*rest, 501u);
  EXPECT_EQ(ids(store().dead_letters(10, 0, std::nullopt).value()), (std::vector<std::string>{"after"}));

  // One task's entries, in every namespace; an unreadable entry anywhere
  // fails the purge before anything is removed.
  put_entry(entry("t1", kT, "gone-task"));
  put_entry(entry("t2", kT, "gone-task", "q", std::string("ns")));
  // Written past the store to get a value that does not parse. The index needs the id too, so that
  // the purge comes across it.
  raw().cmd({"SET", key("dlq:bad"), "{not json"});
  raw().cmd({"ZADD", key("dlq:all"), std::to_string(kT), "bad"});
  auto refused = store().purge_dead_by_task("gone-task");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CoreError::Kind::Json);
  EXPECT_TRUE(raw().get(key("dlq:t1")));
  // Removes the value but leaves "bad" in dlq:all, so the purge that follows also shows that an
  // indexed id without a value is passed over and not counted.
  raw().cmd({"DEL", key("dlq:bad")});
  EXPECT_EQ(store().purge_dead_by_task("gone-task").value_or(0), 2u);
  EXPECT_FALSE(raw().get(key("dlq:t2")));
}

// An entry with its own lifetime is due once failed_at plus the lifetime is no later than now,
// window or not. One without a lifetime is due only under a window, and only if it failed strictly
// before the cutoff, unlike the age purge, which takes the cutoff itself.
TEST_F(RedisDeadLettersTest, RetentionByOwnLifetimeAndWindow) {
  const std::int64_t now = kT;
  struct Case {
    const char* id;
    std::int64_t failed_at;
    std::optional<std::int64_t> ttl;
    bool without_cutoff;  // removed with no window
    bool with_cutoff;     // removed with the window cutoff now - 100
  };
  // The lifetimes end at now for "ttl-zero", at now + 40 for "ttl-running" and at now for
  // "ttl-run-out", so the last moment counts as expired. For "ttl-overflow" the sum does not fit
  // in 64 bits; it must count as far in the future and not wrap round to a past time.
  const Case cases[] = {
      {"ttl-zero", now, 0, true, true},
      {"ttl-running", now - 10, 50, false, false},
      {"ttl-run-out", now - 100, 100, true, true},
      {"ttl-overflow", now - 100, INT64_MAX, false, false},
      {"no-ttl-old", now - 101, std::nullopt, false, true},
      {"no-ttl-at-cutoff", now - 100, std::nullopt, false, false},
  };
  auto load = [&] {
    for (const auto& c : cases) {
      DeadJobEntry e = entry(c.id, c.failed_at);
      e.result_ttl_ms = c.ttl;
      put_entry(e);
    }
  };
  for (const bool windowed : {false, true}) {
    SCOPED_TRACE(windowed ? "with a window" : "without a window");
    load();
    const std::optional<std::int64_t> cutoff = windowed ? std::optional<std::int64_t>(now - 100) : std::nullopt;
    // Comes to 2 without a window and 3 with one. The count, the dry run and the real purge must
    // all agree on it.
    std::uint64_t want = 0;
    for (const auto& c : cases) want += (windowed ? c.with_cutoff : c.without_cutoff) ? 1 : 0;
    EXPECT_EQ(store().count_dead_purgeable(cutoff, now).value_or(99), want);
    RetentionCutoffs cuts;
    cuts.dead_letter = cutoff;
    EXPECT_EQ(store().dry_run_retention(cuts, now).value().dead_letter, static_cast<std::int64_t>(want));
    auto purged = purge_dead_retention(store(), cutoff, now);
    ASSERT_TRUE(purged) << purged.error().message();
    EXPECT_EQ(*purged, want);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.id);
      EXPECT_EQ(raw().get(key(std::string("dlq:") + c.id)).has_value(), !(windowed ? c.with_cutoff : c.without_cutoff));
    }
    // Clears the index between passes. Values of surviving entries stay under their own keys, and
    // load() puts the same ids again.
    raw().cmd({"DEL", key("dlq:all")});
  }
}

// Selection runs oldest first and includes a failure time equal to the bound. Each entry between
// the two eligible ones breaks one condition: it was shed, its count of 2 has reached the maximum
// of 2, or its namespace or queue differs.
TEST_F(RedisDeadLettersTest, AutoRetrySelection) {
  struct Case {
    const char* id;
    bool shed;
    std::int32_t dlq_retry_count;
    std::optional<std::string> ns;
    std::string queue;
    std::int64_t failed_at;
  };
  const Case cases[] = {
      {"eligible-old", false, 0, std::nullopt, "q", kT - 20},
      {"shed", true, 0, std::nullopt, "q", kT - 19},
      {"maxed", false, 2, std::nullopt, "q", kT - 18},
      {"namespaced", false, 0, std::string("ns"), "q", kT - 17},
      {"other-queue", false, 0, std::nullopt, "r", kT - 16},
      {"eligible-new", false, 1, std::nullopt, "q", kT},
      {"too-new", false, 0, std::nullopt, "q", kT + 1},
  };
  for (const auto& c : cases) {
    DeadJobEntry e = entry(c.id, c.failed_at, "t", c.queue, c.ns);
    e.shed = c.shed;
    e.dlq_retry_count = c.dlq_retry_count;
    put_entry(e);
  }
  const std::vector<std::string> queues{"q"};
  // Here no namespace means entries without one, so "namespaced" is left out, whereas the listings
  // treat it as no filter.
  EXPECT_EQ(ids(store().dead_letters_for_auto_retry(kT, 2, std::nullopt, queues, 50).value()),
            (std::vector<std::string>{"eligible-old", "eligible-new"}));
  EXPECT_EQ(ids(store().dead_letters_for_auto_retry(kT, 2, std::nullopt, queues, 1).value()),
            (std::vector<std::string>{"eligible-old"}));
  EXPECT_EQ(ids(store().dead_letters_for_auto_retry(kT, 2, std::string("ns"), queues, 50).value()),
            (std::vector<std::string>{"namespaced"}));
  // An empty queue list selects nothing; it does not stand for all queues.
  EXPECT_TRUE(store().dead_letters_for_auto_retry(kT, 2, std::nullopt, {}, 50).value().empty());
}

TEST_F(RedisDeadLettersTest, TwoSchedulersAutoRetryingMakeOneJobPerEntry) {
  constexpr int kEntries = 200;
  for (int i = 0; i < kEntries; ++i) put_entry(entry("e" + std::to_string(i), kT - i));
  auto second = open_again();
  ASSERT_TRUE(second);
  std::atomic<int> made{0};
  std::atomic<int> errors{0};
  std::mutex mu;
  std::vector<std::string> new_ids;
  // Runs on both threads. Listing does not claim entries, so both may get the same ids, and
  // retry_dead decides who wins: the loser gets JobNotFound, which is expected here and not
  // counted as an error. A successful retry removes its entry, so the listing shrinks to empty and
  // ends the loop.
  auto scheduler = [&](RedisStorage& s) {
    const std::vector<std::string> queues{"q"};
    for (;;) {
      auto found = s.dead_letters_for_auto_retry(kT, 5, std::nullopt, queues, 50);
      if (!found) {
        ++errors;
        return;
      }
      if (found->empty()) return;
      for (const auto& e : *found) {
        auto id = s.retry_dead(e.id, std::nullopt);
        if (id) {
          ++made;
          // The counters are atomic, but the vector is shared by both threads and needs the lock.
          std::lock_guard lock(mu);
          new_ids.push_back(*id);
        } else if (id.error().kind() != CoreError::Kind::JobNotFound) {
          ++errors;
        }
      }
    }
  };
  std::thread a([&] { scheduler(store()); });
  std::thread b([&] { scheduler(*second); });
  a.join();
  b.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(made.load(), kEntries);
  // The checks cover different failures: this one catches one job id handed out twice, and the
  // size of the pending set catches a job written by a call that reported no success.
  EXPECT_EQ(std::set<std::string>(new_ids.begin(), new_ids.end()).size(), static_cast<std::size_t>(kEntries));
  EXPECT_EQ(raw().integer({"SCARD", keys().status_set(JobStatus::Pending)}), kEntries);
  EXPECT_EQ(raw().integer({"ZCARD", key("dlq:all")}), 0);
}

}  // namespace
}  // namespace kestal::storage::redis
