// Golden texts and binds of the delivery statements, both dialects.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "golden.hpp"
#include "kestal/model/error.hpp"
#include "kestal/sql/sql.hpp"
#include "kestal/statements/topics_deliveries.hpp"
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

// Checks the SQL behind the life of a delivery: the first lease, renewal, acknowledgement, release
// and the final purge. The lease and acknowledgement tests loop over both dialects and write the
// expected text once, unquoted and with numbered markers, leaving quoted() to produce the
// dialect's form. The attempts column ties the steps together: renewal raises it, it can be read
// back, and an acknowledgement or release can be made conditional on it. The purge cases spell out
// each dialect separately, because lists of ids are bound differently.
TEST(DeliveryStatements, LeaseClaims) {
  // A first lease: not acked, attempt 1, expiring at 130 and delivered at 100. These become $4 to
  // $7 after the three key columns.
  const DeliveryRow first{"t", "s", "m1", false, 1, 130, 100};
  const DeliveryKey key{"t", "s", "m1"};
  // $K1 to $K3 are placeholders and not real markers, because the key condition starts at a
  // different number in different statements. The nested parentheses belong to the expected text.
  const std::string key_match =
      "((topic_deliveries.topic = $K1) AND ((topic_deliveries.subscription_name = $K2) AND "
      "(topic_deliveries.message_id = $K3)))";
  // Works on a copy of the template and numbers the three key markers upward from first_marker.
  // The separate $K names keep replacements from colliding: with plain markers and a start of 2,
  // $1 would turn into $2 and the next search would hit it again.
  auto keyed = [&](int first_marker) {
    std::string s = key_match;
    for (int i = 1; i <= 3; ++i) {
      const std::string from = "$K" + std::to_string(i);
      s.replace(s.find(from), from.size(), "$" + std::to_string(first_marker + i - 1));
    }
    return s;
  };
  // Renewal has three SET binds, so the key begins at keyed(4) and takes $4 to $6, followed by
  // acked as $7 and the time guard as $8. The guard uses <=, so a lease that ends exactly at 100
  // already counts as ended at 100. Attempts grow inside the UPDATE itself, so no earlier read is
  // needed to compute the new number. The read-back starts at keyed(1), which puts its limit at
  // $4.
  for (Dialect d : {PG, LITE}) {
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

TEST(DeliveryStatements, AckAndReleaseWithAndWithoutALease) {
  const DeliveryKey key{"t", "s", "m1"};
  // Numbering starts at $2 because the single SET value takes $1. The acked = false condition
  // means that a delivery already acknowledged is neither acknowledged again nor released.
  const std::string where =
      "WHERE (((topic_deliveries.topic = $2) AND ((topic_deliveries.subscription_name = $3) AND "
      "(topic_deliveries.message_id = $4))) AND (topic_deliveries.acked = $5))";
  // Written out in full because the extra condition adds an outer pair of parentheses around the
  // earlier ones, so appending to the shorter text wouldn't match. The lease number is compared
  // with attempts: after a renewal moves attempts from 2 to 3, an acknowledgement under lease 2
  // matches no row.
  const std::string where_leased =
      "WHERE ((((topic_deliveries.topic = $2) AND ((topic_deliveries.subscription_name = $3) AND "
      "(topic_deliveries.message_id = $4))) AND (topic_deliveries.acked = $5)) AND (topic_deliveries.attempts = $6))";
  const std::vector<sql::Value> key_binds = {sql::text("t"), sql::text("s"), sql::text("m1"), sql::boolean(false)};
  // Puts the SET value in front of the key binds and the lease number, if there is one, at the
  // end, matching $1, $2 to $5 and $6. The list is taken by value, so key_binds can be reused by
  // all the cases.
  auto with = [](sql::Value first, std::vector<sql::Value> rest, std::optional<std::int32_t> lease) {
    rest.insert(rest.begin(), std::move(first));
    if (lease) rest.push_back(sql::int4(*lease));
    return rest;
  };
  // Release sets the expiry to 0 and leaves attempts alone. An expiry of 0 passes the renewal
  // guard for a current time of 0 or later, so the message can be leased again without waiting for
  // the old expiry.
  for (Dialect d : {PG, LITE}) {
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

TEST(DeliveryStatements, PurgeStatements) {
  // Two ids show the difference in binding: PostgreSQL takes the list as one array bind, so its
  // text is the same for any length, while SQLite gets one marker per id.
  const std::vector<std::string> two = {"m1", "m2"};
  // With no ids, SQLite's list condition becomes 1=0 and adds no bind, leaving topic and acked as
  // the only two in the count.
  const std::vector<std::string> none;
  // The count is grouped by message, so a message without acknowledged deliveries yields no row
  // instead of a zero. The delete matches on message id alone, without a topic condition, and so
  // removes the deliveries of those messages for all subscriptions.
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
