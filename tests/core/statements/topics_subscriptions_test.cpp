// Golden texts and binds of the subscription statements, both dialects.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "golden.hpp"
#include "kestal/model/error.hpp"
#include "kestal/sql/sql.hpp"
#include "kestal/statements/topics_subscriptions.hpp"
#include "topics_golden.hpp"

namespace kestal::statements {
namespace {

using namespace topics_test;
using sql::testing::check_all;
using sql::testing::ok;
using sql::Dialect;
using sql::Type;
using sql::testing::LITE;
using sql::testing::PG;

// Full-row reads are expected to name these thirteen columns in this order. The cursor comes last,
// and the upsert below never writes it. Names stand unquoted here because the expected texts pass
// through quoted() for each dialect.
constexpr const char* kSubCols =
    "topic_subscriptions.topic, topic_subscriptions.subscription_name, topic_subscriptions.task_name, "
    "topic_subscriptions.queue, topic_subscriptions.active, topic_subscriptions.durable, "
    "topic_subscriptions.owner_worker_id, topic_subscriptions.created_at, topic_subscriptions.priority, "
    "topic_subscriptions.max_retries, topic_subscriptions.timeout_ms, topic_subscriptions.mode, "
    "topic_subscriptions.cursor";

// Every value the upsert binds is set, so it yields twelve binds for VALUES. The two flags differ,
// as do priority 5 and max_retries 3, so swapping either pair of neighbours would show up in the
// binds.
SubEntry full_sub() {
  // The initialiser is positional: a new or moved member of SubEntry shifts the values after it.
  // The closing nullopt has no bind in the upsert.
  return SubEntry{"t", "s", "task", "q", true, false, "w1", 10, 5, 3, 1000, "log", std::nullopt};
}

// Owner, priority, max_retries and timeout_ms stay unset, which is what drives the DEFAULT,
// left-out-column and NULL cases. Fields are assigned by name so that the gaps stay visible.
SubEntry bare_sub() {
  SubEntry s;
  s.topic = "t";
  s.subscription_name = "s";
  s.task_name = "task";
  s.queue = "q";
  s.active = true;
  s.durable = true;
  s.created_at = 10;
  s.mode = "fanout";
  return s;
}

// Each expected bind list is the VALUES binds followed by the SET binds, because the statement
// never reuses a placeholder. An absent optional takes no bind in VALUES but a typed NULL in SET,
// so a conflicting row loses its old value instead of keeping it.
TEST(SubscriptionStatements, UpsertBindsAbsentOptionalsAsNullOnConflict) {
  const auto full = full_sub();
  const auto bare = bare_sub();
  const std::string head =
      "INSERT INTO topic_subscriptions (topic, subscription_name, task_name, queue, active, durable, "
      "owner_worker_id, created_at, priority, max_retries, timeout_ms, mode) VALUES ";
  // The SET list leaves out the conflict key and also active and created_at. Upserting an existing
  // subscription therefore keeps its creation time, and a paused one stays paused even though the
  // new row says active. Each $N is a slot that numbered() fills in.
  const std::string set =
      " ON CONFLICT (topic, subscription_name) DO UPDATE SET task_name = $N, queue = $N, durable = $N, "
      "owner_worker_id = $N, priority = $N, max_retries = $N, timeout_ms = $N, mode = $N";
  // Fills the slots from left to right, starting at the number after the last VALUES placeholder.
  // With first = 13 the eight slots become $13 to $20; with first = 9 they become $9 to $16.
  auto numbered = [&](int first) {
    std::string s = set;
    // Searching from the start each time is enough, since a filled slot such as $13 no longer
    // contains "$N" and the loop ends once none is left.
    for (auto p = s.find("$N"); p != std::string::npos; p = s.find("$N")) s.replace(p, 2, "$" + std::to_string(first++));
    return s;
  };
  // Order follows the column list in head. The integer width is part of the expectation:
  // created_at and timeout_ms are int8, priority and max_retries are int4.
  const std::vector<sql::Value> full_values = {
      sql::text("t"), sql::text("s"), sql::text("task"), sql::text("q"), sql::boolean(true), sql::boolean(false),
      sql::text("w1"), sql::int8(10), sql::int4(5), sql::int4(3), sql::int8(1000), sql::text("log")};
  const std::vector<sql::Value> full_set = {sql::text("task"), sql::text("q"), sql::boolean(false), sql::text("w1"),
                                            sql::int4(5), sql::int4(3), sql::int8(1000), sql::text("log")};
  // Eight binds for twelve columns: the absent optionals add nothing here, so created_at moves
  // from eighth place to seventh and mode becomes the eighth.
  const std::vector<sql::Value> bare_values = {sql::text("t"), sql::text("s"), sql::text("task"), sql::text("q"),
                                               sql::boolean(true), sql::boolean(true), sql::int8(10),
                                               sql::text("fanout")};
  // Always eight entries, one per SET slot. Each NULL carries the type of its column, Text for the
  // owner, Int4 for priority and max_retries, Int8 for timeout_ms.
  const std::vector<sql::Value> bare_set = {sql::text("task"), sql::text("q"), sql::boolean(true),
                                            sql::null_of(Type::Text), sql::null_of(Type::Int4),
                                            sql::null_of(Type::Int4), sql::null_of(Type::Int8), sql::text("fanout")};
  // Takes the first list by value and appends to that copy, so the same value lists can serve both
  // dialects.
  auto cat = [](std::vector<sql::Value> a, const std::vector<sql::Value>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Full rows give 12 + 8 = 20 binds, bare rows 8 + 8 = 16, the same in both dialects. Only the
  // bare text differs: PostgreSQL keeps all twelve columns and writes DEFAULT, while SQLite has no
  // DEFAULT keyword inside VALUES, so the absent columns are dropped from the column list.
  check_all({
      {"pg full", [&] { return upsert_subscription(PG, full); },
       quoted(PG, head + "($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)" + numbered(13)),
       cat(full_values, full_set)},
      {"pg bare: four DEFAULTs, eight binds before the SET list", [&] { return upsert_subscription(PG, bare); },
       quoted(PG, head + "($1, $2, $3, $4, $5, $6, DEFAULT, $7, DEFAULT, DEFAULT, DEFAULT, $8)" + numbered(9)),
       cat(bare_values, bare_set)},
      {"sqlite full", [&] { return upsert_subscription(LITE, full); },
       quoted(LITE, head + "($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)" + numbered(13)),
       cat(full_values, full_set)},
      {"sqlite bare names eight columns", [&] { return upsert_subscription(LITE, bare); },
       quoted(LITE,
              "INSERT INTO topic_subscriptions (topic, subscription_name, task_name, queue, active, durable, "
              "created_at, mode) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)" +
                  numbered(9)),
       cat(bare_values, bare_set)},
  });
}

// One expected text serves both dialects, because these reads differ only in quoting and
// placeholder style.
TEST(SubscriptionStatements, Reads) {
  const std::string all = std::string("SELECT ") + kSubCols + " FROM topic_subscriptions";
  // Shared tail of the two single-row lookups. Mode is part of the filter, so a subscription
  // stored under another mode is not found. The nested parentheses belong to the golden text, with
  // AND grouping from the left.
  const std::string by_key_and_mode =
      " FROM topic_subscriptions WHERE (((topic_subscriptions.topic = $1) AND "
      "(topic_subscriptions.subscription_name = $2)) AND (topic_subscriptions.mode = $3)) LIMIT $4";
  // The row limit is a bound int8 of 1, not a literal in the text, so it takes the fourth
  // placeholder.
  const std::vector<sql::Value> key_binds = {sql::text("t"), sql::text("s"), sql::text("log"), sql::int8(1)};
  for (Dialect d : {PG, LITE}) {
    // Only the active read has an ORDER BY: oldest first, with the subscription name breaking ties
    // between equal created_at values. The by-mode reads fix no order, so callers cannot rely on
    // one.
    check_all({
        {"all", [&] { return ok(select_subscriptions(d)); }, quoted(d, all), {}},
        {"active", [&] { return ok(select_active_subscriptions(d, "t", true)); },
         quoted(d, all + " WHERE ((topic_subscriptions.topic = $1) AND (topic_subscriptions.active = $2)) "
                         "ORDER BY topic_subscriptions.created_at ASC, topic_subscriptions.subscription_name ASC"),
         {sql::text("t"), sql::boolean(true)}},
        {"name", [&] { return ok(select_subscription_name(d, "t", "s", "log")); },
         quoted(d, "SELECT topic_subscriptions.subscription_name" + by_key_and_mode), key_binds},
        {"cursor", [&] { return ok(select_subscription_cursor(d, "t", "s", "log")); },
         quoted(d, "SELECT topic_subscriptions.cursor" + by_key_and_mode), key_binds},
        {"by mode", [&] { return ok(select_subscriptions_by_mode(d, "log")); },
         quoted(d, "SELECT topic_subscriptions.topic, topic_subscriptions.subscription_name FROM topic_subscriptions "
                   "WHERE (topic_subscriptions.mode = $1)"),
         {sql::text("log")}},
        {"cursors by mode", [&] { return ok(select_subscription_cursors_by_mode(d, "log")); },
         quoted(d, "SELECT topic_subscriptions.topic, topic_subscriptions.subscription_name, "
                   "topic_subscriptions.cursor FROM topic_subscriptions WHERE (topic_subscriptions.mode = $1)"),
         {sql::text("log")}},
        {"topic cursors by mode", [&] { return ok(select_topic_cursors_by_mode(d, "log")); },
         quoted(d, "SELECT topic_subscriptions.topic, topic_subscriptions.cursor FROM topic_subscriptions "
                   "WHERE (topic_subscriptions.mode = $1)"),
         {sql::text("log")}},
    });
  }
}

// The first loop covers writes whose text is alike in both dialects; the orphan sweep gets its own
// table because its list handling differs.
TEST(SubscriptionStatements, WritesAndTheOrphanSweep) {
  const std::vector<std::string> live = {"w1", "w2"};
  for (Dialect d : {PG, LITE}) {
    // The cursor only moves forward: the new value is bound twice, as $1 to store and as $5 to
    // compare, and a row matches when its cursor is NULL or lower. Sending "m9" again matches
    // nothing, since the comparison is strict. Pause and delete go by topic and name alone,
    // whatever the mode.
    check_all({
        {"advance cursor", [&] { return advance_subscription_cursor(d, "m9", "t", "s", "log"); },
         quoted(d, "UPDATE topic_subscriptions SET cursor = $1 WHERE ((((topic_subscriptions.topic = $2) AND "
                   "(topic_subscriptions.subscription_name = $3)) AND (topic_subscriptions.mode = $4)) AND "
                   "((topic_subscriptions.cursor IS NULL) OR (topic_subscriptions.cursor < $5)))"),
         {sql::text("m9"), sql::text("t"), sql::text("s"), sql::text("log"), sql::text("m9")}},
        {"pause", [&] { return update_subscription_active(d, false, "t", "s"); },
         quoted(d, "UPDATE topic_subscriptions SET active = $1 WHERE ((topic_subscriptions.topic = $2) AND "
                   "(topic_subscriptions.subscription_name = $3))"),
         {sql::boolean(false), sql::text("t"), sql::text("s")}},
        {"delete", [&] { return ok(delete_subscription(d, "t", "s")); },
         quoted(d, "DELETE FROM topic_subscriptions WHERE ((topic_subscriptions.topic = $1) AND "
                   "(topic_subscriptions.subscription_name = $2))"),
         {sql::text("t"), sql::text("s")}},
    });
  }
  // Leaves two parentheses open for the tails below to close. The conditions here spare durable
  // subscriptions and those without an owner, whichever workers are live.
  const auto head = [&](sql::Dialect dd) {
    return std::string("DELETE FROM topic_subscriptions WHERE ((((topic_subscriptions.durable = ") +
           (dd == PG ? "$1" : "?") + ") AND (topic_subscriptions.owner_worker_id IS NOT NULL)) AND ";
  };
  // PostgreSQL binds the live ids as one array, so its text stays the same for an empty list,
  // where != ALL holds for every owner. SQLite needs one placeholder per id: two ids give four
  // binds, and none turns the test into 1=1 with two binds. The cutoff is strict, so a
  // subscription created at 40 or later survives even when its owner is gone.
  check_all({
      {"sweep pg", [&] { return ok(delete_orphaned_subscriptions(PG, live, 40)); },
       quoted(PG, head(PG) + "(topic_subscriptions.owner_worker_id != ALL($2))) AND "
                             "(topic_subscriptions.created_at < $3))"),
       {sql::boolean(false), sql::text_list(live), sql::int8(40)}},
      {"sweep pg, nobody live", [&] { return ok(delete_orphaned_subscriptions(PG, {}, 40)); },
       quoted(PG, head(PG) + "(topic_subscriptions.owner_worker_id != ALL($2))) AND "
                             "(topic_subscriptions.created_at < $3))"),
       {sql::boolean(false), sql::text_list(std::vector<std::string>{}), sql::int8(40)}},
      {"sweep sqlite", [&] { return ok(delete_orphaned_subscriptions(LITE, live, 40)); },
       quoted(LITE, head(LITE) + "(topic_subscriptions.owner_worker_id NOT IN (?, ?))) AND "
                                 "(topic_subscriptions.created_at < ?))"),
       {sql::boolean(false), sql::text("w1"), sql::text("w2"), sql::int8(40)}},
      {"sweep sqlite, nobody live", [&] { return ok(delete_orphaned_subscriptions(LITE, {}, 40)); },
       quoted(LITE, head(LITE) + "(1=1)) AND (topic_subscriptions.created_at < ?))"),
       {sql::boolean(false), sql::int8(40)}},
  });
}

}  // namespace
}  // namespace kestal::statements
