// Publish and subscribe through the Storage seam on every backend (Redis
// included): the order of the message log, cursors, leases and the sweep of
// ephemeral subscriptions.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kestal/common/clock.hpp"
#include "kestal/storage/sql_common/topics_log.hpp"
#include "operational_fixtures.hpp"

namespace kestal {
namespace {

using testing::OperationalTest;

// Runs publish and subscribe through the storage handle on each backend, next to one plain test of
// the id arithmetic. A test registers a subscription, appends messages and consumes them in one of
// two ways: by cursor (read a page, confirm its last id) or by lease (lease, then ack or nack each
// message). The purge follows the cursors, so a cursor must not pass an unread message. The race
// tests open further handles on the same storage and check that nothing is lost, stored twice or
// handed out twice.
SubEntry log_sub(std::string topic, std::string name, std::int64_t created_at = 0) {
  SubEntry s;
  s.topic = std::move(topic);
  s.subscription_name = std::move(name);
  s.task_name = "task";
  s.queue = "default";
  s.active = true;
  s.durable = true;
  s.created_at = created_at;
  s.mode = "log";
  return s;
}

// Wraps the storage calls so that a failure is reported where it happens and a test can work with
// plain ids.
class TopicStoreTest : public OperationalTest {
 protected:
  // Has to return void because ASSERT_TRUE returns from the enclosing function; it ends this
  // helper only, and the calling test goes on.
  void subscribe(const SubEntry& s) {
    auto done = storage().register_subscription(s);
    ASSERT_TRUE(done) << done.error().message();
  }
  // Gives an empty string on failure, after recording it. EXPECT is used here because ASSERT
  // cannot leave a function that returns a value.
  std::string append(const std::string& topic, std::uint8_t byte = 1) {
    auto m = storage().append_topic_message(topic, Bytes{byte}, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_TRUE(m) << m.error().message();
    return m ? m->id : std::string();
  }
  // Reading does not move the cursor, so repeated calls give the same ids until ack_topic_cursor
  // succeeds.
  std::vector<std::string> read_ids(const std::string& topic, const std::string& sub, std::int64_t limit = 100) {
    auto got = storage().read_topic_messages(topic, sub, limit);
    EXPECT_TRUE(got) << got.error().message();
    std::vector<std::string> ids;
    if (got)
      for (const auto& m : *got) ids.push_back(m.id);
    return ids;
  }
  // The stored cursor, "<null>" without one, "<none>" without the subscription.
  std::string cursor_of(const std::string& topic, const std::string& sub) {
    auto subs = storage().list_subscriptions();
    if (!subs) return "<" + subs.error().message() + ">";
    for (const auto& s : *subs)
      if (s.topic == topic && s.subscription_name == sub) return s.cursor.value_or("<null>");
    return "<none>";
  }
  // A message written by another process whose clock runs far ahead.
  void insert_foreign_message(const std::string& topic, const std::string& id) {
    // The same single byte 1 in each dialect: a bytea hex literal for PostgreSQL, a blob literal
    // for SQLite.
    const std::string payload = is_postgres() ? "'\\x01'::bytea" : "X'01'";
    // Goes into the table by raw SQL, past the append call, so the id is stored exactly as given
    // and no ordering rule is applied to it.
    exec("INSERT INTO topic_messages (id, topic, payload, created_at) VALUES ('" + id + "', '" + topic + "', " +
         payload + ", 1)");
  }
};

TEST(MessageIds, TheNextIdSortsAboveTheNewest) {
  using storage::sql_common::message_id_after;
  // `last` is the newest stored id and `candidate` the freshly made one; an empty `expected` means
  // that no id can follow.
  struct Case {
    const char* what;
    std::string last;
    std::string candidate;
    std::optional<std::string> expected;
  };
  // The candidate is taken when it sorts above `last`; otherwise `last` is counted up by one
  // around the fixed version and variant bits. The fourth group runs from 8000 to bfff, so
  // 80ff-ffffffffffff becomes 8100-000000000000, while bfff-ffffffffffff is full and carries into
  // the third group: 7000 becomes 7001 and the fourth group starts again at 8000. When 7fff is
  // full as well, the carry reaches the time stamp: 7fffffff-ffff becomes 80000000-0000.
  const std::vector<Case> cases = {
      {"candidate already above", "0190a000-0000-7000-8000-000000000000", "0190a000-0000-7000-8000-000000000001",
       "0190a000-0000-7000-8000-000000000001"},
      {"random bits counted up", "7fffffff-ffff-7000-8000-000000000000", "0190a000-0000-7000-8000-000000000000",
       "7fffffff-ffff-7000-8000-000000000001"},
      {"carry into the variant byte", "7fffffff-ffff-7000-80ff-ffffffffffff", "0", "7fffffff-ffff-7000-8100-000000000000"},
      {"random bits full: the counter moves", "7fffffff-ffff-7000-bfff-ffffffffffff", "0",
       "7fffffff-ffff-7001-8000-000000000000"},
      {"counter full: the time stamp moves", "7fffffff-ffff-7fff-bfff-ffffffffffff", "0",
       "80000000-0000-7000-8000-000000000000"},
      {"nothing above the largest", "ffffffff-ffff-7fff-bfff-ffffffffffff", "0", std::nullopt},
      {"not an id", "zzz", "0", std::nullopt},
      {"upper-case text is not ours", "7FFFFFFF-FFFF-7000-8000-000000000000", "0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = message_id_after(c.last, c.candidate);
    EXPECT_EQ(got, c.expected);
    if (got) {
      // Plain text comparison is enough: the ids have a fixed width and lower-case hex digits, so
      // text order is numeric order. This is also why upper-case input is refused.
      EXPECT_GT(*got, c.last);
    }
  }
}

TEST_P(TopicStoreTest, AnAppendAfterAForeignNewerIdStillReachesTheCursorReader) {
  if (is_redis()) GTEST_SKIP() << "on Redis the server assigns every entry id above the newest";
  subscribe(log_sub("t", "reader"));
  const std::string foreign = "7fffffff-ffff-7000-8000-000000000000";
  insert_foreign_message("t", foreign);
  EXPECT_EQ(read_ids("t", "reader"), std::vector<std::string>{foreign});
  // Puts the cursor on the foreign id, from where the reader sees nothing that sorts at or below
  // it.
  auto moved = storage().ack_topic_cursor("t", "reader", foreign);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_TRUE(*moved);

  // Committed after the reader moved past the foreign id: it must still sort
  // after the cursor, or the reader never sees it and the trim deletes it.
  const std::string late = append("t");
  // An id made from today's clock would sort below 7fffffff, so the append has to count up from
  // the newest stored id instead.
  EXPECT_GT(late, foreign);
  EXPECT_EQ(read_ids("t", "reader"), std::vector<std::string>{late});
  // The one reader's cursor stands on the foreign id, so that message may go, while the later one
  // lies above the cursor and must survive.
  auto purged = storage().purge_topic_messages(now_ms(), 100);
  ASSERT_TRUE(purged) << purged.error().message();
  EXPECT_EQ(*purged, 1u);  // the foreign message only
  EXPECT_EQ(read_ids("t", "reader"), std::vector<std::string>{late});
}

TEST_P(TopicStoreTest, RacingAppendersNeverSlipBehindACursorReader) {
  subscribe(log_sub("t", "reader"));
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 40;
  // Two extra handles shared by four writers give contention both inside a handle and between
  // handles, while the reader uses the fixture's own.
  std::vector<std::shared_ptr<Storage>> handles;
  for (int i = 0; i < 2; ++i) {
    auto h = open_again();
    ASSERT_TRUE(h) << h.error().message();
    handles.push_back(std::move(*h));
  }
  std::atomic<int> writers_left{kWriters};
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      Storage& s = *handles[static_cast<std::size_t>(w % 2)];
      for (int i = 0; i < kPerWriter; ++i)
        if (!s.append_topic_message("t", Bytes{1}, std::nullopt, std::nullopt, std::nullopt)) ++failures;
      // Counted down after the writer's last append, so zero means that every append has returned.
      --writers_left;
    });
  // The reader confirms each page it read, as a consumer does.
  std::vector<std::string> seen;
  // Ends once a read that began after the last writer finished finds nothing.
  for (;;) {
    // Must be loaded before the read. Loaded afterwards, a writer could append and finish between
    // an empty read and the load, and the loop would end with that message unread.
    const bool last_pass = writers_left.load() == 0;
    // A small page forces many cursor moves while the writers run: 160 messages need at least 23
    // pages of 7.
    auto page = storage().read_topic_messages("t", "reader", 7);
    if (!page) {
      ADD_FAILURE() << page.error().message();
      // Leaves the loop and not the test: destroying a thread that was not joined would terminate
      // the program.
      break;
    }
    for (const auto& m : *page) seen.push_back(m.id);
    if (!page->empty()) {
      auto moved = storage().ack_topic_cursor("t", "reader", page->back().id);
      if (!moved) {
        ADD_FAILURE() << moved.error().message();
        break;
      }
    } else if (last_pass) {
      break;
    }
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  const std::set<std::string> unique(seen.begin(), seen.end());
  // The two checks tell the faults apart: a repeated id makes the set smaller than the list, a
  // skipped message leaves the list below 4 * 40 = 160.
  EXPECT_EQ(unique.size(), seen.size()) << "a message was read twice";
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kWriters * kPerWriter)) << "a message was skipped";
}

// A publish retried under its idempotency key finds the message of its first
// try; racing retries on two handles still leave one message.
TEST_P(TopicStoreTest, AnIdempotentAppendStoresOneMessagePerKey) {
  subscribe(log_sub("t", "reader"));
  auto first = storage().append_topic_message_once("t", "k1", Bytes{1}, std::string("{}"), std::nullopt, 99);
  ASSERT_TRUE(first) << first.error().message();
  // The retry carries another payload and leaves the optional arguments out. Equality of the whole
  // message shows that the stored first try comes back, not a mix of the two.
  auto again = storage().append_topic_message_once("t", "k1", Bytes{2}, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *first);
  // The key is unique within its topic only.
  auto other_topic = storage().append_topic_message_once("u", "k1", Bytes{3}, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(other_topic) << other_topic.error().message();
  EXPECT_EQ(other_topic->payload, Bytes{3});
  // Redis numbers each topic's stream on its own, so ids may repeat across topics.
  if (!is_redis()) {
    EXPECT_NE(other_topic->id, first->id);
  }
  // An append without a key is not matched against the keyed ones and adds a message of its own.
  const std::string plain = append("t");
  EXPECT_EQ(read_ids("t", "reader"), (std::vector<std::string>{first->id, plain}));

  auto h = open_again();
  ASSERT_TRUE(h) << h.error().message();
  // One slot per thread, sized beforehand, so the racers write to separate elements and need no
  // lock.
  std::vector<std::string> ids(8);
  std::vector<std::thread> racers;
  for (std::size_t i = 0; i < ids.size(); ++i)
    racers.emplace_back([&, i] {
      Storage& s = i % 2 ? **h : storage();
      auto m = s.append_topic_message_once("t", "k2", Bytes{4}, std::nullopt, std::nullopt, std::nullopt);
      // A failed append leaves its slot empty. That adds a second value to the set below, or, if
      // all fail, trips the check that ids[0] is not empty.
      if (m) ids[i] = m->id;
    });
  for (auto& t : racers) t.join();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
  EXPECT_FALSE(ids[0].empty());
  // One message each for k1, the plain append and k2.
  EXPECT_EQ(read_ids("t", "reader").size(), 3u);
}

TEST_P(TopicStoreTest, OnlyAnIdOfTheTopicIsACursor) {
  subscribe(log_sub("t", "reader"));
  subscribe(log_sub("u", "reader"));
  const std::string m1 = append("t");
  const std::string m2 = append("t");
  const std::string other = append("u");
  // Message ids are UUIDs on the SQL backends and stream entry ids on Redis.
  const std::string unknown_above =
      is_redis() ? "18446744073709551615-0" : "7fffffff-ffff-7000-8000-000000000000";
  struct Step {
    const char* what;
    std::string cursor;
    bool moved;
    std::string stored;
  };
  // The steps act on one cursor in turn, so each `stored` value is the starting point of the next
  // step. "z" sorts above every id; a mere text comparison would accept it and put all messages
  // behind the cursor.
  std::vector<Step> steps = {{"text above every id", "z", false, "<null>"}};
  // Redis numbers the entries of each topic's stream on its own, so an id of
  // another topic may well name an entry of this one there.
  if (!is_redis()) steps.push_back({"an id of another topic", other, false, "<null>"});
  // The empty text is accepted and stored as such, which differs from having no cursor. After m2,
  // the older m1 is refused because the cursor does not move back, and the unknown id because no
  // message of the topic has it.
  steps.insert(steps.end(), {
      {"the empty text", "", true, ""},
      {"the second message", m2, true, m2},
      {"back to the first", m1, false, m2},
      {"an unknown id above", unknown_above, false, m2},
  });
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    auto moved = storage().ack_topic_cursor("t", "reader", s.cursor);
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_EQ(*moved, s.moved);
    EXPECT_EQ(cursor_of("t", "reader"), s.stored);
  }
  // A refused cursor never lets the trim take unread messages.
  const std::string m3 = append("t");
  // The cursor still stands on m2, so m1 and m2 go and m3 stays. The message in "u" stays too, as
  // its reader has confirmed nothing.
  auto purged = storage().purge_topic_messages(now_ms(), 100);
  ASSERT_TRUE(purged) << purged.error().message();
  EXPECT_EQ(*purged, 2u);
  EXPECT_EQ(read_ids("t", "reader"), std::vector<std::string>{m3});
}

TEST_P(TopicStoreTest, LeaseAckAndNackFollowTheDeliveryStates) {
  subscribe(log_sub("t", "s"));
  subscribe(log_sub("t", "other"));
  const std::vector<std::string> ids = {append("t"), append("t")};
  constexpr std::int64_t T = 1'000'000;
  constexpr std::int64_t kVisible = 1000;

  enum class Op { Lease, Ack, Nack };
  // One row of the script. Lease steps use `now`, `limit` and `leased`; ack and nack steps use
  // `message`, `lease` and `changed`, where an empty `lease` names no particular lease.
  struct Step {
    const char* what;
    Op op;
    std::int64_t now = T;          // lease
    std::int64_t limit = 5;        // lease
    int message = 0;               // ack, nack
    std::optional<std::int32_t> lease;
    std::vector<std::pair<int, std::int32_t>> leased;  // lease: (message, lease number)
    bool changed = false;                              // ack, nack
  };
  // The steps build on each other. Both messages are first leased at T = 1,000,000 until
  // 1,001,000, so nothing is free at 1,000,999. The nack frees message 0, which returns as lease 2
  // and is then acked. At 1,001,000 the lease of message 1 ends and it becomes lease 2, then lease
  // 3 at 1,010,000, long after lease 2 ended at 1,002,000.
  const std::vector<Step> steps = {
      {"first lease takes the oldest", Op::Lease, T, 1, 0, {}, {{0, 1}}},
      {"the next lease skips the held one", Op::Lease, T, 5, 0, {}, {{1, 1}}},
      {"nothing while both leases live", Op::Lease, T + kVisible - 1, 5, 0, {}, {}},
      {"release the first", Op::Nack, 0, 0, 0, std::nullopt, {}, true},
      {"released: leased again at once", Op::Lease, T + kVisible - 1, 5, 0, {}, {{0, 2}}},
      {"an ack naming the old lease is refused", Op::Ack, 0, 0, 0, 1, {}, false},
      {"a nack naming the old lease is refused", Op::Nack, 0, 0, 0, 1, {}, false},
      {"an ack naming the current lease", Op::Ack, 0, 0, 0, 2, {}, true},
      {"a second ack changes nothing", Op::Ack, 0, 0, 0, std::nullopt, {}, false},
      {"an acked delivery is not released", Op::Nack, 0, 0, 0, std::nullopt, {}, false},
      {"a lease ending at now is over", Op::Lease, T + kVisible, 5, 0, {}, {{1, 2}}},
      {"a lapsed lease is taken again", Op::Lease, T + 10 * kVisible, 5, 0, {}, {{1, 3}}},
      {"ack without naming the lease", Op::Ack, 0, 0, 1, std::nullopt, {}, true},
      {"acked messages are never leased again", Op::Lease, T + 100 * kVisible, 5, 0, {}, {}},
      {"a message never leased cannot be acked", Op::Ack, 0, 0, 5, std::nullopt, {}, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    // Index 5 in the last step stands for an id that has no delivery.
    const std::string id = s.message < 2 ? ids[static_cast<std::size_t>(s.message)] : "never-leased";
    if (s.op == Op::Lease) {
      auto got = storage().lease_topic_messages("t", "s", s.limit, kVisible, s.now);
      ASSERT_TRUE(got) << got.error().message();
      std::vector<std::pair<std::string, std::int32_t>> expected, actual;
      for (const auto& [m, lease] : s.leased) expected.emplace_back(ids[static_cast<std::size_t>(m)], lease);
      // Compared as ordered pairs, so the order of the handed-out messages counts as well as their
      // lease numbers.
      for (const auto& l : *got) actual.emplace_back(l.message.id, l.lease);
      EXPECT_EQ(actual, expected);
    } else {
      auto changed = s.op == Op::Ack ? storage().ack_message("t", "s", id, s.lease)
                                     : storage().nack_message("t", "s", id, s.lease);
      ASSERT_TRUE(changed) << changed.error().message();
      EXPECT_EQ(*changed, s.changed);
    }
  }
  // The SQL backends keep the delivery rows; Redis keeps the same states in
  // the subscription's delivery hash (checked in redis_topics_test).
  for (std::size_t i = 0; is_sql() && i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    const std::string where = " FROM topic_deliveries WHERE subscription_name = 's' AND message_id = '" + ids[i] + "'";
    // Each lease adds an attempt; ack and nack do not. Message 0 was leased twice and message 1
    // three times.
    EXPECT_EQ(scalar("SELECT attempts" + where), i == 0 ? 2 : 3);
    EXPECT_EQ(scalar("SELECT CASE WHEN acked THEN 1 ELSE 0 END" + where), 1);
  }
  // Another subscription of the topic has its own deliveries.
  auto other = storage().lease_topic_messages("t", "other", 5, kVisible, T);
  ASSERT_TRUE(other) << other.error().message();
  ASSERT_EQ(other->size(), 2u);
  // Lease numbers are counted per subscription: both messages start at 1 here, although "s" has
  // leased them several times.
  EXPECT_EQ((*other)[0].lease, 1);
  EXPECT_EQ((*other)[1].lease, 1);
}

TEST_P(TopicStoreTest, TwoHandlesLeasingOneTopicNeverShareALiveLease) {
  subscribe(log_sub("t", "s"));
  // Four consumers with 40 rounds of up to 3 messages could take 480, so 60 messages run out well
  // before the rounds do.
  constexpr int kMessages = 60;
  for (int i = 0; i < kMessages; ++i) append("t");
  std::vector<std::shared_ptr<Storage>> handles;
  for (int i = 0; i < 2; ++i) {
    auto h = open_again();
    ASSERT_TRUE(h) << h.error().message();
    handles.push_back(std::move(*h));
  }
  // Read once and shared by all threads, so each lease ends at the same later time and none can
  // lapse during the test.
  const std::int64_t now = now_ms();
  std::vector<std::vector<std::string>> got(4);
  std::atomic<int> failures{0};
  std::vector<std::thread> consumers;
  for (std::size_t i = 0; i < got.size(); ++i)
    consumers.emplace_back([&, i] {
      Storage& s = *handles[i % 2];
      for (int round = 0; round < 40; ++round) {
        // A lease long enough to outlive the test: nothing may be handed out twice.
        auto leased = s.lease_topic_messages("t", "s", 3, 3'600'000, now);
        if (!leased) {
          // Counted and checked after the join. The round is given up, not repeated.
          ++failures;
          continue;
        }
        for (const auto& l : *leased) got[i].push_back(l.message.id);
      }
    });
  for (auto& t : consumers) t.join();
  EXPECT_EQ(failures.load(), 0) << "contention must wait, not fail";
  std::vector<std::string> all;
  for (const auto& g : got) all.insert(all.end(), g.begin(), g.end());
  const std::set<std::string> unique(all.begin(), all.end());
  // A message leased twice shows up as a duplicate, one never leased as a total below 60.
  EXPECT_EQ(unique.size(), all.size()) << "a message was leased twice while its lease lived";
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kMessages));
}

TEST_P(TopicStoreTest, TheEphemeralSweepTakesOnlyOldOrphanedEphemeralSubscriptions) {
  const std::int64_t now = now_ms();
  struct Case {
    const char* name;
    std::optional<std::string> owner;
    bool durable;
    std::int64_t age_ms;
    bool kept;
  };
  // Ages leave a second of slack on either side of the 60 s grace period.
  const std::vector<Case> cases = {
      {"ephemeral-59s", "gone", false, 59'000, true},
      {"ephemeral-61s", "gone", false, 61'000, false},
      {"durable-owned-61s", "gone", true, 61'000, true},
      {"unowned-61s", std::nullopt, false, 61'000, true},
      {"live-owner-61s", "alive", false, 61'000, true},
  };
  for (const auto& c : cases) {
    // The age is turned into a creation time, since the sweep compares creation times with the
    // current clock.
    SubEntry s = log_sub("t", c.name, now - c.age_ms);
    s.durable = c.durable;
    s.owner_worker_id = c.owner;
    subscribe(s);
  }
  const std::vector<std::string> live = {"alive"};
  auto reaped = storage().reap_ephemeral_subscriptions(live);
  ASSERT_TRUE(reaped) << reaped.error().message();
  EXPECT_EQ(*reaped, 1u);
  auto subs = storage().list_subscriptions();
  ASSERT_TRUE(subs) << subs.error().message();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool present = std::any_of(subs->begin(), subs->end(),
                                     [&](const SubEntry& s) { return s.subscription_name == c.name; });
    EXPECT_EQ(present, c.kept);
  }
  // With nobody alive, the live owner's old ephemeral subscription goes too.
  auto again = storage().reap_ephemeral_subscriptions({});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, 1u);
}

TEST_P(TopicStoreTest, DeclarationsAreRefusedBeforeStorageAndReadBack) {
  // Both arguments are wrong here; the message about the mode shows that the mode is checked
  // before the retention.
  auto fanout = storage().declare_topic("f", TopicMode::Fanout, -1);
  ASSERT_FALSE(fanout);
  EXPECT_EQ(fanout.error().kind(), CoreError::Kind::Config);
  EXPECT_NE(fanout.error().message().find("only \"log\" topics are declarable, got Fanout"), std::string::npos);
  auto negative = storage().declare_topic("t", TopicMode::Log, -1);
  ASSERT_FALSE(negative);
  EXPECT_NE(negative.error().message().find("topic retention_ms must be non-negative"), std::string::npos);

  ASSERT_TRUE(storage().declare_topic("t", TopicMode::Log, 5000));
  auto t = storage().get_topic("t");
  ASSERT_TRUE(t) << t.error().message();
  ASSERT_TRUE(t->has_value());
  EXPECT_EQ((*t)->retention_ms, 5000);
  // Declaring again without a retention clears the stored 5000 but keeps the row and its first
  // creation time.
  ASSERT_TRUE(storage().declare_topic("t", TopicMode::Log, std::nullopt));
  auto all = storage().list_declared_topics();
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].retention_ms, std::nullopt);
  EXPECT_EQ((*all)[0].created_at, (*t)->created_at);
}

TEST_P(TopicStoreTest, LagAndBacklogFiguresPerSubscription) {
  subscribe(log_sub("t", "reader"));
  const std::string m1 = append("t");
  append("t");
  ASSERT_TRUE(storage().ack_topic_cursor("t", "reader", m1));
  auto lag = storage().topic_log_stats();
  ASSERT_TRUE(lag) << lag.error().message();
  ASSERT_EQ(lag->size(), 1u);
  // With the cursor on the first of two messages, one message lies behind it as lag.
  EXPECT_EQ((*lag)[0].cursor, m1);
  EXPECT_EQ((*lag)[0].lag, 1);
  EXPECT_TRUE((*lag)[0].oldest_unacked_age_ms.has_value());
  auto backlog = storage().topic_backlog_stats();
  ASSERT_TRUE(backlog) << backlog.error().message();
  ASSERT_EQ(backlog->size(), 1u);
  EXPECT_EQ((*backlog)[0].subscription_name, "reader");
  // The unread log message does not count as pending: the lag figures cover the log, the backlog
  // figures do not.
  EXPECT_EQ((*backlog)[0].pending, 0);
  EXPECT_EQ((*backlog)[0].oldest_pending_age_ms, std::nullopt);
}

KESTAL_ALL_BACKENDS(TopicStoreTest);

}  // namespace
}  // namespace kestal
