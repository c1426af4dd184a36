/*
 * Keeps the declared topics and the subscriptions attached to them. Writes are mostly upserts or
 * single updates, and reads go through the row readers shared with the other topic code. Mode text
 * is converted to TopicMode and back at this boundary. The calls that change or remove one
 * subscription report whether a row was touched, and the reaper returns how many rows it removed.
 */
#include "kestal/storage/sql_common/topics.hpp"

#include "kestal/common/saturating.hpp"
#include "kestal/statements/topics.hpp"
#include "kestal/statements/topics_subscriptions.hpp"
#include "kestal/storage/sql_common/topics_rows.hpp"

namespace kestal::storage::sql_common {

namespace st = kestal::statements;

namespace {

// Two steps: the raw row is decoded first, then its mode text becomes a TopicMode, so callers of
// the topic reads never handle the stored string.
Result<DeclaredTopic> read_declared(const db::Row& r) {
  KESTAL_TRY_ASSIGN(auto row, read_topic_row(r));
  return DeclaredTopic{std::move(row.name), topic_mode_of(row.mode), row.retention_ms, row.created_at};
}

Result<std::vector<SubEntry>> query_subscriptions(SqlConn c, const sql::Statement& s) {
  KESTAL_TRY_ASSIGN(auto rows, c.query(s));
  return read_all<SubEntry>(rows, read_subscription);
}

}  // namespace

Result<void> declare_topic(SqlConn c, std::string_view name, TopicMode mode, std::optional<std::int64_t> retention_ms,
                           std::int64_t now) {
  // An invalid mode and retention pair returns its error here, before anything is written.
  if (auto ok = validate_topic_declaration(mode, retention_ms); !ok) return ok;
  const st::TopicRow row{std::string(name), std::string(topic_mode_text(TopicMode::Log)), retention_ms, now};
  KESTAL_TRY(c.execute(st::upsert_topic(c.dialect(), row)));
  return {};
}

Result<std::optional<DeclaredTopic>> get_topic(SqlConn c, std::string_view name) {
  KESTAL_TRY_ASSIGN(auto rows, c.query(st::select_topic(c.dialect(), name)));
  const db::Row* r = first_row(rows);
  // An unknown topic is a successful, empty optional; the error side is kept for query and
  // decoding failures.
  if (!r) return std::optional<DeclaredTopic>{};
  KESTAL_TRY_ASSIGN(auto t, read_declared(*r));
  return std::optional<DeclaredTopic>(std::move(t));
}

Result<std::vector<DeclaredTopic>> list_declared_topics(SqlConn c) {
  KESTAL_TRY_ASSIGN(auto rows, c.query(st::select_topics(c.dialect())));
  return read_all<DeclaredTopic>(rows, read_declared);
}

Result<void> register_subscription(SqlConn c, const SubEntry& s) {
  SubEntry stored = s;
  // Round-trips the mode through the enum so that only the two canonical texts are stored. A mode
  // of "log" stays log, while an unrecognized text such as "other" is stored as the fanout text.
  // The change is made on a copy because the caller's entry is const.
  stored.mode = topic_mode_text(topic_mode_of(s.mode));
  KESTAL_TRY(c.execute(st::upsert_subscription(c.dialect(), stored)));
  return {};
}

Result<std::vector<SubEntry>> list_subscriptions(SqlConn c) {
  return query_subscriptions(c, st::select_subscriptions(c.dialect()));
}

Result<std::vector<SubEntry>> list_active_subscriptions(SqlConn c, std::string_view topic) {
  return query_subscriptions(c, st::select_active_subscriptions(c.dialect(), topic, true));
}

// False means the update matched no row, as with an unknown topic and name pair; it is not an
// error.
Result<bool> set_subscription_active(SqlConn c, std::string_view topic, std::string_view subscription_name,
                                     bool active) {
  return any_changed(c.execute(st::update_subscription_active(c.dialect(), active, topic, subscription_name)));
}

Result<bool> unsubscribe(SqlConn c, std::string_view topic, std::string_view subscription_name) {
  return any_changed(c.execute(st::delete_subscription(c.dialect(), topic, subscription_name)));
}

// The grace period is subtracted from `now` to give the cutoff handed to the delete, along with
// the ids of the workers still alive. With a grace of 30 and `now` at 100 the cutoff would be 70.
// The subtraction saturates, so a very small `now` cannot wrap round to a cutoff in the future.
Result<std::uint64_t> reap_ephemeral_subscriptions(SqlConn c, std::span<const std::string> live_worker_ids,
                                                   std::int64_t now) {
  return affected(
      c.execute(st::delete_orphaned_subscriptions(c.dialect(), live_worker_ids, sat_sub(now, kEphemeralGraceMs))));
}

}  // namespace kestal::storage::sql_common
