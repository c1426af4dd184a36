/*
 * Builds the statements that register, read, advance and remove rows of topic_subscriptions, which
 * are identified by topic and subscription name. Registration is an upsert that keeps the state a
 * running subscription has built up. The cursor has its own update, which only moves it forward.
 * Reads and writes of the cursor also test the mode, so a subscription registered under another
 * mode looks as if it did not exist. Activation and deletion go by the key alone.
 */
#include "kestal/statements/topics_subscriptions.hpp"

#include <vector>

namespace kestal::statements {
namespace {

using namespace kestal::sql;

const Table kSubs{"topic_subscriptions"};

Expr key_match(std::string_view topic, std::string_view subscription_name) {
  return and_(eq(kSubs["topic"], text(topic)), eq(kSubs["subscription_name"], text(subscription_name)));
}

Select select_by_mode(std::initializer_list<std::string_view> columns, std::string_view mode) {
  return Select("topic_subscriptions", kSubs.cols(columns)).where(eq(kSubs["mode"], text(mode)));
}

// One column of the subscription with that key and mode, LIMIT 1.
Statement select_one_of_mode(Dialect d, std::string_view column, std::string_view topic,
                             std::string_view subscription_name, std::string_view mode) {
  // No row means that no subscription has this key and mode. For the cursor column, a row holding
  // null means that the subscription exists but has not moved yet.
  return Select("topic_subscriptions", {kSubs[column]})
      .where(eq(kSubs["topic"], text(topic)))
      .where(eq(kSubs["subscription_name"], text(subscription_name)))
      .where(eq(kSubs["mode"], text(mode)))
      .limit(1)
      .render(d);
}

}  // namespace

Result<Statement> upsert_subscription(Dialect d, const SubEntry& s) {
  // On a conflict, active and created_at keep their stored values, because the update list leaves
  // them out. A subscription that was switched off therefore stays off when its worker registers
  // again with active set to true. The cursor is in neither list, so registering again doesn't
  // rewind it. Optional settings are overwritten even when absent, which sets them to null.
  return Insert("topic_subscriptions", {"topic", "subscription_name", "task_name", "queue", "active", "durable",
                                        "owner_worker_id", "created_at", "priority", "max_retries", "timeout_ms",
                                        "mode"})
      .values({text(s.topic), text(s.subscription_name), text(s.task_name), text(s.queue), boolean(s.active),
               boolean(s.durable), opt_text(s.owner_worker_id), int8(s.created_at), opt_int4(s.priority),
               opt_int4(s.max_retries), opt_int8(s.timeout_ms), text(s.mode)})
      .on_conflict_do_update({"topic", "subscription_name"},
                             {{"task_name", Expr(text(s.task_name))},
                              {"queue", Expr(text(s.queue))},
                              {"durable", Expr(boolean(s.durable))},
                              {"owner_worker_id", Expr(text_or_null(s.owner_worker_id))},
                              {"priority", Expr(int4_or_null(s.priority))},
                              {"max_retries", Expr(int4_or_null(s.max_retries))},
                              {"timeout_ms", Expr(int8_or_null(s.timeout_ms))},
                              {"mode", Expr(text(s.mode))}})
      .render(d);
}

Statement select_subscriptions(Dialect d) {
  return Select("topic_subscriptions", kSubs.cols(std::span<const std::string_view>(kSubscriptionColumns))).render(d);
}

Statement select_active_subscriptions(Dialect d, std::string_view topic, bool active) {
  // The name breaks ties between equal creation times, so repeated reads give the same order.
  return Select("topic_subscriptions", kSubs.cols(std::span<const std::string_view>(kSubscriptionColumns)))
      .where(eq(kSubs["topic"], text(topic)))
      .where(eq(kSubs["active"], boolean(active)))
      .order_by({asc(kSubs["created_at"]), asc(kSubs["subscription_name"])})
      .render(d);
}

Statement select_subscription_name(Dialect d, std::string_view topic, std::string_view subscription_name,
                                   std::string_view mode) {
  return select_one_of_mode(d, "subscription_name", topic, subscription_name, mode);
}

Statement select_subscription_cursor(Dialect d, std::string_view topic, std::string_view subscription_name,
                                     std::string_view mode) {
  return select_one_of_mode(d, "cursor", topic, subscription_name, mode);
}

Statement select_subscriptions_by_mode(Dialect d, std::string_view mode) {
  return select_by_mode({"topic", "subscription_name"}, mode).render(d);
}

Statement select_subscription_cursors_by_mode(Dialect d, std::string_view mode) {
  // Subscriptions that have not moved yet are included with a null cursor, so callers must handle
  // null.
  return select_by_mode({"topic", "subscription_name", "cursor"}, mode).render(d);
}

Statement select_topic_cursors_by_mode(Dialect d, std::string_view mode) {
  // Rows are not grouped: a topic with three subscriptions in this mode gives three rows. A caller
  // that wants the lowest cursor of a topic has to compare them itself and allow for nulls.
  return select_by_mode({"topic", "cursor"}, mode).render(d);
}

Result<Statement> advance_subscription_cursor(Dialect d, std::string_view cursor, std::string_view topic,
                                              std::string_view subscription_name, std::string_view mode) {
  // The last condition lets the cursor move only forward. With "m5" stored, "m7" is written but a
  // late "m3" or a repeated "m5" matches no row. The null test is needed for the first move, since
  // a comparison with NULL is never true. No changed row can thus mean either a missing
  // subscription or a cursor already that far.
  return Update("topic_subscriptions")
      .set("cursor", text(cursor))
      .where(eq(kSubs["topic"], text(topic)))
      .where(eq(kSubs["subscription_name"], text(subscription_name)))
      .where(eq(kSubs["mode"], text(mode)))
      .where(or_(is_null(kSubs["cursor"]), lt(kSubs["cursor"], text(cursor))))
      .render(d);
}

Result<Statement> update_subscription_active(Dialect d, bool active, std::string_view topic,
                                             std::string_view subscription_name) {
  // The cursor is not touched, so a subscription that is switched on again resumes from its stored
  // position.
  return Update("topic_subscriptions").set("active", boolean(active)).where(key_match(topic, subscription_name)).render(d);
}

Statement delete_subscription(Dialect d, std::string_view topic, std::string_view subscription_name) {
  // The mode and the durable flag are not tested, so this removes durable subscriptions too.
  return Delete("topic_subscriptions").where(key_match(topic, subscription_name)).render(d);
}

// Rows without an owner are kept, since nothing ties them to a worker. The cutoff spares recent
// rows, whose owner may have registered after the list of live workers was read: with a cutoff of
// 1000, a row created at 999 can go and one created at 1000 stays.
Statement delete_orphaned_subscriptions(Dialect d, std::span<const std::string> live_worker_ids, std::int64_t cutoff) {
  // Durable subscriptions outlive their owner: only ephemeral ones are swept.
  return Delete("topic_subscriptions")
      .where(eq(kSubs["durable"], boolean(false)))
      .where(is_not_null(kSubs["owner_worker_id"]))
      .where(not_in_list(kSubs["owner_worker_id"],
                         text_list(std::vector<std::string>(live_worker_ids.begin(), live_worker_ids.end()))))
      .where(lt(kSubs["created_at"], int8(cutoff)))
      .render(d);
}

}  // namespace kestal::statements
