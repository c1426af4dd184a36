// Golden texts and binds of the topic statements (topics, messages,
// subscriptions, deliveries), both dialects.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "golden.hpp"
#include "kestal/model/error.hpp"
#include "kestal/sql/sql.hpp"
#include "kestal/statements/topics.hpp"
#include "kestal/statements/topics_deliveries.hpp"
#include "kestal/statements/topics_messages.hpp"
#include "kestal/statements/topics_subscriptions.hpp"

namespace kestal::statements::topics_test {

// Writes a statement given in its bare form (lower-case identifiers, upper-case
// keywords, $n markers) the way the dialect renders it: identifiers quoted
// ("x" or `x`), and ? for every marker on SQLite. A lower-case word directly
// followed by "(" is a function name and stays bare.
inline std::string quoted(sql::Dialect d, std::string_view bare) {
  const char q = d == sql::Dialect::Postgres ? '"' : '`';
  std::string out;
  // The loop header has no increment because each branch moves i past what it consumed; a new
  // branch must do the same or the loop never ends.
  for (std::size_t i = 0; i < bare.size();) {
    const char ch = bare[i];
    // On Postgres a marker is not handled here: the dollar sign and its digits fall through to the
    // plain copy at the bottom and come out unchanged.
    if (ch == '$' && d == sql::Dialect::Sqlite) {
      out += '?';
      // All digits are skipped, so $12 becomes a single ? and not ?2. The number is lost, which
      // means that on SQLite the order of the expected binds alone says which value belongs to
      // which marker.
      for (++i; i < bare.size() && std::isdigit(static_cast<unsigned char>(bare[i])); ++i) {
      }
      continue;
    }
    // The cast matters because std::islower is undefined for a negative char. A digit cannot start
    // a word, so conditions such as 1=0 are copied as they stand.
    if (std::islower(static_cast<unsigned char>(ch)) || ch == '_') {
      std::size_t j = i;
      // A dot ends the word, so both halves of a qualified name are quoted separately: topics.name
      // becomes "topics"."name" on Postgres.
      while (j < bare.size() && (std::islower(static_cast<unsigned char>(bare[j])) || bare[j] == '_' ||
                                 std::isdigit(static_cast<unsigned char>(bare[j]))))
        ++j;
      const std::string_view word = bare.substr(i, j - i);
      // The parenthesis must touch the word. In min(topic_messages.created_at) the name min stays
      // bare, while in "topics (name" the space makes topics an identifier that gets quoted.
      if (j < bare.size() && bare[j] == '(')
        out += word;
      else
        (out += q) += std::string(word) + q;
      i = j;
      continue;
    }
    // Upper-case keywords, punctuation and spaces arrive here one character at a time. So does a ?
    // already present in the text, which is why SQLite texts can be written with either marker
    // style.
    out += ch;
    ++i;
  }
  return out;
}

}  // namespace kestal::statements::topics_test

namespace kestal::statements {
namespace {

using namespace topics_test;
using sql::testing::check_all;
using sql::testing::ok;
using sql::Dialect;
using sql::Type;
constexpr Dialect PG = Dialect::Postgres;
constexpr Dialect LITE = Dialect::Sqlite;

// One text bind per id, as SQLite's IN (?, ?) form needs. The Postgres cases use sql::text_list
// instead, which stands for the whole list in a single bind.
std::vector<sql::Value> ids(std::vector<std::string> v) {
  std::vector<sql::Value> out;
  for (auto& s : v) out.push_back(sql::text(s));
  return out;
}

// ---------------------------------------------------------------- topics

TEST(TopicStatements, UpsertWithAndWithoutRetention) {
  // The three rows separate a retention that is present, absent and zero. Zero must be bound like
  // any other number, so the code may not treat it as absent.
  const TopicRow with{"orders", "log", 60000, 5};
  const TopicRow without{"orders", "log", std::nullopt, 5};
  const TopicRow zero{"orders", "log", 0, 5};
  // Mode and retention are bound twice, once for VALUES and once for the SET list, giving 4 + 2 =
  // 6 binds. The creation time, 5, appears only among the inserted values, so a conflict leaves
  // the stored one alone.
  const std::vector<sql::Value> with_binds = {sql::text("orders"), sql::text("log"), sql::int8(60000), sql::int8(5),
                                              sql::text("log"), sql::int8(60000)};
  // An absent retention has no bind in VALUES but a typed NULL in SET, giving 3 + 2 = 5 binds. The
  // NULL is what clears a retention stored earlier; leaving the assignment out would keep the old
  // value.
  const std::vector<sql::Value> without_binds = {sql::text("orders"), sql::text("log"), sql::int8(5),
                                                 sql::text("log"), sql::null_of(Type::Int8)};
  // Marker numbers run on from VALUES into SET. With retention the SET list starts at $5; without
  // it DEFAULT takes no number, so it starts at $4.
  check_all({
      // Fully literal once, to pin the quoting itself.
      {"pg with retention", [&] { return upsert_topic(PG, with); },
       "INSERT INTO \"topics\" (\"name\", \"mode\", \"retention_ms\", \"created_at\") VALUES ($1, $2, $3, $4) "
       "ON CONFLICT (\"name\") DO UPDATE SET \"mode\" = $5, \"retention_ms\" = $6",
       with_binds},
      {"pg without retention: DEFAULT, SET numbered on, NULL bound", [&] { return upsert_topic(PG, without); },
       quoted(PG, "INSERT INTO topics (name, mode, retention_ms, created_at) VALUES ($1, $2, DEFAULT, $3) "
                  "ON CONFLICT (name) DO UPDATE SET mode = $4, retention_ms = $5"),
       without_binds},
      {"pg retention 0 is a value", [&] { return upsert_topic(PG, zero); },
       quoted(PG, "INSERT INTO topics (name, mode, retention_ms, created_at) VALUES ($1, $2, $3, $4) "
                  "ON CONFLICT (name) DO UPDATE SET mode = $5, retention_ms = $6"),
       {sql::text("orders"), sql::text("log"), sql::int8(0), sql::int8(5), sql::text("log"), sql::int8(0)}},
      {"sqlite with retention", [&] { return upsert_topic(LITE, with); },
       "INSERT INTO `topics` (`name`, `mode`, `retention_ms`, `created_at`) VALUES (?, ?, ?, ?) "
       "ON CONFLICT (`name`) DO UPDATE SET `mode` = ?, `retention_ms` = ?",
       with_binds},
      {"sqlite without retention leaves the column out", [&] { return upsert_topic(LITE, without); },
       quoted(LITE, "INSERT INTO topics (name, mode, created_at) VALUES ($1, $2, $3) "
                    "ON CONFLICT (name) DO UPDATE SET mode = $4, retention_ms = $5"),
       without_binds},
  });
}

// The read of all topics has no ORDER BY, so callers cannot rely on a row order. The single read
// adds a bound limit of 1 after the name.
TEST(TopicStatements, Reads) {
  const char* cols = "SELECT topics.name, topics.mode, topics.retention_ms, topics.created_at FROM topics";
  for (Dialect d : {PG, LITE}) {
    check_all({
        {"all", [&] { return ok(select_topics(d)); }, quoted(d, cols), {}},
        {"one", [&] { return ok(select_topic(d, "orders")); },
         quoted(d, std::string(cols) + " WHERE (topics.name = $1) LIMIT $2"), {sql::text("orders"), sql::int8(1)}},
    });
  }
}

// ---------------------------------------------------------------- messages

constexpr const char* kMessageCols =
    "topic_messages.id, topic_messages.topic, topic_messages.payload, topic_messages.metadata, "
    "topic_messages.notes, topic_messages.created_at, topic_messages.expires_at";

// Covers all optionals present, one missing in the middle, and all missing. An absent field never
// leaves a NULL bind in an insert: Postgres writes DEFAULT in its place and SQLite omits the
// column, so the column's own default applies in both.
TEST(TopicMessageStatements, InsertWithPresentAndAbsentOptionals) {
  const sql::Bytes payload{1, 2, 3};
  const NewTopicMessage full{"m1", "orders", payload, "{\"a\":1}", "n", 10, 99};
  const NewTopicMessage bare{"m1", "orders", payload, std::nullopt, std::nullopt, 10, std::nullopt};
  // Copied from the full message so that metadata is the only difference between the two cases.
  NewTopicMessage no_metadata = full;
  no_metadata.metadata.reset();
  const auto head = std::string("INSERT INTO topic_messages (id, topic, payload, metadata, notes, created_at, "
                                "expires_at) VALUES ");
  // Also the SQLite expectation for the full message, as the dialects differ only in quoting and
  // markers when no optional is missing.
  const std::vector<sql::Value> full_binds = {sql::text("m1"), sql::text("orders"), sql::bytes(payload),
                                              sql::text("{\"a\":1}"), sql::text("n"), sql::int8(10), sql::int8(99)};
  // For the bare message Postgres still lists seven columns but binds four values, with created_at
  // at $4 between DEFAULTs. SQLite lists exactly the four columns that have a value.
  check_all({
      {"pg full", [&] { return insert_topic_message(PG, full); },
       quoted(PG, head + "($1, $2, $3, $4, $5, $6, $7)"), full_binds},
      {"pg without metadata", [&] { return insert_topic_message(PG, no_metadata); },
       quoted(PG, head + "($1, $2, $3, DEFAULT, $4, $5, $6)"),
       {sql::text("m1"), sql::text("orders"), sql::bytes(payload), sql::text("n"), sql::int8(10), sql::int8(99)}},
      {"pg bare keeps seven columns", [&] { return insert_topic_message(PG, bare); },
       quoted(PG, head + "($1, $2, $3, DEFAULT, DEFAULT, $4, DEFAULT)"),
       {sql::text("m1"), sql::text("orders"), sql::bytes(payload), sql::int8(10)}},
      {"sqlite full", [&] { return insert_topic_message(LITE, full); },
       quoted(LITE, head + "($1, $2, $3, $4, $5, $6, $7)"), full_binds},
      {"sqlite without metadata leaves that column out", [&] { return insert_topic_message(LITE, no_metadata); },
       quoted(LITE, "INSERT INTO topic_messages (id, topic, payload, notes, created_at, expires_at) "
                    "VALUES (?, ?, ?, ?, ?, ?)"),
       {sql::text("m1"), sql::text("orders"), sql::bytes(payload), sql::text("n"), sql::int8(10), sql::int8(99)}},
      {"sqlite bare names four columns", [&] { return insert_topic_message(LITE, bare); },
       quoted(LITE, "INSERT INTO topic_messages (id, topic, payload, created_at) VALUES (?, ?, ?, ?)"),
       {sql::text("m1"), sql::text("orders"), sql::bytes(payload), sql::int8(10)}},
  });
}

// Selects messages this subscription may take: those it has no delivery row for, and those whose
// delivery is unacked with an ended lease. The outer join keeps the first group, with NULL in
// topic_deliveries.message_id, and only works while the subscription name is tested in ON.
// Ordering by id makes the limit pick the lowest ids first.
TEST(TopicMessageStatements, LeasableSelectionKeepsTheSubscriptionInTheJoin) {
  const std::string text =
      std::string("SELECT ") + kMessageCols +
      " FROM (topic_messages LEFT OUTER JOIN topic_deliveries ON (((topic_deliveries.topic = topic_messages.topic) "
      "AND (topic_deliveries.subscription_name = $1)) AND (topic_deliveries.message_id = topic_messages.id))) "
      "WHERE ((topic_messages.topic = $2) AND ((topic_deliveries.message_id IS NULL) OR "
      "((topic_deliveries.acked = $3) AND (topic_deliveries.lease_expires_at <= $4)))) "
      "ORDER BY topic_messages.id ASC LIMIT $5";
  for (Dialect d : {PG, LITE}) {
    // The binds follow the text: subscription, topic, the false for acked, the time 100 and the
    // limit 3. A lease that ends at 100 already qualifies.
    check_all({{"leasable", [&] { return ok(select_leasable_messages(d, "sub", "orders", 100, 3)); },
                quoted(d, text),
                {sql::text("sub"), sql::text("orders"), sql::boolean(false), sql::int8(100), sql::int8(3)}}});
  }
}

// The reads return ids only and take a limit, and the deletes take a list of ids. The expiry read
// tests IS NOT NULL explicitly, so messages without an expiry are left out. Without an ORDER BY,
// "up to" and "expired" promise no particular choice of rows within the limit.
TEST(TopicMessageStatements, IdReadsAndDeletes) {
  const std::vector<std::string> two = {"a", "b"};
  for (Dialect d : {PG, LITE}) {
    check_all({
        {"oldest of topic", [&] { return ok(select_message_ids_for_topic(d, "t", 7)); },
         quoted(d, "SELECT topic_messages.id FROM topic_messages WHERE (topic_messages.topic = $1) "
                   "ORDER BY topic_messages.id ASC LIMIT $2"),
         {sql::text("t"), sql::int8(7)}},
        {"up to", [&] { return ok(select_message_ids_up_to(d, "t", "c", 7)); },
         quoted(d, "SELECT topic_messages.id FROM topic_messages WHERE ((topic_messages.topic = $1) AND "
                   "(topic_messages.id <= $2)) LIMIT $3"),
         {sql::text("t"), sql::text("c"), sql::int8(7)}},
        {"expired", [&] { return ok(select_expired_message_ids(d, 50, 7)); },
         quoted(d, "SELECT topic_messages.id FROM topic_messages WHERE ((topic_messages.expires_at IS NOT NULL) AND "
                   "(topic_messages.expires_at <= $1)) LIMIT $2"),
         {sql::int8(50), sql::int8(7)}},
    });
  }
  // The empty cases guard the meaning of "no ids": nothing is deleted. Postgres keeps its usual
  // text and binds an empty array; SQLite replaces the IN list with 1=0, so the bind list is empty
  // as well.
  check_all({
      {"delete pg", [&] { return ok(delete_topic_messages_by_ids(PG, two)); },
       quoted(PG, "DELETE FROM topic_messages WHERE (topic_messages.id = ANY($1))"), {sql::text_list(two)}},
      {"delete pg empty binds an empty array", [&] { return ok(delete_topic_messages_by_ids(PG, {})); },
       quoted(PG, "DELETE FROM topic_messages WHERE (topic_messages.id = ANY($1))"),
       {sql::text_list(std::vector<std::string>{})}},
      {"delete sqlite", [&] { return ok(delete_topic_messages_by_ids(LITE, two)); },
       quoted(LITE, "DELETE FROM topic_messages WHERE (topic_messages.id IN (?, ?))"), ids(two)},
      {"delete sqlite empty", [&] { return ok(delete_topic_messages_by_ids(LITE, {})); },
       quoted(LITE, "DELETE FROM topic_messages WHERE (1=0)"), {}},
  });
}

// Passing the last id of one page as the cursor continues right after it, because the rows are
// ordered by id and the comparison is strict. The count uses the same condition, so it covers just
// the messages beyond the cursor, along with the creation time of the oldest among them.
TEST(TopicMessageStatements, PagesAndCountsAfterACursor) {
  const std::optional<std::string> none;
  const std::optional<std::string> cursor = "m5";
  for (Dialect d : {PG, LITE}) {
    // The optional cursor changes both text and binds: with "m5" the page binds topic, cursor and
    // limit as $1 to $3, without it only topic and limit as $1 and $2.
    check_all({
        {"page from the start", [&] { return ok(select_topic_messages_page(d, "t", none, 10)); },
         quoted(d, std::string("SELECT ") + kMessageCols +
                       " FROM topic_messages WHERE (topic_messages.topic = $1) ORDER BY topic_messages.id ASC "
                       "LIMIT $2"),
         {sql::text("t"), sql::int8(10)}},
        {"page after cursor", [&] { return ok(select_topic_messages_page(d, "t", cursor, 10)); },
         quoted(d, std::string("SELECT ") + kMessageCols +
                       " FROM topic_messages WHERE ((topic_messages.topic = $1) AND (topic_messages.id > $2)) "
                       "ORDER BY topic_messages.id ASC LIMIT $3"),
         {sql::text("t"), sql::text("m5"), sql::int8(10)}},
        {"count from the start", [&] { return ok(count_messages_after_cursor(d, "t", none)); },
         quoted(d, "SELECT COUNT(*), min(topic_messages.created_at) FROM topic_messages "
                   "WHERE (topic_messages.topic = $1) LIMIT $2"),
         {sql::text("t"), sql::int8(1)}},
        {"count after cursor", [&] { return ok(count_messages_after_cursor(d, "t", cursor)); },
         quoted(d, "SELECT COUNT(*), min(topic_messages.created_at) FROM topic_messages "
                   "WHERE ((topic_messages.topic = $1) AND (topic_messages.id > $2)) LIMIT $3"),
         {sql::text("t"), sql::text("m5"), sql::int8(1)}},
    });
  }
}

// ---------------------------------------------------------------- subscriptions

constexpr const char* kSubCols =
    "topic_subscriptions.topic, topic_subscriptions.subscription_name, topic_subscriptions.task_name, "
    "topic_subscriptions.queue, topic_subscriptions.active, topic_subscriptions.durable, "
    "topic_subscriptions.owner_worker_id, topic_subscriptions.created_at, topic_subscriptions.priority, "
    "topic_subscriptions.max_retries, topic_subscriptions.timeout_ms, topic_subscriptions.mode, "
    "topic_subscriptions.cursor";

// Every optional except the cursor is set. The upsert does not name the cursor column at all, so
// the value given here does not reach the statement.
SubEntry full_sub() {
  return SubEntry{"t", "s", "task", "q", true, false, "w1", 10, 5, 3, 1000, "log", std::nullopt};
}

// Leaves the owner, priority, retries, timeout and cursor as SubEntry initialises them. The
// expected texts rely on the first four being empty, since they must come out as DEFAULT or as
// omitted columns.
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

// The SET list leaves out active and created_at, and the cursor appears nowhere in the statement.
// Registering an existing subscription again therefore updates its task and settings but does not
// resume a paused one, move its cursor or change its creation time.
TEST(SubscriptionStatements, UpsertBindsAbsentOptionalsAsNullOnConflict) {
  const auto full = full_sub();
  const auto bare = bare_sub();
  const std::string head =
      "INSERT INTO topic_subscriptions (topic, subscription_name, task_name, queue, active, durable, "
      "owner_worker_id, created_at, priority, max_retries, timeout_ms, mode) VALUES ";
  // The eight $N are placeholders for numbered(), because the first number depends on how many
  // binds VALUES used.
  const std::string set =
      " ON CONFLICT (topic, subscription_name) DO UPDATE SET task_name = $N, queue = $N, durable = $N, "
      "owner_worker_id = $N, priority = $N, max_retries = $N, timeout_ms = $N, mode = $N";
  // Replaces the leftmost $N each time and counts up, so numbered(13) yields $13 to $20 and
  // numbered(9) yields $9 to $16. The search ends because a replacement never contains $N. It has
  // to run before quoted(), which on SQLite would turn $N into ?N.
  auto numbered = [&](int first) {
    std::string s = set;
    for (auto p = s.find("$N"); p != std::string::npos; p = s.find("$N")) s.replace(p, 2, "$" + std::to_string(first++));
    return s;
  };
  // Twelve binds in column order. The integer widths are part of the expectation: priority and
  // retries are int4, while the creation time and the timeout are int8.
  const std::vector<sql::Value> full_values = {
      sql::text("t"), sql::text("s"), sql::text("task"), sql::text("q"), sql::boolean(true), sql::boolean(false),
      sql::text("w1"), sql::int8(10), sql::int4(5), sql::int4(3), sql::int8(1000), sql::text("log")};
  const std::vector<sql::Value> full_set = {sql::text("task"), sql::text("q"), sql::boolean(false), sql::text("w1"),
                                            sql::int4(5), sql::int4(3), sql::int8(1000), sql::text("log")};
  // Eight binds for twelve columns: owner, priority, retries and timeout are absent and contribute
  // nothing to VALUES.
  const std::vector<sql::Value> bare_values = {sql::text("t"), sql::text("s"), sql::text("task"), sql::text("q"),
                                               sql::boolean(true), sql::boolean(true), sql::int8(10),
                                               sql::text("fanout")};
  // In SET the same four absent fields do get binds, as NULLs typed like their columns. A conflict
  // thus clears values stored by an earlier registration instead of keeping them.
  const std::vector<sql::Value> bare_set = {sql::text("task"), sql::text("q"), sql::boolean(true),
                                            sql::null_of(Type::Text), sql::null_of(Type::Int4),
                                            sql::null_of(Type::Int4), sql::null_of(Type::Int8), sql::text("fanout")};
  // Joins the VALUES and SET binds in the order the text uses them. The first list is taken by
  // value, so the shared expectations stay unchanged for the next case.
  auto cat = [](std::vector<sql::Value> a, const std::vector<sql::Value>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // In the bare Postgres text the owner's DEFAULT sits between $6 and $7, created_at takes $7 and
  // mode takes $8 after three more DEFAULTs, so SET begins at $9. That makes 16 binds against 20
  // for the full row, and SQLite binds the same lists.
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

// The reads by mode differ in what they select: topic and name, both plus the cursor, or topic and
// cursor. The list of active subscriptions orders by creation time and then by name, so rows
// created at the same time still come back in a fixed order.
TEST(SubscriptionStatements, Reads) {
  const std::string all = std::string("SELECT ") + kSubCols + " FROM topic_subscriptions";
  // Tail shared by the name and cursor lookups. Mode is part of the match, so a subscription that
  // exists under another mode gives no row.
  const std::string by_key_and_mode =
      " FROM topic_subscriptions WHERE (((topic_subscriptions.topic = $1) AND "
      "(topic_subscriptions.subscription_name = $2)) AND (topic_subscriptions.mode = $3)) LIMIT $4";
  const std::vector<sql::Value> key_binds = {sql::text("t"), sql::text("s"), sql::text("log"), sql::int8(1)};
  for (Dialect d : {PG, LITE}) {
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

// The cursor update only moves forward. It applies when the stored cursor is NULL or less than the
// new one, so repeating it with "m9", or sending a smaller id later, changes no row. The new id is
// bound twice for this, as $1 in SET and as $5 in the guard.
TEST(SubscriptionStatements, WritesAndTheOrphanSweep) {
  // Owners that count as live. The sweep deletes a subscription only if it is not durable, has an
  // owner outside this list and was created before the cutoff; one without an owner is never
  // matched.
  const std::vector<std::string> live = {"w1", "w2"};
  for (Dialect d : {PG, LITE}) {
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
  // Shared start of the sweep texts, ending inside two open parentheses that each case closes
  // after its owner condition and cutoff. The ? written here for SQLite passes through quoted()
  // untouched.
  const auto head = [&](sql::Dialect dd) {
    return std::string("DELETE FROM topic_subscriptions WHERE ((((topic_subscriptions.durable = ") +
           (dd == PG ? "$1" : "?") + ") AND (topic_subscriptions.owner_worker_id IS NOT NULL)) AND ";
  };
  // An empty live list means the opposite of an empty id list elsewhere: every owner counts as
  // gone. != ALL of an empty array is true for each row, and SQLite says the same with 1=1 and no
  // owner binds. The cutoff still applies, and being strict it spares a subscription created at
  // exactly 40.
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

// ---------------------------------------------------------------- deliveries

TEST(DeliveryStatements, LeaseClaims) {
  // An unacked first delivery made at 100 with a lease until 130. Attempts starts at 1, so the
  // first lease already has a number that an ack can name.
  const DeliveryRow first{"t", "s", "m1", false, 1, 130, 100};
  const DeliveryKey key{"t", "s", "m1"};
  // The key condition with placeholder markers, since it stands at different positions in the
  // renewal and in the read. The nested parentheses are part of the expected text.
  const std::string key_match =
      "((topic_deliveries.topic = $K1) AND ((topic_deliveries.subscription_name = $K2) AND "
      "(topic_deliveries.message_id = $K3)))";
  // Shifts the three key markers to start at the given number: keyed(4) gives $4, $5 and $6,
  // keyed(1) gives $1 to $3. The result must be complete before quoted() sees it, because $K1 is
  // not a valid marker there.
  auto keyed = [&](int first_marker) {
    std::string s = key_match;
    for (int i = 1; i <= 3; ++i) {
      const std::string from = "$K" + std::to_string(i);
      s.replace(s.find(from), from.size(), "$" + std::to_string(first_marker + i - 1));
    }
    return s;
  };
  for (Dialect d : {PG, LITE}) {
    // Claiming takes two statements. The insert does nothing if the delivery row exists, and the
    // renewal then takes it over only if it is unacked and its lease has ended. Of two renewals at
    // time 100 only one can win: it moves the expiry to 130, and the other then fails the test 130
    // <= 100. Each renewal adds 1 to attempts, which the last read returns.
    check_all({
        {"first lease inserts unless present", [&] { return insert_delivery_if_absent(d, first); },
         quoted(d, "INSERT INTO topic_deliveries (topic, subscription_name, message_id, acked, attempts, "
                   "lease_expires_at, delivered_at) VALUES ($1, $2, $3, $4, $5, $6, $7) "
                   "ON CONFLICT (topic, subscription_name, message_id) DO NOTHING"),
         {sql::text("t"), sql::text("s"), sql::text("m1"), sql::boolean(false), sql::int4(1), sql::int8(130),
          sql::int8(100)}},
        {"renewal guarded by an ended, unacked lease", [&] { return renew_delivery_lease(d, key, 130, 100, 100); },
         quoted(d, "UPDATE topic_deliveries SET attempts = (topic_deliveries.attempts + $1), lease_expires_at = $2, "
                   "delivered_at = $3 WHERE ((" + keyed(4) +
                       " AND (topic_deliveries.acked = $7)) AND (topic_deliveries.lease_expires_at <= $8))"),
         {sql::int4(1), sql::int8(130), sql::int8(100), sql::text("t"), sql::text("s"), sql::text("m1"),
          sql::boolean(false), sql::int8(100)}},
        {"attempts read back", [&] { return ok(select_delivery_attempts(d, key)); },
         quoted(d, "SELECT topic_deliveries.attempts FROM topic_deliveries WHERE " + keyed(1) + " LIMIT $4"),
         {sql::text("t"), sql::text("s"), sql::text("m1"), sql::int8(1)}},
    });
  }
}

// Attempts doubles as the lease number. If a worker holds lease 2 and the delivery is renewed,
// attempts becomes 3, so an ack under lease 2 matches no row and cannot end the newer lease.
// Without a lease number that check is left out. Both statements also require acked to be false,
// so an acked delivery is not changed again.
TEST(DeliveryStatements, AckAndReleaseWithAndWithoutALease) {
  const DeliveryKey key{"t", "s", "m1"};
  // Markers start at $2 because the SET value takes $1 in both the ack and the release.
  const std::string where =
      "WHERE (((topic_deliveries.topic = $2) AND ((topic_deliveries.subscription_name = $3) AND "
      "(topic_deliveries.message_id = $4))) AND (topic_deliveries.acked = $5))";
  // The lease check is appended as $6 and adds one more pair of parentheses around the whole
  // condition.
  const std::string where_leased =
      "WHERE ((((topic_deliveries.topic = $2) AND ((topic_deliveries.subscription_name = $3) AND "
      "(topic_deliveries.message_id = $4))) AND (topic_deliveries.acked = $5)) AND (topic_deliveries.attempts = $6))";
  const std::vector<sql::Value> key_binds = {sql::text("t"), sql::text("s"), sql::text("m1"), sql::boolean(false)};
  // Builds the binds in text order: SET value first, then the key and the acked flag, then the
  // lease if given. The test is for presence, so a lease number of 0 would still be bound. The key
  // binds are copied, so each case starts from the same list.
  auto with = [](sql::Value first, std::vector<sql::Value> rest, std::optional<std::int32_t> lease) {
    rest.insert(rest.begin(), std::move(first));
    if (lease) rest.push_back(sql::int4(*lease));
    return rest;
  };
  for (Dialect d : {PG, LITE}) {
    // Release writes 0 as the lease end instead of deleting the row. Attempts is kept, and the
    // renewal guard lease_expires_at <= now holds at once for a current time such as 100, so the
    // delivery can be claimed again without waiting.
    check_all({
        {"ack", [&] { return ack_delivery(d, key, std::nullopt); },
         quoted(d, "UPDATE topic_deliveries SET acked = $1 " + where),
         with(sql::boolean(true), key_binds, std::nullopt)},
        {"ack under lease 2", [&] { return ack_delivery(d, key, 2); },
         quoted(d, "UPDATE topic_deliveries SET acked = $1 " + where_leased), with(sql::boolean(true), key_binds, 2)},
        {"release", [&] { return release_delivery_lease(d, key, std::nullopt); },
         quoted(d, "UPDATE topic_deliveries SET lease_expires_at = $1 " + where),
         with(sql::int8(0), key_binds, std::nullopt)},
        {"release under lease 3", [&] { return release_delivery_lease(d, key, 3); },
         quoted(d, "UPDATE topic_deliveries SET lease_expires_at = $1 " + where_leased),
         with(sql::int8(0), key_binds, 3)},
    });
  }
}

// The acked count is grouped by message, so a message without acked deliveries has no row at all
// rather than a count of 0; callers must treat a missing id as zero. The delete matches on message
// id alone and removes the deliveries of all subscriptions for those messages.
TEST(DeliveryStatements, PurgeStatements) {
  const std::vector<std::string> two = {"m1", "m2"};
  const std::vector<std::string> none;
  // The id list sits between topic and acked, so on SQLite its length shifts what follows: two ids
  // give the binds t, m1, m2, true, and no ids give just t and true around the constant 1=0.
  // Postgres has three binds in both cases. An empty list counts nothing and deletes nothing in
  // either dialect.
  check_all({
      {"count acked pg", [&] { return ok(count_acked_deliveries(PG, "t", two)); },
       quoted(PG, "SELECT topic_deliveries.message_id, COUNT(*) FROM topic_deliveries WHERE "
                  "(((topic_deliveries.topic = $1) AND (topic_deliveries.message_id = ANY($2))) AND "
                  "(topic_deliveries.acked = $3)) GROUP BY topic_deliveries.message_id"),
       {sql::text("t"), sql::text_list(two), sql::boolean(true)}},
      {"count acked pg, no ids binds an empty array", [&] { return ok(count_acked_deliveries(PG, "t", none)); },
       quoted(PG, "SELECT topic_deliveries.message_id, COUNT(*) FROM topic_deliveries WHERE "
                  "(((topic_deliveries.topic = $1) AND (topic_deliveries.message_id = ANY($2))) AND "
                  "(topic_deliveries.acked = $3)) GROUP BY topic_deliveries.message_id"),
       {sql::text("t"), sql::text_list(none), sql::boolean(true)}},
      {"count acked sqlite", [&] { return ok(count_acked_deliveries(LITE, "t", two)); },
       quoted(LITE, "SELECT topic_deliveries.message_id, COUNT(*) FROM topic_deliveries WHERE "
                    "(((topic_deliveries.topic = ?) AND (topic_deliveries.message_id IN (?, ?))) AND "
                    "(topic_deliveries.acked = ?)) GROUP BY topic_deliveries.message_id"),
       {sql::text("t"), sql::text("m1"), sql::text("m2"), sql::boolean(true)}},
      {"count acked sqlite, no ids", [&] { return ok(count_acked_deliveries(LITE, "t", none)); },
       quoted(LITE, "SELECT topic_deliveries.message_id, COUNT(*) FROM topic_deliveries WHERE "
                    "(((topic_deliveries.topic = ?) AND (1=0)) AND (topic_deliveries.acked = ?)) "
                    "GROUP BY topic_deliveries.message_id"),
       {sql::text("t"), sql::boolean(true)}},
      {"pairs pg", [&] { return ok(select_delivery_subscriptions(PG)); },
       quoted(PG, "SELECT DISTINCT topic_deliveries.topic, topic_deliveries.subscription_name FROM topic_deliveries"),
       {}},
      {"pairs sqlite", [&] { return ok(select_delivery_subscriptions(LITE)); },
       quoted(LITE,
              "SELECT DISTINCT topic_deliveries.topic, topic_deliveries.subscription_name FROM topic_deliveries"),
       {}},
      {"delete pg", [&] { return ok(delete_deliveries_for_messages(PG, two)); },
       quoted(PG, "DELETE FROM topic_deliveries WHERE (topic_deliveries.message_id = ANY($1))"),
       {sql::text_list(two)}},
      {"delete pg, no ids binds an empty array", [&] { return ok(delete_deliveries_for_messages(PG, none)); },
       quoted(PG, "DELETE FROM topic_deliveries WHERE (topic_deliveries.message_id = ANY($1))"),
       {sql::text_list(none)}},
      {"delete sqlite", [&] { return ok(delete_deliveries_for_messages(LITE, two)); },
       quoted(LITE, "DELETE FROM topic_deliveries WHERE (topic_deliveries.message_id IN (?, ?))"), ids(two)},
      {"delete sqlite, no ids", [&] { return ok(delete_deliveries_for_messages(LITE, none)); },
       quoted(LITE, "DELETE FROM topic_deliveries WHERE (1=0)"), {}},
  });
}

}  // namespace
}  // namespace kestal::statements
