// Golden texts and binds of the topic message statements, both dialects.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "golden.hpp"
#include "kestal/model/error.hpp"
#include "kestal/sql/sql.hpp"
#include "kestal/statements/topics_messages.hpp"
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

// Select list shared by the reads that return whole messages: the idempotency lookup, the leasable
// selection and the pages. Its column order is part of each golden text. The idempotency_key
// column is absent, so a lookup can filter on the key but never returns it.
constexpr const char* kMessageCols =
    "topic_messages.id, topic_messages.topic, topic_messages.payload, topic_messages.metadata, "
    "topic_messages.notes, topic_messages.created_at, topic_messages.expires_at";

// The two dialects treat an absent optional differently. Postgres keeps all seven columns and
// writes DEFAULT in the gap, while SQLite, whose VALUES lists do not accept DEFAULT, drops the
// column name itself. Either way the absent field contributes no bind, so the bind list is the
// same for both.
TEST(TopicMessageStatements, InsertWithPresentAndAbsentOptionals) {
  const sql::Bytes payload{1, 2, 3};
  const NewTopicMessage full{"m1", "orders", payload, "{\"a\":1}", "n", 10, 99};
  const NewTopicMessage bare{"m1", "orders", payload, std::nullopt, std::nullopt, 10, std::nullopt};
  // Clearing only metadata puts the gap in the middle of the list: notes moves up from $5 to $4
  // and the statement ends at $6, which shows that markers count binds and not columns.
  NewTopicMessage no_metadata = full;
  no_metadata.metadata.reset();
  const auto head = std::string("INSERT INTO topic_messages (id, topic, payload, metadata, notes, created_at, "
                                "expires_at) VALUES ");
  // With every optional present no column is dropped or defaulted, so one list of seven binds
  // serves both dialects.
  const std::vector<sql::Value> full_binds = {sql::text("m1"), sql::text("orders"), sql::bytes(payload),
                                              sql::text("{\"a\":1}"), sql::text("n"), sql::int8(10), sql::int8(99)};
  // In the bare Postgres case created_at is the sixth column but takes $4, because the two
  // DEFAULTs before it use no number. SQLite texts may be written with $n or with ? directly,
  // since quoted() turns the first into the second and passes the second through.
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

// The key goes last in both column lists. On Postgres it takes $5, right after created_at at $4,
// as the DEFAULT for expires_at uses no number. The insert has no ON CONFLICT clause, so the
// statement itself does not absorb a duplicate; the earlier message is found by the separate
// lookup.
TEST(TopicMessageStatements, IdempotentAppendKeepsItsKeyAndFindsItAgain) {
  const sql::Bytes payload{1};
  const NewTopicMessage bare{"m1", "orders", payload, std::nullopt, std::nullopt, 10, std::nullopt};
  check_all({
      {"pg keyed insert", [&] { return insert_topic_message(PG, bare, "k"); },
       quoted(PG, "INSERT INTO topic_messages (id, topic, payload, metadata, notes, created_at, expires_at, "
                  "idempotency_key) VALUES ($1, $2, $3, DEFAULT, DEFAULT, $4, DEFAULT, $5)"),
       {sql::text("m1"), sql::text("orders"), sql::bytes(payload), sql::int8(10), sql::text("k")}},
      {"sqlite keyed insert", [&] { return insert_topic_message(LITE, bare, "k"); },
       quoted(LITE, "INSERT INTO topic_messages (id, topic, payload, created_at, idempotency_key) "
                    "VALUES (?, ?, ?, ?, ?)"),
       {sql::text("m1"), sql::text("orders"), sql::bytes(payload), sql::int8(10), sql::text("k")}},
  });
  // The lookup matches topic and key together, so the same key under another topic does not count
  // as a hit. Its row limit of 1 is a bind and not literal text.
  for (Dialect d : {PG, LITE}) {
    check_all({{"by key", [&] { return ok(select_message_by_idempotency_key(d, "orders", "k")); },
                quoted(d, std::string("SELECT ") + kMessageCols +
                              " FROM topic_messages WHERE ((topic_messages.topic = $1) AND "
                              "(topic_messages.idempotency_key = $2)) LIMIT $3"),
                {sql::text("orders"), sql::text("k"), sql::int8(1)}}});
  }
}

// The subscription has to be matched in ON, not in WHERE. A message delivered only to some other
// subscription then still yields a row with NULL delivery columns and passes the IS NULL branch; a
// WHERE filter on the name would drop it. A message this subscription has leased comes back only
// while unacked and once the lease has ended.
TEST(TopicMessageStatements, LeasableSelectionKeepsTheSubscriptionInTheJoin) {
  // The subscription is bind 1 and the topic bind 2 because the join stands before WHERE in the
  // text. SQLite's plain ? markers are matched by position, so this order must hold.
  const std::string text =
      std::string("SELECT ") + kMessageCols +
      " FROM (topic_messages LEFT OUTER JOIN topic_deliveries ON (((topic_deliveries.topic = topic_messages.topic) "
      "AND (topic_deliveries.subscription_name = $1)) AND (topic_deliveries.message_id = topic_messages.id))) "
      "WHERE ((topic_messages.topic = $2) AND ((topic_deliveries.message_id IS NULL) OR "
      "((topic_deliveries.acked = $3) AND (topic_deliveries.lease_expires_at <= $4)))) "
      "ORDER BY topic_messages.id ASC LIMIT $5";
  for (Dialect d : {PG, LITE}) {
    // With 100 as the time bound, a lease ending at exactly 100 can be taken again because the
    // comparison is <=, while one ending at 101 cannot.
    check_all({{"leasable", [&] { return ok(select_leasable_messages(d, "sub", "orders", 100, 3)); },
                quoted(d, text),
                {sql::text("sub"), sql::text("orders"), sql::boolean(false), sql::int8(100), sql::int8(3)}}});
  }
}

// Both bounds are inclusive: "up to" matches the message "c" itself, and a message expiring at 50
// counts as expired at 50. Only the oldest-of-topic read is ordered, so which seven rows the other
// two return is left to the database when more match.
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
  // Postgres binds the whole id list as one array, so its text stays the same for any length;
  // SQLite needs one marker per id. An empty list must delete nothing: = ANY of an empty array
  // matches no row, and SQLite gets the constant false condition 1=0 with no binds.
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

// The cursor is exclusive, so a page after "m5" starts with the next greater id and does not
// repeat m5. Without a cursor the id condition disappears altogether, and the limit moves from $3
// to $2. The count is an aggregate without GROUP BY, so it yields one row even when nothing
// matches, with a count of 0 and a NULL minimum.
TEST(TopicMessageStatements, PagesAndCountsAfterACursor) {
  const std::optional<std::string> none;
  const std::optional<std::string> cursor = "m5";
  for (Dialect d : {PG, LITE}) {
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

}  // namespace
}  // namespace kestal::statements
