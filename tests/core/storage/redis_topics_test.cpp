// Topics on Redis: stream ids and cursors, keys of free-text names, leases
// and settles under contention, subscription writes that race, the lag
// count, and the retention purge with the delivery hashes it keeps in step.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../../../core/src/storage/redis/streams.hpp"
#include "backend_fixtures.hpp"
#include "kestal/common/clock.hpp"
#include "kestal/storage/redis/keys.hpp"

namespace kestal {
namespace {

using storage::redis::format_stream_id;
using storage::redis::is_stream_id;
using storage::redis::Keys;
using storage::redis::parse_stream_id;
using storage::redis::parse_subscription_member;
using storage::redis::range_after;
using storage::redis::StreamId;
using storage::redis::subscription_member;

// The largest value either number of a stream id can hold; an id with both numbers at this value
// is the last one a stream can have.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// Parsing never fails: the two numbers are read separately, and one that is missing, unreadable or
// too large becomes 0 while the other keeps its value.
TEST(RedisStreamIds, ParsingReadsAnyTextAsAnId) {
  struct Case {
    std::string text;
    StreamId want;
  };
  // The split is at the first dash, so "1-2-3" gives 1 and the unreadable rest "2-3", hence {1,
  // 0}. In the last case only the first number overflows, so the sequence 1 survives and the
  // result is {0, 1}.
  const std::vector<Case> cases = {
      {"5-3", {5, 3}},
      {"12", {12, 0}},
      {"5-x", {5, 0}},
      {"1-2-3", {1, 0}},
      {"abc", {0, 0}},
      {"", {0, 0}},
      {"+", {0, 0}},
      {"+7-+3", {7, 3}},
      {"18446744073709551615-18446744073709551615", {kU64Max, kU64Max}},
      {"18446744073709551616-1", {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_stream_id(c.text), c.want);
  }
  // Numbers, not texts: 5-10 follows 5-9, 10-0 follows 9-99.
  EXPECT_GT(parse_stream_id("5-10"), parse_stream_id("5-9"));
  EXPECT_GT(parse_stream_id("10-0"), parse_stream_id("9-99"));
}

// The strict counterpart of the parser. It has to refuse what parsing would quietly turn into 0,
// such as "abc" or an overflowing number, and also "+1", which parsing does accept.
TEST(RedisStreamIds, OnlyDigitsWithAnOptionalSequenceAreCursors) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"1-2", true},   {"5", true},     {"0-0", true},   {"18446744073709551615-18446744073709551615", true},
      {"", false},     {"abc", false},  {"1-2-3", false}, {"-5", false},
      {"1-", false},   {"+1", false},   {" 1", false},   {"18446744073709551616", false},
      {"1-18446744073709551616", false}, {"1.5", false},
  };
  for (const auto& [text, ok] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(is_stream_id(text), ok);
  }
  // The result is the lower bound of an XRANGE call. Without a cursor it is "-", the start of the
  // stream; otherwise "(" excludes the cursor's own entry, so a message already confirmed is not
  // read again.
  EXPECT_EQ(range_after(std::nullopt), "-");
  // Unreadable text counts as 0-0. No entry can have that id, so the range starts at the first
  // entry.
  EXPECT_EQ(range_after("abc"), "(0-0");
  EXPECT_EQ(range_after("7"), "(7-0");
  // An exclusive range from the largest id has no valid start, so there is no bound at all and the
  // caller has to stop.
  EXPECT_EQ(range_after(format_stream_id({kU64Max, kU64Max})), std::nullopt);
}

// Topic and subscription names are free text and may hold the separator themselves. Joined plainly
// with a colon, ("a:b", "c") and ("a", "b:c") would both become "a:b:c" and share one document and
// one delivery hash.
TEST(RedisTopicKeys, TwoFreeTextPartsNeverMeet) {
  const Keys keys("p:");
  struct Pair {
    std::string topic;
    std::string name;
  };
  const std::vector<std::pair<Pair, Pair>> distinct = {
      {{"a:b", "c"}, {"a", "b:c"}},
      {{"pending", "x:y"}, {"x", "y"}},
      {{"1:a", "b"}, {"1", "a:b"}},
  };
  for (const auto& [x, y] : distinct) {
    SCOPED_TRACE(x.topic + " / " + y.topic);
    EXPECT_NE(keys.subscription(x.topic, x.name), keys.subscription(y.topic, y.name));
    EXPECT_NE(keys.subscription_deliveries(x.topic, x.name), keys.subscription_deliveries(y.topic, y.name));
    EXPECT_NE(subscription_member(x.topic, x.name), subscription_member(y.topic, y.name));
  }
  // A subscription document never lands on a backlog index of another pair.
  EXPECT_NE(keys.subscription("pending", "x:y"), keys.subscription_backlog("pending", "x", "y"));

  // The member of an index set has to give back exactly the two names it was made from, also when
  // a name holds a separator, looks like a number with a colon, or is empty.
  for (const auto& [topic, name] : std::vector<std::pair<std::string, std::string>>{
           {"a|b", "c"}, {"a", "b|c"}, {"t:1", "s"}, {"", ""}, {"x", ""}}) {
    SCOPED_TRACE(topic + " / " + name);
    EXPECT_EQ(parse_subscription_member(subscription_member(topic, name)), std::make_pair(topic, name));
  }
  // Text that is no well-formed member gives no pair instead of a wrong split. A sign before the
  // leading number is refused too, so "+1:a:b" is not a second spelling of a valid member.
  for (const std::string junk : {"x", "a|b", "3:ab", "2:abc", ":a:b", "-1:a:b", "+1:a:b"}) {
    SCOPED_TRACE(junk);
    EXPECT_EQ(parse_subscription_member(junk), std::nullopt);
  }
}

// An active, durable log subscription without an owner or a cursor. Tests change only the fields
// they are about.
SubEntry sub_of(std::string topic, std::string name, std::string mode = "log") {
  SubEntry s;
  s.topic = std::move(topic);
  s.subscription_name = std::move(name);
  s.task_name = "task";
  s.queue = "q";
  s.active = true;
  s.durable = true;
  s.created_at = 1;
  s.mode = std::move(mode);
  return s;
}

// The helpers go through the public storage interface, while raw() and keys() look at the Redis
// data beneath it. Helpers that return a value report errors with EXPECT, because ASSERT needs a
// void function; after a failed call they return an empty or zero result and the test runs on.
class RedisTopicsTest : public testing::BackendTest {
 protected:
  const Keys& keys() {
    // Built on first use from the test's own prefix, then kept, so the references handed out stay
    // valid for the whole test.
    if (!keys_) keys_.emplace(redis_space()->prefix());
    return *keys_;
  }
  testing::RawRedis& raw() { return redis_space()->raw(); }

  // A failed ASSERT here leaves only this helper, not the test that called it.
  void subscribe(const SubEntry& s) {
    auto done = storage().register_subscription(s);
    ASSERT_TRUE(done) << done.error().message();
  }
  // Returns the ids in the order of appending, which the tests use as the expected stream order.
  // The payload is the low byte of the index, so payloads repeat after 256 messages and only the
  // ids tell entries apart.
  std::vector<std::string> publish(const std::string& topic, int n,
                                   std::optional<std::int64_t> expires_at = std::nullopt) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      auto m = storage().append_topic_message(topic, Bytes{static_cast<std::uint8_t>(i)}, std::nullopt, std::nullopt,
                                              expires_at);
      EXPECT_TRUE(m) << m.error().message();
      if (m) ids.push_back(m->id);
    }
    return ids;
  }
  // An entry with an id of our choosing, as another writer could add it.
  void add_entry(const std::string& topic, const std::string& id) {
    // Redis refuses an explicit id that is not above the stream's last one, so callers have to add
    // their ids in ascending order.
    auto r = raw().cmd({"XADD", keys().topic_stream(topic), id, "payload", "x", "created_at", "1"});
    ASSERT_FALSE(r.error()) << r.text;
  }
  // Reading does not move the cursor: a second call returns the same ids until ack_topic_cursor
  // confirms some of them. At most 1000 messages come back.
  std::vector<std::string> read(const std::string& topic, const std::string& sub) {
    auto got = storage().read_topic_messages(topic, sub, 1000);
    EXPECT_TRUE(got) << got.error().message();
    std::vector<std::string> ids;
    if (got)
      for (const auto& m : *got) ids.push_back(m.id);
    return ids;
  }
  // The caller supplies the time, so tests end leases by passing a later one instead of sleeping.
  // With the default visibility a lease taken at 1000 runs until 2000.
  std::vector<std::string> lease(const std::string& topic, const std::string& sub, std::int64_t now,
                                 std::int64_t limit = 1000, std::int64_t visibility = 1000) {
    auto got = storage().lease_topic_messages(topic, sub, limit, visibility, now);
    EXPECT_TRUE(got) << got.error().message();
    std::vector<std::string> ids;
    if (got)
      for (const auto& l : *got) ids.push_back(l.message.id);
    return ids;
  }
  // False means that the acknowledgement was refused or that the call failed; a failed call also
  // marks the test as failed.
  bool ack(const std::string& topic, const std::string& sub, const std::string& id) {
    auto r = storage().ack_message(topic, sub, id, std::nullopt);
    EXPECT_TRUE(r) << r.error().message();
    return r && *r;
  }
  // Searches the full listing, so paused subscriptions are found as well. An empty result means
  // the pair is not registered, or that the listing failed, which is reported.
  std::optional<SubEntry> find_sub(const std::string& topic, const std::string& name) {
    auto all = storage().list_subscriptions();
    EXPECT_TRUE(all) << all.error().message();
    if (all)
      for (const auto& s : *all)
        if (s.topic == topic && s.subscription_name == name) return s;
    return std::nullopt;
  }
  // Returns how many stream entries were removed. The limit is far above what the tests publish,
  // so only tests that pass their own are bounded by it.
  std::uint64_t purge(std::int64_t now, std::int64_t limit = 10000) {
    auto n = storage().purge_topic_messages(now, limit);
    EXPECT_TRUE(n) << n.error().message();
    return n ? *n : 0;
  }
  // The fields of a subscription's delivery hash.
  std::set<std::string> delivery_fields(const std::string& topic, const std::string& sub) {
    // Each leased message has two fields here: its plain id, whose value is the time the lease
    // ends, and the id with "n:" before it. A purge has to remove both together.
    auto f = raw().strings({"HKEYS", keys().subscription_deliveries(topic, sub)});
    return {f.begin(), f.end()};
  }
  std::vector<std::string> stream_ids(const std::string& topic) {
    // Reads the whole stream past the store, so entries that a cursor or an acknowledgement hides
    // from consumers still show up. The first element of each entry is its id.
    auto r = raw().cmd({"XRANGE", keys().topic_stream(topic), "-", "+"});
    std::vector<std::string> ids;
    for (const auto& e : r.elements) ids.push_back(e.elements.at(0).text);
    return ids;
  }

 private:
  std::optional<Keys> keys_;
};

TEST_P(RedisTopicsTest, NamesWithSeparatorsKeepTheirOwnKeys) {
  // Every two neighbours would collide if joined plainly: "a|b" with "c" and "a" with "b|c" both
  // give "a|b|c". The first pair would land on the pending backlog index of the second.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"pending", "x:y"}, {"x", "y"}, {"a|b", "c"}, {"a", "b|c"}, {"t:1", "s"}, {"t", "1:s"}};
  for (const auto& [topic, name] : names) subscribe(sub_of(topic, name));
  // A delivery job of (x, y) sits in the pending backlog index of that pair.
  NewJob delivery;
  // The notes tie the job to its subscription; from them insert_job learns whose pending backlog
  // the job counts towards.
  delivery.queue = "q";
  delivery.task_name = "task";
  delivery.notes = R"({"topic":"x","subscription":"y"})";
  ASSERT_TRUE(storage().insert_job(delivery));

  auto all = storage().list_subscriptions();
  ASSERT_TRUE(all) << all.error().message();
  std::set<std::pair<std::string, std::string>> listed;
  for (const auto& s : *all) listed.emplace(s.topic, s.subscription_name);
  EXPECT_EQ(listed, (std::set<std::pair<std::string, std::string>>(names.begin(), names.end())));

  auto backlog = storage().topic_backlog_stats();
  ASSERT_TRUE(backlog) << backlog.error().message();
  std::map<std::pair<std::string, std::string>, std::int64_t> pending;
  for (const auto& b : *backlog) pending[{b.topic, b.subscription_name}] = b.pending;
  // Checked before the lookups below, because operator[] would add a missing pair with a 0. The
  // size shows that the statistics hold a row for each subscription, also for those with nothing
  // pending.
  EXPECT_EQ(pending.size(), names.size());
  EXPECT_EQ((pending[{"x", "y"}]), 1);
  EXPECT_EQ((pending[{"pending", "x:y"}]), 0);

  // Leases of two pairs that would share keys if joined plainly stay apart.
  const auto t1 = publish("t:1", 2);
  const auto t = publish("t", 3);
  EXPECT_EQ(lease("t:1", "s", 1000), t1);
  EXPECT_EQ(lease("t", "1:s", 1000), t);
  // Entry ids are per stream: an acknowledgement in one pair leaves the
  // same id of the other pair's stream unacknowledged.
  EXPECT_TRUE(ack("t:1", "s", t1[0]));
  // The first leases ended at 2000, so at 1,000,000 every message without an acknowledgement is
  // due again: all three here, and only the second one of the other pair.
  EXPECT_EQ(lease("t", "1:s", 1'000'000), t);
  EXPECT_TRUE(lease("t:1", "s", 1'000'000, 1000, 1000) == std::vector<std::string>{t1[1]});

  // Removing (x, y) must not touch ("pending", "x:y"), whose names join to the same text as the
  // index of the removed pair.
  auto gone = storage().unsubscribe("x", "y");
  ASSERT_TRUE(gone) << gone.error().message();
  EXPECT_TRUE(*gone);
  EXPECT_FALSE(find_sub("x", "y"));
  EXPECT_TRUE(find_sub("pending", "x:y"));
  // The topic has to match as a whole: "a|b" also starts with "a" but does not belong in this
  // listing.
  auto active = storage().list_active_subscriptions("a");
  ASSERT_TRUE(active) << active.error().message();
  ASSERT_EQ(active->size(), 1u);
  EXPECT_EQ((*active)[0].subscription_name, "b|c");
}

TEST_P(RedisTopicsTest, ReRegisteringKeepsStateAndMovesTheOwner) {
  SubEntry first = sub_of("t", "s");
  first.created_at = 100;
  first.owner_worker_id = "w1";
  first.durable = false;
  subscribe(first);
  const auto m = publish("t", 2);
  // Gives the subscription a cursor and a pause, the state that the second registration below must
  // not reset.
  ASSERT_TRUE(*storage().ack_topic_cursor("t", "s", m[0]));
  ASSERT_TRUE(*storage().set_subscription_active("t", "s", false));

  SubEntry again = sub_of("t", "s", "LOG");  // only the exact text "log" is a log subscription
  again.created_at = 999;
  again.task_name = "task2";
  again.owner_worker_id = "w2";
  again.cursor = "1-1";  // a registration never writes a cursor
  // The new registration replaces the task, the mode and the owner. The pause, the first creation
  // time of 100 and the cursor at the first message stay as they were.
  subscribe(again);
  const auto stored = find_sub("t", "s");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->task_name, "task2");
  EXPECT_EQ(stored->mode, "fanout");
  EXPECT_FALSE(stored->active);
  EXPECT_EQ(stored->created_at, 100);
  EXPECT_EQ(stored->cursor, m[0]);
  // The owner index has to follow the document: the member leaves the set of w1 and enters that of
  // w2, while the sets of all subscriptions and of the topic still hold it once.
  EXPECT_EQ(raw().integer({"SCARD", keys().subscriptions_of_owner("w1")}), 0);
  EXPECT_EQ(raw().integer({"SCARD", keys().subscriptions_of_owner("w2")}), 1);
  EXPECT_EQ(raw().integer({"SCARD", keys().subscriptions_all()}), 1);
  EXPECT_EQ(raw().integer({"SCARD", keys().subscriptions_of_topic("t")}), 1);

  // Registering without an owner has to take the member out of the old owner's set as well, not
  // merely skip adding it to a new one.
  again.owner_worker_id.reset();
  subscribe(again);
  EXPECT_EQ(raw().integer({"SCARD", keys().subscriptions_of_owner("w2")}), 0);

  // Active listing: paused ones left out, oldest first, then by name.
  for (const auto& [name, created] : std::vector<std::pair<std::string, std::int64_t>>{{"b", 10}, {"a", 10}, {"c", 5}}) {
    SubEntry s = sub_of("t", name, "fanout");
    s.created_at = created;
    subscribe(s);
  }
  auto active = storage().list_active_subscriptions("t");
  ASSERT_TRUE(active) << active.error().message();
  std::vector<std::string> names;
  for (const auto& s : *active) names.push_back(s.subscription_name);
  // "c" was created at 5 and comes first; "a" and "b" share 10, so the name decides. "s" is
  // missing because it is still paused from above.
  EXPECT_EQ(names, (std::vector<std::string>{"c", "a", "b"}));

  // The backlog age comes from the oldest pending delivery job's score.
  const std::int64_t created = now_ms() - 5000;
  // The pending index is a sorted set scored by creation time and the dead one a plain set. The
  // statistics need only their sizes and the lowest score, so the job ids need no stored jobs
  // behind them.
  raw().cmd({"ZADD", keys().subscription_backlog("pending", "t", "c"), std::to_string(created), "job-1"});
  raw().cmd({"SADD", keys().subscription_backlog("dead", "t", "c"), "job-2"});
  auto backlog = storage().topic_backlog_stats();
  ASSERT_TRUE(backlog) << backlog.error().message();
  for (const auto& b : *backlog) {
    SCOPED_TRACE(b.subscription_name);
    if (b.subscription_name != "c") {
      EXPECT_EQ(b.oldest_pending_age_ms, std::nullopt);
      continue;
    }
    EXPECT_EQ(b.pending, 1);
    EXPECT_EQ(b.dead, 1);
    ASSERT_TRUE(b.oldest_pending_age_ms);
    // The age is measured after the score was written, so it cannot be below 5000. The upper bound
    // leaves a minute for a slow machine.
    EXPECT_GE(*b.oldest_pending_age_ms, 5000);
    EXPECT_LT(*b.oldest_pending_age_ms, 5000 + 60'000);
  }
}

TEST_P(RedisTopicsTest, CursorsAreEntryIdsComparedAsNumbers) {
  subscribe(sub_of("n", "r"));
  // As text "5-10" sorts before "5-9", as numbers after it, so a text comparison anywhere on the
  // way would fail the steps below.
  for (const char* id : {"5-9", "5-10", "6-1"}) add_entry("n", id);

  // Refused without being stored: the reads go on from where they were.
  for (const std::string bad : {"abc", "1-2-3", "5-", "-1", "+5-9", "5-9 ", "6-1-0", "18446744073709551616-0",
                                "5-8", "4"}) {
    SCOPED_TRACE(bad);
    auto moved = storage().ack_topic_cursor("n", "r", bad);
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_FALSE(*moved);
    EXPECT_EQ(find_sub("n", "r")->cursor, std::nullopt);
  }
  EXPECT_EQ(read("n", "r"), (std::vector<std::string>{"5-9", "5-10", "6-1"}));

  struct Step {
    std::string cursor;
    bool moved;
    std::vector<std::string> then_read;
  };
  // The steps build on each other, since each one starts from the cursor the last one left.
  // Confirming the current position again or an earlier one returns false and leaves the reads
  // unchanged.
  const std::vector<Step> steps = {
      {"5-9", true, {"5-10", "6-1"}},
      {"5-10", true, {"6-1"}},  // above 5-9 although it sorts below as text
      {"5-9", false, {"6-1"}},
      {"5-10", false, {"6-1"}},
      {"6-1", true, {}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.cursor);
    auto moved = storage().ack_topic_cursor("n", "r", s.cursor);
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_EQ(*moved, s.moved);
    EXPECT_EQ(read("n", "r"), s.then_read);
  }

  // A cursor stored by an older writer that did not check it reads as 0-0:
  // the reads start at the first entry instead of failing.
  subscribe(sub_of("n", "old"));
  SubEntry legacy = *find_sub("n", "old");
  legacy.cursor = "abc";
  // Written straight to Redis because ack_topic_cursor would refuse this text.
  raw().cmd({"SET", keys().subscription("n", "old"), legacy.to_json()});
  EXPECT_EQ(read("n", "old"), (std::vector<std::string>{"5-9", "5-10", "6-1"}));
  // Since the stored text counts as 0-0, any real entry id lies above it, and the first
  // acknowledgement replaces it with a proper cursor.
  auto moved = storage().ack_topic_cursor("n", "old", "5-9");
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_TRUE(*moved);
  EXPECT_EQ(read("n", "old"), (std::vector<std::string>{"5-10", "6-1"}));
}

// No id follows the largest one: every walk past it must end there instead
// of asking the server for a range that starts after it.
TEST_P(RedisTopicsTest, TheLargestIdEndsEveryWalk) {
  const std::string last = format_stream_id({kU64Max, kU64Max});
  subscribe(sub_of("t", "leaser"));
  subscribe(sub_of("t", "reader"));
  add_entry("t", "5-0");
  add_entry("t", last);
  EXPECT_EQ(lease("t", "leaser", 1000), (std::vector<std::string>{"5-0", last}));
  EXPECT_TRUE(ack("t", "leaser", "5-0"));
  EXPECT_TRUE(ack("t", "leaser", last));
  // Both entries are acknowledged, so this lease has to walk over the largest id and find the end
  // of the stream there.
  EXPECT_TRUE(lease("t", "leaser", 1'000'000).empty());
  EXPECT_TRUE(lease("t", "leaser", 1'000'000).empty());  // from the acknowledged prefix on

  // One entry, the one with the largest id, lies after 5-0, so the lag is 1. Once the cursor
  // stands on that entry nothing can follow, and the count has to be 0 without asking for a range.
  ASSERT_TRUE(*storage().ack_topic_cursor("t", "reader", "5-0"));
  auto stats = storage().topic_log_stats();
  ASSERT_TRUE(stats) << stats.error().message();
  for (const auto& s : *stats) {
    if (s.subscription_name == "reader") {
      EXPECT_EQ(s.lag, 1);
    }
  }
  ASSERT_TRUE(*storage().ack_topic_cursor("t", "reader", last));
  EXPECT_TRUE(read("t", "reader").empty());
  stats = storage().topic_log_stats();
  ASSERT_TRUE(stats) << stats.error().message();
  for (const auto& s : *stats) {
    if (s.subscription_name == "reader") {
      EXPECT_EQ(s.lag, 0);
    }
  }
}

TEST_P(RedisTopicsTest, ConcurrentLeasesNeverShareAMessage) {
  subscribe(sub_of("t", "s"));
  auto other = open_again();
  ASSERT_TRUE(other) << other.error().message();
  constexpr int kRounds = 12;
  constexpr int kMessages = 8;
  // The lease number expected for each message. Nothing is ever acknowledged, so every message is
  // leased again in every round: after the second round the first 8 stand at 2 and the next 8 at
  // 1.
  std::map<std::string, std::int32_t> next_lease;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    for (const auto& id : publish("t", kMessages)) next_lease[id] = 0;
    for (auto& [id, n] : next_lease) ++n;
    // Leases last 50 and rounds lie 100 apart: those taken at 1,000,000 end at 1,000,050, before
    // the next round at 1,000,100.
    const std::int64_t now = 1'000'000 + round * 100;  // every earlier lease has ended
    std::barrier start(2);
    Result<std::vector<LeasedMessage>> got_a = std::vector<LeasedMessage>{};
    Result<std::vector<LeasedMessage>> got_b = std::vector<LeasedMessage>{};
    // Small limits, so that each consumer comes back several times per round.
    auto consume = [&](Storage& s, Result<std::vector<LeasedMessage>>& out) {
      // Lets both consumers start together, so that their calls really overlap.
      start.arrive_and_wait();
      for (;;) {
        auto got = s.lease_topic_messages("t", "s", 3, 50, now);
        if (!got) {
          out = std::unexpected(got.error());
          return;
        }
        // The time is fixed within a round, so a message leased in it does not come due again and
        // the loop ends once all have been handed out.
        if (got->empty()) return;
        out->insert(out->end(), got->begin(), got->end());
      }
    };
    std::thread t([&] { consume(**other, got_b); });
    consume(storage(), got_a);
    t.join();
    ASSERT_TRUE(got_a) << got_a.error().message();
    ASSERT_TRUE(got_b) << got_b.error().message();
    std::map<std::string, std::int32_t> handed_out;
    // The emplace fails if an id was already handed out in this round, to either consumer.
    for (const auto* got : {&*got_a, &*got_b})
      for (const auto& l : *got) EXPECT_TRUE(handed_out.emplace(l.message.id, l.lease).second) << l.message.id;
    // Comparing the whole maps also catches a message that nobody received and a lease counted
    // twice.
    EXPECT_EQ(handed_out, next_lease);
  }
}

TEST_P(RedisTopicsTest, ARacingReleaseNeverUndoesAnAcknowledgement) {
  subscribe(sub_of("t", "s"));
  auto other = open_again();
  ASSERT_TRUE(other) << other.error().message();
  constexpr std::int64_t kNow = 1'000'000;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const auto ids = publish("t", 30);
    // Every round leases at the same time, and exactly the new ids come back only because all
    // earlier messages were acknowledged.
    ASSERT_EQ(lease("t", "s", kNow, 1000, 10), ids);
    std::barrier start(2);
    std::atomic<int> acks_refused{0};
    std::atomic<int> failures{0};
    std::thread releaser([&] {
      start.arrive_and_wait();
      for (const auto& id : ids)
        if (!(*other)->nack_message("t", "s", id, std::nullopt)) ++failures;
    });
    start.arrive_and_wait();
    for (const auto& id : ids) {
      auto r = storage().ack_message("t", "s", id, std::nullopt);
      if (!r) ++failures;
      else if (!*r) ++acks_refused;
    }
    releaser.join();
    EXPECT_EQ(failures.load(), 0);
    // A release before the acknowledgement leaves it acknowledgeable; one
    // after it changes nothing.
    EXPECT_EQ(acks_refused.load(), 0);
    // The leases ended at kNow + 10, so any message whose acknowledgement was lost would be due by
    // now and show up here.
    EXPECT_TRUE(lease("t", "s", kNow + 1'000'000).empty()) << "an acknowledged message came back";
  }
}

TEST_P(RedisTopicsTest, CursorMovesNeverUndoAPauseOrEachOther) {
  subscribe(sub_of("t", "s"));
  const auto ids = publish("t", 40);
  auto other = open_again();
  ASSERT_TRUE(other) << other.error().message();
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    // The previous round left the subscription paused; without this the check for the pause would
    // pass even if this round's pause were lost.
    ASSERT_TRUE(storage().set_subscription_active("t", "s", true));
    // Each round uses the next ten ids, so the third one confirms ids[20] to ids[29] and the
    // cursor always has to move forward.
    const std::size_t from = static_cast<std::size_t>(round) * 10;
    std::barrier start(2);
    std::atomic<int> failures{0};
    // Two consumers confirm the same ids in order; one also pauses the
    // subscription half way through.
    std::thread t([&] {
      start.arrive_and_wait();
      for (std::size_t i = from; i < from + 10; ++i) {
        // A false result is expected here whenever the other consumer has already confirmed the
        // same id, so only errors are counted.
        if (!(*other)->ack_topic_cursor("t", "s", ids[i])) ++failures;
        if (i == from + 4 && !(*other)->set_subscription_active("t", "s", false)) ++failures;
      }
    });
    start.arrive_and_wait();
    for (std::size_t i = from; i < from + 10; ++i)
      if (!storage().ack_topic_cursor("t", "s", ids[i])) ++failures;
    t.join();
    EXPECT_EQ(failures.load(), 0);
    const auto s = find_sub("t", "s");
    ASSERT_TRUE(s);
    // A cursor move that wrote back a whole subscription read before the pause would make it
    // active again; in the same way an older copy could put back an earlier cursor.
    EXPECT_FALSE(s->active) << "a cursor move undid the pause";
    EXPECT_EQ(s->cursor, ids[from + 9]) << "the cursor went backwards";
  }
}

TEST_P(RedisTopicsTest, LeasesPassAnAcknowledgedPrefixWithoutLosingAnything) {
  subscribe(sub_of("t", "s"));
  const auto m = publish("t", 5);
  constexpr std::int64_t T = 1'000'000;
  EXPECT_EQ(lease("t", "s", T), m);
  // Only m[0] and m[1] form an unbroken acknowledged prefix. m[3] lies behind the open m[2], so a
  // lease that skipped up to the highest acknowledgement would lose m[2].
  for (int i : {0, 1, 3}) EXPECT_TRUE(ack("t", "s", m[static_cast<std::size_t>(i)]));
  EXPECT_EQ(lease("t", "s", T + 5000), (std::vector<std::string>{m[2], m[4]}));
  EXPECT_TRUE(ack("t", "s", m[2]));
  EXPECT_TRUE(ack("t", "s", m[4]));
  // The whole stream is acknowledged by now, so the next lease starts behind it and still has to
  // find what is appended afterwards.
  const auto later = publish("t", 1);
  EXPECT_EQ(lease("t", "s", T + 10000), later);
  EXPECT_EQ(lease("t", "s", T + 20000), later);  // its lease ran out, nothing acknowledged it
  // The lease just taken runs until T + 21000, so the same time finds nothing due.
  EXPECT_TRUE(lease("t", "s", T + 20000).empty());
}

TEST_P(RedisTopicsTest, LeaseDeadlinesSaturate) {
  subscribe(sub_of("t", "s"));
  const auto m = publish("t", 2);
  // The sum of time and visibility would overflow. The deadline stops at the largest value instead
  // of wrapping to a negative one, which would make the message due at once.
  auto got = storage().lease_topic_messages("t", "s", 1, kI64Max, kI64Max - 10);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  const std::string hash = keys().subscription_deliveries("t", "s");
  EXPECT_EQ(raw().cmd({"HGET", hash, m[0]}).text, std::to_string(kI64Max));
  // The first message is still leased one step before the largest time, so only the second comes
  // back although five were asked for. Its own deadline saturates too.
  EXPECT_EQ(lease("t", "s", kI64Max - 1, 5), (std::vector<std::string>{m[1]}));
  EXPECT_EQ(raw().cmd({"HGET", hash, m[1]}).text, std::to_string(kI64Max));
  got = storage().lease_topic_messages("t", "s", 5, -5000, 2000);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->empty());  // both leases still run at 2000
  // A negative visibility is no visibility: the lease ends at once.
  const auto fresh = publish("t", 1);
  got = storage().lease_topic_messages("t", "s", 5, -5000, 2000);
  ASSERT_TRUE(got) << got.error().message();
  // The deadline is 2000 + 0, not 2000 - 5000, so the stored value equals the time of the lease.
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(raw().cmd({"HGET", hash, fresh[0]}).text, "2000");
}

TEST_P(RedisTopicsTest, LagCountsEntriesAfterTheCursorFromEitherSide) {
  subscribe(sub_of("t", "none"));
  subscribe(sub_of("t", "early"));
  subscribe(sub_of("t", "late"));
  subscribe(sub_of("t", "last"));
  // A fanout subscription has no log to lag behind, so it must not appear in the statistics.
  subscribe(sub_of("t", "fan", "fanout"));
  const auto ids = publish("t", 2300);  // more than one page on both sides of a middle cursor
  // ids[99] is the 100th entry, which leaves 2300 - 100 = 2200 after it; ids[2199] is the 2200th
  // and leaves 100.
  ASSERT_TRUE(*storage().ack_topic_cursor("t", "early", ids[99]));
  ASSERT_TRUE(*storage().ack_topic_cursor("t", "late", ids[2199]));
  ASSERT_TRUE(*storage().ack_topic_cursor("t", "last", ids.back()));
  auto stats = storage().topic_log_stats();
  ASSERT_TRUE(stats) << stats.error().message();
  // Holds the lag and whether there is an age of the oldest unacknowledged entry. With a lag of 0
  // there is no such entry and so no age.
  std::map<std::string, std::pair<std::int64_t, bool>> got;
  for (const auto& s : *stats) got[s.subscription_name] = {s.lag, s.oldest_unacked_age_ms.has_value()};
  EXPECT_EQ(got, (std::map<std::string, std::pair<std::int64_t, bool>>{
                     {"none", {2300, true}}, {"early", {2200, true}}, {"late", {100, true}}, {"last", {0, false}}}));
}

TEST_P(RedisTopicsTest, PurgeTrimsBehindEveryCursorAndForgetsTheirDeliveries) {
  subscribe(sub_of("t", "a"));
  subscribe(sub_of("t", "b"));
  const auto m = publish("t", 8);
  ASSERT_EQ(lease("t", "a", 1000), m);
  ASSERT_TRUE(*storage().ack_topic_cursor("t", "a", m[4]));
  ASSERT_TRUE(*storage().ack_topic_cursor("t", "b", m[7]));
  // The lowest cursor decides: a stands at m[4] and b at m[7], so m[0] to m[4] go, five entries,
  // and m[5] stays because a has not confirmed it.
  EXPECT_EQ(purge(now_ms()), 5u);
  EXPECT_EQ(stream_ids("t"), (std::vector<std::string>{m[5], m[6], m[7]}));
  // Only the states of entries still in the stream stay.
  EXPECT_EQ(delivery_fields("t", "a"),
            (std::set<std::string>{m[5], "n:" + m[5], m[6], "n:" + m[6], m[7], "n:" + m[7]}));

  // One subscription without a cursor holds the trim back.
  subscribe(sub_of("t", "c"));
  EXPECT_EQ(purge(now_ms()), 0u);
  EXPECT_EQ(stream_ids("t").size(), 3u);
}

TEST_P(RedisTopicsTest, PurgeTrimsUpToACursorWithTheLargestSequence) {
  subscribe(sub_of("t", "a"));
  for (const char* id : {"7-5", "7-18446744073709551615", "8-0"}) add_entry("t", id);
  // The sequence has no room for a next value, so the first id to keep is found by carrying into
  // the first number, which gives 8-0. Adding 1 to the sequence alone would wrap to 7-0 and trim
  // nothing.
  ASSERT_TRUE(*storage().ack_topic_cursor("t", "a", "7-18446744073709551615"));
  EXPECT_EQ(purge(now_ms()), 2u);
  EXPECT_EQ(stream_ids("t"), (std::vector<std::string>{"8-0"}));
}

TEST_P(RedisTopicsTest, PurgeRemovesExpiredEntriesOfSubscribedAndDeclaredTopics) {
  subscribe(sub_of("t", "s"));
  const std::int64_t now = 50'000;
  // The four messages surround the limit: an expiry equal to the purge time already counts as
  // expired, one a step later does not, and a message without an expiry stays.
  const auto before = publish("t", 1, now - 1);
  const auto at_now = publish("t", 1, now);
  const auto after = publish("t", 1, now + 1);
  const auto never = publish("t", 1);
  // Leased at 1000, long before any of them expires, so that all four have delivery states for the
  // purge to clean up.
  ASSERT_EQ(lease("t", "s", 1000).size(), 4u);
  // A declared topic keeps messages without subscribers; once expired they go.
  ASSERT_TRUE(storage().declare_topic("d", TopicMode::Log, 1000));
  const auto declared = publish("d", 2, now - 5);
  publish("undeclared", 1, now - 5);  // nobody reads it, nothing declares it: left alone

  // Two expired entries of "t" and two of "d".
  EXPECT_EQ(purge(now), 4u);
  EXPECT_EQ(stream_ids("t"), (std::vector<std::string>{after[0], never[0]}));
  EXPECT_TRUE(stream_ids("d").empty());
  EXPECT_EQ(stream_ids("undeclared").size(), 1u);
  EXPECT_EQ(delivery_fields("t", "s"), (std::set<std::string>{after[0], "n:" + after[0], never[0], "n:" + never[0]}));
}

TEST_P(RedisTopicsTest, PurgeRemovesWhatEveryLogSubscriptionAcknowledged) {
  subscribe(sub_of("t", "x"));
  subscribe(sub_of("t", "y"));
  const auto m = publish("t", 3);
  ASSERT_EQ(lease("t", "x", 1000), m);
  // x acknowledges the first two and y below only the second, so m[1] alone is done for both. It
  // goes from the middle of the stream, while m[0] has to wait for y.
  EXPECT_TRUE(ack("t", "x", m[0]));
  EXPECT_TRUE(ack("t", "x", m[1]));
  // y has never leased: nothing is acknowledged by every subscription.
  EXPECT_EQ(purge(now_ms()), 0u);
  ASSERT_EQ(lease("t", "y", 1000), m);
  EXPECT_TRUE(ack("t", "y", m[1]));
  EXPECT_EQ(purge(now_ms()), 1u);
  EXPECT_EQ(stream_ids("t"), (std::vector<std::string>{m[0], m[2]}));
  for (const char* sub : {"x", "y"}) {
    SCOPED_TRACE(sub);
    const auto fields = delivery_fields("t", sub);
    EXPECT_FALSE(fields.contains(m[1]));
    EXPECT_FALSE(fields.contains("n:" + m[1]));
    // x has acknowledged m[0], but the entry is still in the stream; dropping its state would hand
    // it to x again.
    EXPECT_TRUE(fields.contains(m[0]));
  }
}

TEST_P(RedisTopicsTest, PurgeForgetsTheIdempotencyKeyOfAnEntryItDeletes) {
  // Declared without a retention time, so the message stored without an expiry is kept for good
  // and only the one expiring at 10 falls to the purge at 100.
  ASSERT_TRUE(storage().declare_topic("t", TopicMode::Log, std::nullopt));
  auto first = storage().append_topic_message_once("t", "k", Bytes{1}, std::nullopt, std::nullopt, 10);
  ASSERT_TRUE(first) << first.error().message();
  auto kept = storage().append_topic_message_once("t", "j", Bytes{2}, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(raw().integer({"HLEN", keys().topic_idempotency("t")}), 2);
  EXPECT_EQ(purge(100), 1u);
  EXPECT_EQ(raw().strings({"HKEYS", keys().topic_idempotency("t")}), std::vector<std::string>{"j"});
  // The key is free again: a publish under it appends a new message.
  auto again = storage().append_topic_message_once("t", "k", Bytes{3}, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(again) << again.error().message();
  // The payload tells a new message from the first one, which a key still remembered would have
  // returned.
  EXPECT_EQ(again->payload, Bytes{3});
  EXPECT_EQ(stream_ids("t"), (std::vector<std::string>{kept->id, again->id}));
}

TEST_P(RedisTopicsTest, PurgeStaysWithinItsBudgetAcrossTopics) {
  for (const char* t : {"t", "u"}) subscribe(sub_of(t, "s"));
  // 25 expired entries in two topics. The limit covers the whole call, so the purges remove 10, 10
  // and 5; a limit per topic would already take 20 in the first one.
  publish("t", 15, 10);
  publish("u", 10, 10);
  EXPECT_EQ(purge(100, 0), 0u);
  EXPECT_EQ(purge(100, 10), 10u);
  EXPECT_EQ(purge(100, 10), 10u);
  EXPECT_EQ(purge(100, 10), 5u);
  EXPECT_EQ(purge(100, 10), 0u);
}

TEST_P(RedisTopicsTest, UnsubscribingAndTheSweepDropTheDeliveryStates) {
  subscribe(sub_of("t", "s"));
  SubEntry owned = sub_of("t", "eph");
  owned.owner_worker_id = "gone";
  owned.durable = false;
  subscribe(owned);
  publish("t", 2);
  ASSERT_EQ(lease("t", "s", 1000).size(), 2u);
  ASSERT_EQ(lease("t", "eph", 1000).size(), 2u);
  const auto exists = [&](const std::string& key) { return raw().integer({"EXISTS", key}); };
  // Makes sure the hash was there, so that its absence after the unsubscribe means something.
  ASSERT_EQ(exists(keys().subscription_deliveries("t", "s")), 1);

  auto gone = storage().unsubscribe("t", "s");
  ASSERT_TRUE(gone) << gone.error().message();
  EXPECT_TRUE(*gone);
  EXPECT_EQ(exists(keys().subscription_deliveries("t", "s")), 0);
  // A lease or settle after the unsubscribe writes nothing back.
  EXPECT_TRUE(lease("t", "s", 1000).empty());
  EXPECT_EQ(exists(keys().subscription_deliveries("t", "s")), 0);

  // The sweep removes an old orphaned subscription the same way.
  SubEntry old = *find_sub("t", "eph");
  old.created_at = now_ms() - 120'000;
  // Written directly, because registering again would keep the stored creation time.
  raw().cmd({"SET", keys().subscription("t", "eph"), old.to_json()});
  auto reaped = storage().reap_ephemeral_subscriptions({});
  ASSERT_TRUE(reaped) << reaped.error().message();
  // Only "eph" is left to remove. Its delivery hash, its place in the owner's set and its place in
  // the set of all subscriptions have to go with it.
  EXPECT_EQ(*reaped, 1u);
  EXPECT_EQ(exists(keys().subscription_deliveries("t", "eph")), 0);
  EXPECT_EQ(raw().integer({"SCARD", keys().subscriptions_of_owner("gone")}), 0);
  EXPECT_EQ(raw().integer({"SCARD", keys().subscriptions_all()}), 0);
}

TEST_P(RedisTopicsTest, AStoredDocumentThatDoesNotParseIsAJsonError) {
  raw().cmd({"SET", keys().subscription("t", "s"), "{not json"});
  // The listing finds documents through this set, so the broken one has to be a member to be read
  // at all.
  raw().cmd({"SADD", keys().subscriptions_all(), subscription_member("t", "s")});
  auto leased = storage().lease_topic_messages("t", "s", 5, 1000, 1000);
  // Both leasing and reading need the subscription document first. A broken one has to surface as
  // an error, since an empty result would look like a topic with nothing to deliver.
  ASSERT_FALSE(leased);
  EXPECT_EQ(leased.error().kind(), CoreError::Kind::Json);
  auto read = storage().read_topic_messages("t", "s", 5);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), CoreError::Kind::Json);
  auto listed = storage().list_subscriptions();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), CoreError::Kind::Json);
  // Valid JSON, but an array where a topic declaration is expected, which counts as a Json error
  // too.
  raw().cmd({"HSET", keys().topics(), "bad", "[]"});
  auto topic = storage().get_topic("bad");
  ASSERT_FALSE(topic);
  EXPECT_EQ(topic.error().kind(), CoreError::Kind::Json);
  // A declaration over a value that does not parse starts afresh.
  ASSERT_TRUE(storage().declare_topic("bad", TopicMode::Log, 5));
  topic = storage().get_topic("bad");
  ASSERT_TRUE(topic) << topic.error().message();
  EXPECT_EQ((*topic)->retention_ms, 5);
}

// The TEST_P bodies above run only once their suite is instantiated with a backend.
KESTAL_REDIS_BACKEND(RedisTopicsTest);

}  // namespace
}  // namespace kestal
