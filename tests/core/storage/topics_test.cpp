// Declared topics, subscriptions, the message log of "log" topics (appending,
// cursor reading, lag, leases with acknowledgements, races between leases,
// trimming), the ephemeral sweep and the backlog statistics, on SQLite and
// PostgreSQL.
#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "assert_ok.hpp"
#include "kestal/statements/dead_letters.hpp"
#include "kestal/statements/jobs_inserts.hpp"
#include "kestal/statements/topics_deliveries.hpp"
#include "kestal/storage/sql_common/topics.hpp"
#include "kestal/storage/sql_common/topics_backlog.hpp"
#include "kestal/storage/sql_common/topics_leases.hpp"
#include "kestal/storage/sql_common/topics_log.hpp"
#include "kestal/storage/sql_common/topics_purge.hpp"
#include "sql_conn_fixtures.hpp"

namespace kestal::storage::sql_common {
namespace {

using testing::AnyConn;

using testing::sql_conn;

// Exercises the topic functions directly on one SQL connection, with the clock passed in as a
// number so that lease ends, expiry and ages can be tested to the exact tick. Tests subscribe,
// publish, and then read by cursor or lease and acknowledge; the purge tests build on the cursors
// and delivery rows this leaves behind. Raw SQL is used to look at delivery rows and to set up
// states that the functions refuse to create. This helper builds the subscription entries: one
// with an owner is ephemeral, one without is durable.
SubEntry subscription(std::string topic, std::string name, std::int64_t created_at,
                      std::optional<std::string> owner = std::nullopt, std::string mode = "fanout") {
  SubEntry s;
  s.topic = std::move(topic);
  s.subscription_name = std::move(name);
  s.task_name = "task";
  s.queue = "q";
  s.active = true;
  s.durable = !owner.has_value();
  s.owner_worker_id = std::move(owner);
  s.created_at = created_at;
  s.mode = std::move(mode);
  return s;
}

// Keeps the order of the result, so a comparison with the ids from publish checks the order too.
std::vector<std::string> ids_of(const std::vector<TopicMessage>& v) {
  std::vector<std::string> out;
  for (const auto& m : v) out.push_back(m.id);
  return out;
}

std::vector<std::string> ids_of(const std::vector<LeasedMessage>& v) {
  std::vector<std::string> out;
  for (const auto& m : v) out.push_back(m.message.id);
  return out;
}

// Gives the tests two views of one held connection: c() for the functions under test, raw() for
// SQL that goes past them. Both see the same rows.
class TopicTest : public testing::ConnDialectTest {
 protected:
  SqlConn c() { return sc(); }
  AnyConn& raw() { return held(); }

  // Has no owner, so the subscription is durable and the ephemeral sweep leaves it alone. The mode
  // defaults to "log" because fanout subscriptions can neither read nor lease.
  void subscribe(const std::string& topic, const std::string& name, const std::string& mode = "log") {
    ASSERT_TRUE(register_subscription(c(), subscription(topic, name, 1, std::nullopt, mode)));
  }
  // Appends `n` messages to the topic and returns their ids, oldest first.
  std::vector<std::string> publish(const std::string& topic, int n, std::int64_t now = 1000,
                                   std::optional<std::int64_t> expires_at = std::nullopt) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      auto m = append_topic_message(c(), topic, sql::Bytes{static_cast<std::uint8_t>(i)}, std::nullopt, std::nullopt,
                                    expires_at, now);
      EXPECT_OK(m);
      if (m) out.push_back(m->id);
    }
    return out;
  }
  // Does not confirm anything; the same messages come back until ack_topic_cursor moves the
  // cursor.
  std::vector<std::string> read(const std::string& topic, const std::string& sub, std::int64_t limit = 100) {
    auto r = read_topic_messages(c(), topic, sub, limit);
    EXPECT_OK(r);
    return r ? ids_of(*r) : std::vector<std::string>{};
  }
  std::vector<LeasedMessage> lease(const std::string& topic, const std::string& sub, std::int64_t limit,
                                   std::int64_t visibility, std::int64_t now) {
    auto r = lease_topic_messages(c(), topic, sub, limit, visibility, now);
    EXPECT_OK(r);
    return r ? *r : std::vector<LeasedMessage>{};
  }
  // Leases every leasable message of the topic to `sub` and acknowledges
  // those listed in `which`.
  void lease_and_ack(const std::string& topic, const std::string& sub, const std::vector<std::string>& which) {
    // Leases at 100 with a window of 30. Messages not listed in `which` keep an unacknowledged
    // delivery row, and that matters to the purge tests: such a row makes `sub` a leaser of the
    // topic without confirming the message.
    for (const auto& l : lease(topic, sub, 100, 30, 100)) {
      if (std::find(which.begin(), which.end(), l.message.id) == which.end()) continue;
      auto acked = ack_message(c(), topic, sub, l.message.id, l.lease);
      ASSERT_OK(acked);
      EXPECT_TRUE(*acked);
    }
  }
  // (acked, attempts, lease_expires_at) of one delivery, if it exists.
  std::optional<std::tuple<bool, std::int32_t, std::int64_t>> delivery(const std::string& sub, const std::string& id) {
    // Raw statements are not translated, so the placeholders follow the dialect: ? for SQLite, $1
    // and $2 for PostgreSQL.
    sql::Statement s{sql::Dialect::Sqlite == dialect()
                         ? "SELECT acked, attempts, lease_expires_at FROM topic_deliveries WHERE subscription_name = ? "
                           "AND message_id = ?"
                         : "SELECT acked, attempts, lease_expires_at FROM topic_deliveries WHERE subscription_name = $1 "
                           "AND message_id = $2",
                     {sql::text(sub), sql::text(id)}, false};
    auto rows = raw().query(s);
    EXPECT_OK(rows);
    if (!rows || rows->empty()) return std::nullopt;
    const auto& r = (*rows)[0];
    return std::make_tuple(*r.boolean(0), *r.i32(1), *r.i64(2));
  }
  std::int64_t count(const std::string& table) {
    // The table name is pasted into the text because SQL cannot bind identifiers as parameters.
    auto rows = raw().query(sql::Statement{"SELECT COUNT(*) FROM " + table, {}, false});
    EXPECT_OK(rows);
    return rows ? *(*rows)[0].i64(0) : -1;
  }

  // Keyed by topic and name, so that comparisons do not depend on the listing order and equal
  // names on different topics stay apart.
  std::map<std::pair<std::string, std::string>, SubEntry> subscriptions() {
    auto all = list_subscriptions(c());
    EXPECT_OK(all);
    std::map<std::pair<std::string, std::string>, SubEntry> out;
    if (all)
      for (auto& s : *all) out.emplace(std::make_pair(s.topic, s.subscription_name), s);
    return out;
  }
};

// ---------------------------------------------------------------- topics and subscriptions

TEST_P(TopicTest, DeclarationsAreCheckedBeforeTheDatabase) {
  struct Case {
    const char* name;
    TopicMode mode;
    std::optional<std::int64_t> retention;
    std::string message;
  };
  // The middle case breaks both rules and expects the mode message, which fixes the order of the
  // checks.
  const Case refused[] = {
      {"fanout", TopicMode::Fanout, std::nullopt, "config error: only \"log\" topics are declarable, got Fanout"},
      {"mode before retention", TopicMode::Fanout, -1,
       "config error: only \"log\" topics are declarable, got Fanout"},
      {"negative retention", TopicMode::Log, -1, "config error: topic retention_ms must be non-negative"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    auto d = declare_topic(c(), "t", r.mode, r.retention, 5);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind(), CoreError::Kind::Config);
    EXPECT_EQ(d.error().message(), r.message);
  }
  // An empty listing shows that none of the refused declarations left a row behind.
  auto listed = list_declared_topics(c());
  ASSERT_OK(listed);
  EXPECT_TRUE(listed->empty());
}

TEST_P(TopicTest, RedeclaringReplacesTheRetentionAndKeepsCreatedAt) {
  struct Step {
    std::optional<std::int64_t> retention;
    std::int64_t now;
  };
  // The retention goes from none to 60000, back to none and then to 0, so a redeclaration must be
  // able to clear a value, and 0 must stay distinct from none.
  const Step steps[] = {{std::nullopt, 100}, {60000, 200}, {std::nullopt, 300}, {0, 400}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.now);
    ASSERT_TRUE(declare_topic(c(), "orders", TopicMode::Log, s.retention, s.now));
    auto t = get_topic(c(), "orders");
    ASSERT_OK(t);
    ASSERT_TRUE(t->has_value());
    // The last field stays 100, the time of the first declaration, while `now` goes up to 400.
    EXPECT_EQ(**t, (DeclaredTopic{"orders", TopicMode::Log, s.retention, 100}));
  }
  // A topic that was never declared is a success with an empty optional, not an error.
  auto missing = get_topic(c(), "never");
  ASSERT_OK(missing);
  EXPECT_FALSE(missing->has_value());
}

TEST_P(TopicTest, OnlyTheExactTextLogReadsAsLog) {
  ASSERT_TRUE(declare_topic(c(), "a", TopicMode::Log, std::nullopt, 1));
  // Raw SQL is needed because declare_topic refuses any mode but log. The match is case-sensitive:
  // "LOG" reads as fanout.
  ASSERT_TRUE(raw().exec_script("INSERT INTO topics (name, mode, created_at) VALUES ('b', 'LOG', 2), "
                                "('c', 'fanout', 3)"));
  auto all = list_declared_topics(c());
  ASSERT_OK(all);
  std::map<std::string, TopicMode> modes;
  for (const auto& t : *all) modes[t.name] = t.mode;
  EXPECT_EQ(modes, (std::map<std::string, TopicMode>{
                       {"a", TopicMode::Log}, {"b", TopicMode::Fanout}, {"c", TopicMode::Fanout}}));
}

TEST_P(TopicTest, ReregisteringKeepsActiveCreatedAtAndCursor) {
  SubEntry first = subscription("t", "s", 100, "w1", "log");
  // Three settings that the second registration leaves at their defaults, to show that they are
  // replaced and not merged.
  first.priority = 5;
  first.max_retries = 2;
  first.timeout_ms = 900;
  ASSERT_TRUE(register_subscription(c(), first));
  ASSERT_TRUE(*set_subscription_active(c(), "t", "s", false));
  // Set by SQL because no message "m7" exists; the value just has to be recognisable after the
  // second registration.
  ASSERT_TRUE(raw().exec_script("UPDATE topic_subscriptions SET cursor = 'm7'"));

  SubEntry again = subscription("t", "s", 999, std::nullopt, "LOG");  // stored as "fanout"
  again.task_name = "task2";
  again.queue = "q2";
  again.active = true;
  again.durable = true;
  ASSERT_TRUE(register_subscription(c(), again));

  // Starts from the second entry: its task, queue, owner and unset priority, retries and timeout
  // all win over the first. The lines below name the fields that do not follow it.
  SubEntry want = again;
  want.mode = "fanout";
  want.active = false;       // stays paused
  want.created_at = 100;     // first registration
  want.cursor = "m7";        // read position kept
  EXPECT_EQ(subscriptions(), (std::map<std::pair<std::string, std::string>, SubEntry>{{{"t", "s"}, want}}));
}

TEST_P(TopicTest, ActiveListingOrderPauseAndUnsubscribe) {
  for (const auto& s : {subscription("t", "b", 10), subscription("t", "a", 10), subscription("t", "c", 5),
                        subscription("t", "paused", 1), subscription("other", "a", 1)})
    ASSERT_TRUE(register_subscription(c(), s));
  ASSERT_TRUE(*set_subscription_active(c(), "t", "paused", false));

  auto active = list_active_subscriptions(c(), "t");
  ASSERT_OK(active);
  std::vector<std::string> names;
  for (const auto& s : *active) names.push_back(s.subscription_name);
  // Ordered by creation time, then by name: "c" was created at 5, "a" and "b" both at 10.
  // "paused", created at 1, would come first if it were listed.
  EXPECT_EQ(names, (std::vector<std::string>{"c", "a", "b"}));

  struct Case {
    const char* name;
    std::function<Result<bool>()> run;
    bool want;
  };
  // Run in this order against the same rows. A call that finds no such subscription gives false,
  // so the second unsubscribe shows that the first one deleted the row.
  const Case cases[] = {
      {"pause unknown", [&] { return set_subscription_active(c(), "t", "nope", false); }, false},
      {"resume", [&] { return set_subscription_active(c(), "t", "paused", true); }, true},
      {"unsubscribe", [&] { return unsubscribe(c(), "t", "a"); }, true},
      {"unsubscribe again", [&] { return unsubscribe(c(), "t", "a"); }, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = k.run();
    ASSERT_OK(r);
    EXPECT_EQ(*r, k.want);
  }
  auto left = subscriptions();
  EXPECT_TRUE(left.contains({"other", "a"}));  // same name on another topic stays
  EXPECT_FALSE(left.contains({"t", "a"}));
  EXPECT_TRUE(left.at({"t", "paused"}).active);
}

TEST_P(TopicTest, EphemeralSweepDeletesOldOrphansOnly) {
  const std::int64_t now = 1'000'000;
  // The comparison is strict: a row created exactly at the cutoff is kept, one created a tick
  // earlier may go.
  const std::int64_t cutoff = now - kEphemeralGraceMs;
  for (const auto& s : {subscription("t", "live-owner", 0, "w1"), subscription("t", "dead-owner", 0, "w2"),
                        subscription("t", "at-cutoff", cutoff, "w2"), subscription("t", "just-before", cutoff - 1, "w3"),
                        subscription("t", "unowned", 0)})
    ASSERT_TRUE(register_subscription(c(), s));

  const std::vector<std::string> live = {"w1"};
  auto n = reap_ephemeral_subscriptions(c(), live, now);
  ASSERT_OK(n);
  // "dead-owner" and "just-before" are owned, ownerless in practice as w2 and w3 are not live, and
  // older than the cutoff.
  EXPECT_EQ(*n, 2u);
  auto left = subscriptions();
  EXPECT_EQ(left.size(), 3u);
  for (const char* kept : {"live-owner", "at-cutoff", "unowned"}) EXPECT_TRUE(left.contains({"t", kept})) << kept;

  // Nobody live: every owned row before the cutoff goes, never an unowned one.
  n = reap_ephemeral_subscriptions(c(), {}, now);
  ASSERT_OK(n);
  // This time "live-owner" goes as well. "at-cutoff" stays although its owner is gone, because the
  // age limit still holds.
  EXPECT_EQ(*n, 1u);
  left = subscriptions();
  EXPECT_EQ(left.size(), 2u);
  EXPECT_TRUE(left.contains({"t", "unowned"}));
}

// ---------------------------------------------------------------- backlog

statements::NewJobRow job_of(std::string id, std::optional<std::string> topic, std::optional<std::string> sub,
                             std::int32_t status, std::int64_t created_at) {
  statements::NewJobRow j;
  j.id = std::move(id);
  j.queue = "q";
  j.task_name = "task";
  j.status = status;
  j.created_at = created_at;
  j.scheduled_at = created_at;
  j.topic = std::move(topic);
  j.subscription_name = std::move(sub);
  return j;
}

statements::DeadLetterRow dead_of(std::string id, std::string topic, std::string sub) {
  statements::DeadLetterRow d;
  d.entry.id = std::move(id);
  // Derived from the entry's own id, so "d1" refers to a job "j-d1"; no such job is stored, and
  // the count does not need one.
  d.entry.original_job_id = "j-" + d.entry.id;
  d.entry.queue = "q";
  d.entry.task_name = "task";
  d.topic = std::move(topic);
  d.subscription_name = std::move(sub);
  return d;
}

TEST_P(TopicTest, BacklogCountsJobsAndDeadLettersPerSubscription) {
  ASSERT_TRUE(register_subscription(c(), subscription("t", "fan", 1)));
  ASSERT_TRUE(register_subscription(c(), subscription("t", "log", 1, std::nullopt, "log")));
  // For "fan", j1 and j2 (status 0) count as pending, j3 (status 1) goes into the second figure,
  // and j4 (status 2) into neither. j5 names a subscription that is not registered, and j6 belongs
  // to no topic.
  const statements::NewJobRow jobs[] = {
      job_of("j1", "t", "fan", 0, 1000), job_of("j2", "t", "fan", 0, 4000), job_of("j3", "t", "fan", 1, 500),
      job_of("j4", "t", "fan", 2, 10),   job_of("j5", "t", "gone", 0, 10),  job_of("j6", std::nullopt, std::nullopt, 0, 1)};
  for (const auto& j : jobs) ASSERT_TRUE(c().execute(statements::insert_job(dialect(), j))) << j.id;
  for (const auto& d : {dead_of("d1", "t", "fan"), dead_of("d2", "t", "fan"), dead_of("d3", "t", "gone")})
    ASSERT_TRUE(c().execute(statements::insert_dead_letter(dialect(), d))) << d.entry.id;

  auto stats = topic_backlog_stats(c(), 5000);
  ASSERT_OK(stats);
  std::map<std::string, statements::SubscriptionBacklog> by_name;
  for (const auto& b : *stats) by_name.emplace(b.subscription_name, b);
  // The age comes from the oldest pending job: 5000 - 1000 = 4000. j3 was created earlier, at 500,
  // but is not pending. "log" has no jobs and is still listed, with zeros and no age; "gone" is
  // not listed even though a job and a dead letter name it.
  EXPECT_EQ(by_name, (std::map<std::string, statements::SubscriptionBacklog>{
                         {"fan", {"t", "fan", "task", "q", true, true, 2, 1, 2, 4000}},
                         {"log", {"t", "log", "task", "q", true, true, 0, 0, 0, std::nullopt}}}));
}

// ---------------------------------------------------------------- cursor reading

TEST_P(TopicTest, AppendStoresTheMessageAsGiven) {
  // The bytes 0 and 255 would be damaged if the payload were handled as text. The message expires
  // at 77, before its creation at 1000, and is still read back below: reading does not look at the
  // expiry, the purge does.
  auto m = append_topic_message(c(), "t", sql::Bytes{0, 255, 7}, std::string("{\"k\":1}"), std::nullopt, 77, 1000);
  ASSERT_OK(m);
  EXPECT_EQ(m->id.size(), 36u);
  // Subscribed after the append: without a cursor a reader starts at the oldest stored message,
  // not at the time it joined.
  subscribe("t", "s");
  auto back = read_topic_messages(c(), "t", "s", 10);
  ASSERT_OK(back);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0], (TopicMessage{m->id, "t", sql::Bytes{0, 255, 7}, "{\"k\":1}", std::nullopt, 1000, 77}));
}

TEST_P(TopicTest, ReadingFollowsTheCursorWhichOnlyMovesForward) {
  subscribe("t", "s");
  subscribe("t", "fan", "fanout");
  const auto ids = publish("t", 4);
  // These must not turn up in any read of "t".
  publish("other", 2);

  struct ReadCase {
    const char* name;
    std::string sub;
    std::int64_t limit;
    std::vector<std::string> want;
  };
  // A limit of 0 or less gives an empty page, and so does a subscription that is unknown or not in
  // log mode; none of them is an error.
  const ReadCase reads[] = {
      {"from the oldest, other topics never seen", "s", 100, ids},
      {"limit", "s", 2, {ids[0], ids[1]}},
      {"limit 0", "s", 0, {}},
      {"negative limit", "s", -5, {}},
      {"fanout subscription", "fan", 100, {}},
      {"unknown subscription", "nope", 100, {}},
  };
  for (const auto& r : reads) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(read("t", r.sub, r.limit), r.want);
  }

  struct AckCase {
    const char* name;
    std::string sub;
    std::string cursor;
    bool moved;
    std::vector<std::string> then_read;
  };
  // Run in this order on one cursor. `then_read` is what "s" reads after each step, also when the
  // step names another subscription, so a refused ack must leave the cursor of "s" alone.
  const AckCase acks[] = {
      {"first ack", "s", ids[1], true, {ids[2], ids[3]}},
      {"same value", "s", ids[1], false, {ids[2], ids[3]}},
      {"backwards", "s", ids[0], false, {ids[2], ids[3]}},
      {"forward", "s", ids[2], true, {ids[3]}},
      {"fanout subscription", "fan", ids[3], false, {ids[3]}},
      {"unknown subscription", "nope", ids[3], false, {ids[3]}},
  };
  for (const auto& a : acks) {
    SCOPED_TRACE(a.name);
    auto moved = ack_topic_cursor(c(), "t", a.sub, a.cursor);
    ASSERT_OK(moved);
    EXPECT_EQ(*moved, a.moved);
    EXPECT_EQ(read("t", "s"), a.then_read);
  }
}

TEST_P(TopicTest, LogStatsCountWhatLiesAfterEachCursor) {
  subscribe("t", "behind");
  subscribe("t", "caught-up");
  subscribe("t", "next-is-future");
  subscribe("t", "fan", "fanout");
  subscribe("empty", "s");
  // Three messages created at 1000, 3000 and 9000. The braces make this an initializer_list, which
  // cannot be indexed, hence the copy into a vector.
  const auto ids = {publish("t", 1, 1000)[0], publish("t", 1, 3000)[0], publish("t", 1, 9000)[0]};
  const std::vector<std::string> v(ids);
  ASSERT_TRUE(*ack_topic_cursor(c(), "t", "behind", v[0]));
  ASSERT_TRUE(*ack_topic_cursor(c(), "t", "caught-up", v[2]));
  ASSERT_TRUE(*ack_topic_cursor(c(), "t", "next-is-future", v[1]));

  // At 5000, "behind" has two messages after v[0], the older one created at 3000: lag 2, age 2000.
  // The fanout subscription is not listed, while one on a topic without messages appears with a
  // lag of 0.
  auto stats = topic_log_stats(c(), 5000);
  ASSERT_OK(stats);
  std::map<std::string, SubscriptionLag> by_name;
  for (const auto& s : *stats) by_name.emplace(s.topic + "/" + s.subscription_name, s);
  EXPECT_EQ(by_name, (std::map<std::string, SubscriptionLag>{
                         {"t/behind", {"t", "behind", v[0], 2, 2000}},
                         {"t/caught-up", {"t", "caught-up", v[2], 0, std::nullopt}},
                         // Its one unread message was created after now: the age is 0, not negative.
                         {"t/next-is-future", {"t", "next-is-future", v[1], 1, 0}},
                         {"empty/s", {"empty", "s", std::nullopt, 0, std::nullopt}}}));
}

// ---------------------------------------------------------------- leases

TEST_P(TopicTest, LeasesHandOutEachMessageOncePerWindow) {
  subscribe("t", "s");
  subscribe("t", "other");
  const auto ids = publish("t", 5);

  auto first = lease("t", "s", 3, 30, 100);
  EXPECT_EQ(ids_of(first), (std::vector<std::string>{ids[0], ids[1], ids[2]}));
  for (const auto& l : first) EXPECT_EQ(l.lease, 1);
  // Leased at 100 for 30, so the lease ends at 130.
  EXPECT_EQ(delivery("s", ids[0]), std::make_tuple(false, 1, std::int64_t{130}));

  // The first three are still held, so a limit of 10 yields the remaining two.
  EXPECT_EQ(ids_of(lease("t", "s", 10, 30, 100)), (std::vector<std::string>{ids[3], ids[4]}));
  // One tick before the end, all five leases still hold.
  EXPECT_TRUE(lease("t", "s", 10, 30, 129).empty());
  // Another subscription of the topic is not affected.
  EXPECT_EQ(ids_of(lease("t", "other", 10, 30, 100)), ids);

  // A lease that ended exactly now is taken again, with one more attempt.
  auto again = lease("t", "s", 1, 30, 130);
  ASSERT_EQ(ids_of(again), (std::vector<std::string>{ids[0]}));
  EXPECT_EQ(again[0].lease, 2);
  EXPECT_EQ(delivery("s", ids[0]), std::make_tuple(false, 2, std::int64_t{160}));
}

TEST_P(TopicTest, LeasesOnlyServeLogSubscriptionsAndPositiveLimits) {
  subscribe("t", "fan", "fanout");
  subscribe("t", "s");
  publish("t", 2);
  EXPECT_TRUE(lease("t", "fan", 5, 30, 100).empty());
  EXPECT_TRUE(lease("t", "nope", 5, 30, 100).empty());
  EXPECT_TRUE(lease("t", "s", 0, 30, 100).empty());
  EXPECT_TRUE(lease("t", "s", -1, 30, 100).empty());
  // The refused calls wrote no rows. A stray row would matter later, because the purge takes each
  // subscription with delivery rows for a leaser of the topic.
  EXPECT_EQ(count("topic_deliveries"), 0);
  // A window of 0 ends at once; a negative one counts as 0; a huge one saturates.
  EXPECT_EQ(lease("t", "s", 1, 0, 100).size(), 1u);
  EXPECT_EQ(lease("t", "s", 1, -50, 100).size(), 1u);
  // Both leases went to the same message: the first ended at 100, the very moment of the second,
  // so this is attempt 2. Its end of 100 shows that -50 was counted as 0. Leasing leaves the
  // cursor alone, so read still gives this message first.
  EXPECT_EQ(delivery("s", read("t", "s")[0]), std::make_tuple(false, 2, std::int64_t{100}));
  // 100 + INT64_MAX would overflow; the end is held at INT64_MAX instead.
  ASSERT_EQ(lease("t", "s", 1, INT64_MAX, 100).size(), 1u);
  EXPECT_EQ(std::get<2>(*delivery("s", read("t", "s")[0])), INT64_MAX);
}

TEST_P(TopicTest, AckAndNackFollowTheDeliveryState) {
  subscribe("t", "s");
  const auto ids = publish("t", 3);
  // Two of the three messages are leased, so ids[2] has no delivery row in the cases below.
  ASSERT_EQ(lease("t", "s", 2, 30, 100).size(), 2u);

  struct Case {
    const char* name;
    bool ack;  // else nack
    std::string id;
    std::optional<std::int32_t> lease;
    bool want;
  };
  // The cases share their rows and depend on the order: the first ack is what makes the second ack
  // and the nack after it fail. Without a delivery row neither call succeeds, whether or not it
  // names a lease.
  const Case cases[] = {
      {"ack", true, ids[0], 1, true},
      {"ack twice", true, ids[0], 1, false},
      {"nack an acked message", false, ids[0], 1, false},
      {"ack a message never leased", true, ids[2], std::nullopt, false},
      {"nack a message never leased", false, ids[2], 1, false},
      {"nack", false, ids[1], 1, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = k.ack ? ack_message(c(), "t", "s", k.id, k.lease) : nack_message(c(), "t", "s", k.id, k.lease);
    ASSERT_OK(r);
    EXPECT_EQ(*r, k.want);
  }
  EXPECT_EQ(delivery("s", ids[0]), std::make_tuple(true, 1, std::int64_t{130}));  // lease fields kept
  // A nack sets the lease end to 0, which makes the message free at once, and keeps the attempt
  // count so that the next lease gets a new number.
  EXPECT_EQ(delivery("s", ids[1]), std::make_tuple(false, 1, std::int64_t{0}));

  // The released message comes back at once; the acked one never does.
  auto next = lease("t", "s", 10, 30, 101);
  EXPECT_EQ(ids_of(next), (std::vector<std::string>{ids[1], ids[2]}));
  // ids[1] continues from its kept count of 1; ids[2] is leased for the first time.
  EXPECT_EQ(next[0].lease, 2);
  // Those leases ended at 131, so both messages come back much later, while the acknowledged
  // ids[0] stays out for good.
  EXPECT_EQ(ids_of(lease("t", "s", 10, 30, 1'000'000)), (std::vector<std::string>{ids[1], ids[2]}));
}

TEST_P(TopicTest, AStaleLeaseCannotAckOrReleaseTheCurrentOne) {
  subscribe("t", "s");
  const auto id = publish("t", 1)[0];
  auto a = lease("t", "s", 1, 30, 100);  // consumer A, until 130
  ASSERT_EQ(a.size(), 1u);
  // A's lease expired before it acked; it may still ack while nobody else holds it.
  auto b = lease("t", "s", 1, 30, 200);  // consumer B takes the message over, until 230
  ASSERT_EQ(b.size(), 1u);
  // The lease number is what tells the two consumers apart: A holds 1 and B holds 2, and an ack or
  // nack must name the current one.
  ASSERT_NE(a[0].lease, b[0].lease);

  auto stale_nack = nack_message(c(), "t", "s", id, a[0].lease);
  ASSERT_OK(stale_nack);
  EXPECT_FALSE(*stale_nack);
  auto stale_ack = ack_message(c(), "t", "s", id, a[0].lease);
  ASSERT_OK(stale_ack);
  EXPECT_FALSE(*stale_ack);
  // Attempt 2 and the end at 230 = 200 + 30 show that neither stale call changed the row.
  EXPECT_EQ(delivery("s", id), std::make_tuple(false, 2, std::int64_t{230}));  // B's lease untouched
  // 210 is before 230. Had the stale nack released the message, this lease would get it.
  EXPECT_TRUE(lease("t", "s", 1, 30, 210).empty());

  auto current = ack_message(c(), "t", "s", id, b[0].lease);
  ASSERT_OK(current);
  EXPECT_TRUE(*current);
}

TEST_P(TopicTest, AnExpiredLeaseNobodyTookOverCanStillBeAcked) {
  subscribe("t", "s");
  const auto id = publish("t", 1)[0];
  auto a = lease("t", "s", 1, 30, 100);
  ASSERT_EQ(a.size(), 1u);
  // The call takes no time: what counts is that lease 1 is still the latest, not that it is still
  // running. A slow consumer can therefore finish its work as long as nobody took the message
  // over.
  auto r = ack_message(c(), "t", "s", id, a[0].lease);  // long after 130
  ASSERT_OK(r);
  EXPECT_TRUE(*r);
}

// A lease whose selection went stale (another lease claimed the message in
// between) must not take the message: neither claim write changes the row.
TEST_P(TopicTest, ClaimWritesRefuseALiveLease) {
  subscribe("t", "s");
  const auto id = publish("t", 1)[0];
  ASSERT_EQ(lease("t", "s", 1, 30, 100).size(), 1u);
  // What a rival lease at 120 would write, running until 150, while the held lease runs until 130.
  const statements::DeliveryRow first{"t", "s", id, false, 1, 150, 120};
  // Covers the race for a first delivery: the row exists already, so nothing is inserted, and 0
  // changed rows tells the caller that it lost.
  auto inserted = c().execute(statements::insert_delivery_if_absent(dialect(), first));
  ASSERT_OK(inserted);
  EXPECT_EQ(*inserted, 0u);
  // Covers the race for a renewal: at 120 the held lease has not ended, so the update matches no
  // row.
  auto renewed = c().execute(statements::renew_delivery_lease(dialect(), {"t", "s", id}, 150, 120, 120));
  ASSERT_OK(renewed);
  EXPECT_EQ(*renewed, 0u);
  EXPECT_EQ(delivery("s", id), std::make_tuple(false, 1, std::int64_t{130}));
}

// A statement that fails halfway through a lease leaves none of the lease's
// deliveries behind; the next lease starts from scratch.
TEST_P(TopicTest, AFailedLeaseRecordsNoDelivery) {
  subscribe("t", "s");
  const auto ids = publish("t", 3);
  // The trigger has to be written per dialect: PostgreSQL needs a separate function, SQLite takes
  // the body inline.
  const bool pg = dialect() == sql::Dialect::Postgres;
  // Refuses the delivery of the second message, after the first was written.
  const std::string refuse =
      pg ? "CREATE FUNCTION refuse_delivery() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
           "IF NEW.message_id = '" + ids[1] + "' THEN RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$; "
           "CREATE TRIGGER refuse_delivery BEFORE INSERT ON topic_deliveries FOR EACH ROW "
           "EXECUTE FUNCTION refuse_delivery()"
         : "CREATE TRIGGER refuse_delivery BEFORE INSERT ON topic_deliveries WHEN NEW.message_id = '" + ids[1] +
               "' BEGIN SELECT RAISE(ABORT, 'refused'); END";
  ASSERT_TRUE(raw().exec_script(refuse));
  auto failed = lease_topic_messages(c(), "t", "s", 3, 30, 100);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), CoreError::Kind::Storage);
  // The first delivery must be gone as well. In SQLite, RAISE(ABORT) undoes just the failing
  // statement and leaves the transaction open, so an earlier insert disappears only if the lease
  // itself rolls back.
  EXPECT_EQ(count("topic_deliveries"), 0);

  // PostgreSQL names triggers per table and needs the ON clause; SQLite does not accept one.
  ASSERT_TRUE(
      raw().exec_script(pg ? "DROP TRIGGER refuse_delivery ON topic_deliveries" : "DROP TRIGGER refuse_delivery"));
  auto leased = lease("t", "s", 3, 30, 100);
  EXPECT_EQ(ids_of(leased), ids);
  // The failed try did not use up an attempt, so the numbering starts at 1.
  for (const auto& l : leased) EXPECT_EQ(l.lease, 1) << l.message.id;
}

// Two connections lease from one subscription at the same moment, round after
// round. Each round publishes new messages and moves the clock past every
// earlier lease, so the two race both for first deliveries and for renewals:
// every message goes to exactly one of them, under the next lease number.
TEST_P(TopicTest, RacingLeasesNeverShareAMessage) {
  subscribe("t", "s");
  // A second connection to the same database; two threads cannot race on the one held connection.
  auto other = conn();
  ASSERT_OK(other);
  constexpr int kRounds = 15;
  constexpr int kMessages = 6;
  constexpr std::int64_t kVisibility = 50;
  std::map<std::string, std::int32_t> next_lease;  // every message published so far
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // New messages start at 0 and the next line adds one to every message so far, which gives the
    // number this round must hand out. A message from round 0 is expected under lease 1, then 2 in
    // round 1, and so on.
    for (const auto& id : publish("t", kMessages)) next_lease[id] = 0;
    for (auto& [id, lease] : next_lease) ++lease;
    // Rounds are 100 apart and a lease lasts 50: those of round 0 end at 1,000,050, before round 1
    // begins at 1,000,100.
    const std::int64_t now = 1'000'000 + round * 100;  // every earlier lease has ended
    // 15 * 6 = 90 covers all messages ever published, so either side alone could take everything
    // and both reach for the same rows.
    const std::int64_t limit = kRounds * kMessages;
    // Made anew in each round; it holds both threads until the other is ready, so the two calls
    // overlap as closely as possible.
    std::barrier start(2);
    Result<std::vector<LeasedMessage>> got_a = std::vector<LeasedMessage>{};
    Result<std::vector<LeasedMessage>> got_b = std::vector<LeasedMessage>{};
    std::thread t([&] {
      start.arrive_and_wait();
      got_b = lease_topic_messages(sql_conn(*other), "t", "s", limit, kVisibility, now);
    });
    start.arrive_and_wait();
    got_a = lease_topic_messages(c(), "t", "s", limit, kVisibility, now);
    // Comes before the checks: got_b may not be read while the thread runs, and a failing ASSERT
    // would otherwise return with the thread unjoined, which ends the program.
    t.join();
    ASSERT_OK(got_a);
    ASSERT_OK(got_b);
    std::map<std::string, std::int32_t> handed_out;
    // emplace refuses an id that is already in the map, so a message given to both sides fails
    // here, with its id in the output.
    for (const auto* got : {&*got_a, &*got_b})
      for (const auto& l : *got) EXPECT_TRUE(handed_out.emplace(l.message.id, l.lease).second) << l.message.id;
    // Equal maps mean that no message was left out and that each one moved on by exactly one lease
    // number.
    EXPECT_EQ(handed_out, next_lease);
  }
}

// ---------------------------------------------------------------- trimming

class TopicPurgeTest : public TopicTest {
 protected:
  // Gives 0 on failure, after recording it, so a test that expects 0 still fails when the call
  // does.
  std::uint64_t purge(std::int64_t now, std::int64_t limit = kTopicPurgeBudget) {
    auto n = purge_topic_messages(c(), now, limit);
    EXPECT_OK(n);
    return n ? *n : 0;
  }
  std::set<std::string> remaining(const std::string& topic) {
    // The reader must go again before the next purge: it has no cursor, and a log subscription
    // without a cursor stops the trimming by cursor for the whole topic.
    subscribe(topic, "__reader");  // a fresh log reader sees every message
    auto r = read(topic, "__reader", 100000);
    EXPECT_TRUE(unsubscribe(c(), topic, "__reader"));
    return {r.begin(), r.end()};
  }
};

TEST_P(TopicPurgeTest, ExpiredMessagesGoWithTheirDeliveries) {
  subscribe("t", "s");
  // The expiry times lie around the purge time of 600: two messages at 500, one at exactly 600,
  // one at 601 and one without any.
  const auto expired = publish("t", 2, 1000, 500);
  const auto at_now = publish("t", 1, 1000, 600);
  const auto later = publish("t", 1, 1000, 601);
  const auto forever = publish("t", 1, 1000);
  ASSERT_EQ(lease("t", "s", 10, 30, 100).size(), 5u);
  // A budget of 0 deletes nothing, even though expired messages are waiting.
  EXPECT_EQ(purge(600, 0), 0u);
  EXPECT_EQ(count("topic_messages"), 5);
  // An expiry equal to now counts as expired, so 2 + 1 messages go. Of the five delivery rows,
  // those of the two kept messages remain.
  EXPECT_EQ(purge(600), 3u);
  EXPECT_EQ(remaining("t"), (std::set<std::string>{later[0], forever[0]}));
  EXPECT_EQ(count("topic_deliveries"), 2);
}

TEST_P(TopicPurgeTest, CursorFloorsTrimWhatEveryReaderConfirmed) {
  subscribe("t", "a");
  subscribe("t", "b");
  subscribe("u", "a");
  subscribe("u", "never");
  const auto t_ids = publish("t", 6, 1000, 10);  // all expire at 10
  const auto u_ids = publish("u", 3);
  ASSERT_TRUE(*ack_topic_cursor(c(), "t", "a", t_ids[2]));
  ASSERT_TRUE(*ack_topic_cursor(c(), "t", "b", t_ids[4]));
  ASSERT_TRUE(*ack_topic_cursor(c(), "u", "a", u_ids[2]));  // "never" has no cursor: no floor on u
  ASSERT_EQ(lease("t", "a", 1, 30, 100).size(), 1u);         // its delivery row goes too
  // At 5 nothing has expired yet, so the cursors decide. The floor of "t" is the lowest cursor,
  // t_ids[2] of "a", although "b" is further on; the floor itself is included, which makes three
  // messages.
  EXPECT_EQ(purge(5), 3u);
  EXPECT_EQ(remaining("t"), (std::set<std::string>{t_ids[3], t_ids[4], t_ids[5]}));
  EXPECT_EQ(remaining("u").size(), 3u);
  EXPECT_EQ(count("topic_deliveries"), 0);
  // t3 and t4 now lie behind the floor and, like t5, have expired: gathered
  // twice, deleted once, counted once.
  ASSERT_TRUE(*ack_topic_cursor(c(), "t", "a", t_ids[4]));
  EXPECT_EQ(purge(20), 3u);
  EXPECT_TRUE(remaining("t").empty());
  EXPECT_EQ(remaining("u").size(), 3u);
}

TEST_P(TopicPurgeTest, AcknowledgedByEveryLeasingSubscriber) {
  subscribe("t", "a");
  subscribe("t", "b");
  const auto ids = publish("t", 3);
  lease_and_ack("t", "a", ids);
  // Only one of the two log subscriptions has ever leased: nothing is trimmed.
  EXPECT_EQ(purge(100), 0u);
  // Leases all three messages to "b" but acknowledges the middle one, so "b" now counts as a
  // leaser that still owes the other two.
  lease_and_ack("t", "b", {ids[1]});
  // ids[0] is acked by a only and stays; ids[1], later, is acked by both.
  EXPECT_EQ(purge(100), 1u);
  EXPECT_EQ(remaining("t"), (std::set<std::string>{ids[0], ids[2]}));
  // Two subscriptions with three rows each make 6; the two rows of the deleted message are gone.
  EXPECT_EQ(count("topic_deliveries"), 4);
}

// The two purge reads and deletes over deliveries, on their own: acked counts
// per message of one topic, and deleting the rows of every subscription.
TEST_P(TopicPurgeTest, AckedCountsAndDeliveryDeletesByMessage) {
  const auto t_ids = publish("t", 3);
  const auto u_ids = publish("u", 1);
  for (const char* sub : {"a", "b", "c", "d"}) {
    subscribe("t", sub);
    // "d" leases like the others but acknowledges nothing, so its rows exist and must not be
    // counted as acked.
    lease_and_ack("t", sub, std::string(sub) == "d" ? std::vector<std::string>{} : std::vector{t_ids[0]});
  }
  subscribe("u", "a");
  lease_and_ack("u", "a", u_ids);
  // Four subscriptions with three messages each on "t", plus one row on "u".
  ASSERT_EQ(count("topic_deliveries"), 13);

  struct CountCase {
    const char* name;
    std::vector<std::string> ids;
    std::map<std::string, std::int64_t> want;
  };
  // A message without any acknowledgement has no entry in the result, rather than one with 0. The
  // empty id list must also give a valid statement.
  const CountCase counts[] = {
      {"acked by three, and by none", {t_ids[0], t_ids[1]}, {{t_ids[0], 3}}},
      {"no ids", {}, {}},
      {"a message of another topic", {u_ids[0]}, {}},
  };
  for (const auto& k : counts) {
    SCOPED_TRACE(k.name);
    auto rows = c().query(statements::count_acked_deliveries(dialect(), "t", k.ids));
    ASSERT_OK(rows);
    std::map<std::string, std::int64_t> got;
    for (const auto& r : *rows) got.emplace(*r.text(0), *r.i64(1));
    EXPECT_EQ(got, k.want);
  }

  struct DeleteCase {
    const char* name;
    std::vector<std::string> ids;
    std::size_t deleted;
    std::int64_t left;
  };
  // Run in order on the same rows: 13 - 4 = 9, then 9 - 5 = 4. The last case removes four rows of
  // t_ids[1] and one on "u", as the delete is not tied to one topic; acknowledged or not makes no
  // difference.
  const DeleteCase deletes[] = {
      {"no ids", {}, 0, 13},
      {"every subscription's row of the message", {t_ids[0]}, 4, 9},
      {"across topics", {t_ids[1], u_ids[0]}, 5, 4},
  };
  for (const auto& k : deletes) {
    SCOPED_TRACE(k.name);
    auto n = c().execute(statements::delete_deliveries_for_messages(dialect(), k.ids));
    ASSERT_OK(n);
    EXPECT_EQ(*n, k.deleted);
    EXPECT_EQ(count("topic_deliveries"), k.left);
  }
}

// The threshold is every subscription with delivery rows on the topic, gone
// ones included; a topic whose log subscriptions have all gone still qualifies.
TEST_P(TopicPurgeTest, AcknowledgementsOfDepartedLeasersStillCount) {
  subscribe("t", "a");
  subscribe("t", "b");
  subscribe("t", "c");
  // The acknowledgements form steps: t_ids[0] gets them from "a", t_ids[1] from "a" and "b",
  // t_ids[2] from all three.
  const auto t_ids = publish("t", 3);
  lease_and_ack("t", "a", t_ids);
  lease_and_ack("t", "b", {t_ids[1], t_ids[2]});
  lease_and_ack("t", "c", {t_ids[2]});
  ASSERT_TRUE(*unsubscribe(c(), "t", "c"));  // its delivery rows stay behind

  subscribe("v", "z");
  const auto v_ids = publish("v", 2);
  lease_and_ack("v", "z", {v_ids[0]});
  ASSERT_TRUE(*unsubscribe(c(), "v", "z"));

  // t: only t2 is acked by all three leasers; v: v0 by its one leaser.
  EXPECT_EQ(purge(100), 2u);
  // If the departed "c" were no longer counted, two acknowledgements would be enough and t_ids[1]
  // would be gone too.
  EXPECT_EQ(remaining("t"), (std::set<std::string>{t_ids[0], t_ids[1]}));
  // v_ids[1] was leased but not acknowledged, so it stays even though its topic has no
  // subscription left.
  EXPECT_EQ(remaining("v"), (std::set<std::string>{v_ids[1]}));
}

TEST_P(TopicPurgeTest, OneCallDeletesAtMostTheLimit) {
  subscribe("t", "s");
  // All 25 are expired at 10, so the limit alone decides how many go: 10, 10, the remaining 5,
  // then none.
  publish("t", 25, 1000, 10);
  EXPECT_EQ(purge(10, 10), 10u);
  EXPECT_EQ(purge(10, 10), 10u);
  EXPECT_EQ(purge(10, 10), 5u);
  EXPECT_EQ(purge(10, 10), 0u);
}

KESTAL_BOTH_DIALECTS(TopicTest);
// Needs its own line: the purge suite inherits the helpers of TopicTest, but tests and their
// dialect parameters are tied to the suite name.
KESTAL_BOTH_DIALECTS(TopicPurgeTest);

}  // namespace
}  // namespace kestal::storage::sql_common
