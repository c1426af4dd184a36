/*
 * Deletes messages that are no longer needed, up to a limit per call. Ids are gathered from three
 * sources in order: expired messages, messages at or below the lowest cursor of their topic, and
 * messages acknowledged by all leasing subscriptions. Each source may only use the room left by
 * those before it. The gathered ids are then deduplicated, and the messages are deleted before
 * their delivery rows.
 */
#include "kestal/storage/sql_common/topics_purge.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kestal/rules/topic.hpp"
#include "kestal/statements/topics_deliveries.hpp"
#include "kestal/statements/topics_messages.hpp"
#include "kestal/statements/topics_subscriptions.hpp"

namespace kestal::storage::sql_common {

namespace st = kestal::statements;

namespace {

const std::string_view kLog = topic_mode_text(TopicMode::Log);

// Collected ids, bounded by the call's limit.
class Collected {
 public:
  explicit Collected(std::int64_t limit) : limit_(limit) {}
  // Uses room() so that the two cannot disagree: with a limit of 100 and 97 ids held, room is 3
  // and the collection is not full.
  bool full() const { return room() <= 0; }
  std::int64_t room() const { return limit_ - static_cast<std::int64_t>(ids_.size()); }
  void add(std::vector<std::string> ids) {
    for (auto& id : ids) {
      // Ids beyond the limit are dropped here and stay in the database for a later call.
      if (full()) return;
      ids_.push_back(std::move(id));
    }
  }
  std::vector<std::string>& ids() { return ids_; }

 private:
  std::int64_t limit_;
  std::vector<std::string> ids_;
};

// Per topic, the smallest cursor of its log subscriptions; nothing for a topic
// with a subscription that has not confirmed anything yet.
Result<std::map<std::string, std::optional<std::string>>> cursor_floors(SqlConn c) {
  KESTAL_TRY_ASSIGN(auto rows, c.query(st::select_topic_cursors_by_mode(c.dialect(), kLog)));
  std::map<std::string, std::optional<std::string>> floors;
  std::set<std::string> unfloored;
  for (const auto& r : rows) {
    RowReader rd;
    auto topic = rd(r.text(0));
    auto cursor = rd(r.opt_text(1));
    if (rd.failed()) return std::unexpected(rd.error());
    if (!cursor) {
      // Remembered and not acted on at once, because a later row of the same topic could put a
      // floor back into the map. The erase after the loop settles it whatever the row order.
      unfloored.insert(topic);
      continue;
    }
    auto& floor = floors[topic];
    // Text comparison is enough because ids sort in append order. Cursors "b" and "a" leave the
    // floor at "a"; a third subscription without a cursor removes the topic altogether.
    if (!floor || *cursor < *floor) floor = std::move(cursor);
  }
  for (const auto& t : unfloored) floors.erase(t);
  return floors;
}

Result<void> collect_behind_cursors(SqlConn c, Collected& out) {
  KESTAL_TRY_ASSIGN(auto floors, cursor_floors(c));
  for (const auto& [topic, floor] : floors) {
    if (out.full()) break;
    // Dereferencing is sound because an entry is created only for a non-null cursor, which is
    // stored at once.
    KESTAL_TRY_ASSIGN(auto rows, c.query(st::select_message_ids_up_to(c.dialect(), topic, *floor, out.room())));
    KESTAL_TRY_ASSIGN(auto ids, read_texts(rows));
    out.add(std::move(ids));
  }
  return {};
}

// Reads (topic, subscription_name) rows into topic -> names.
Result<std::map<std::string, std::set<std::string>>> names_by_topic(SqlConn c, const sql::Statement& s) {
  KESTAL_TRY_ASSIGN(auto rows, c.query(s));
  std::map<std::string, std::set<std::string>> out;
  for (const auto& r : rows) {
    RowReader rd;
    auto topic = rd(r.text(0));
    auto name = rd(r.text(1));
    if (rd.failed()) return std::unexpected(rd.error());
    out[std::move(topic)].insert(std::move(name));
  }
  return out;
}

// Works from delivery rows: the subscriptions that have any for a topic are its leasers, and a
// message goes only when its acknowledged deliveries number as many as the leasers.
Result<void> collect_acked_by_all(SqlConn c, Collected& out) {
  KESTAL_TRY_ASSIGN(auto delivered, names_by_topic(c, st::select_delivery_subscriptions(c.dialect())));
  if (delivered.empty()) return {};
  KESTAL_TRY_ASSIGN(auto log_subs, names_by_topic(c, st::select_subscriptions_by_mode(c.dialect(), kLog)));
  for (const auto& [topic, leasers] : delivered) {
    if (out.full()) break;
    // A log subscription that never leased has acknowledged nothing.
    if (auto it = log_subs.find(topic); it != log_subs.end() &&
        !std::includes(leasers.begin(), leasers.end(), it->second.begin(), it->second.end()))
      continue;
    // Only as many messages as there is room for are examined, which also bounds the id list sent
    // to the counting statement.
    KESTAL_TRY_ASSIGN(auto rows, c.query(st::select_message_ids_for_topic(c.dialect(), topic, out.room())));
    KESTAL_TRY_ASSIGN(auto window, read_texts(rows));
    if (window.empty()) continue;
    KESTAL_TRY_ASSIGN(auto counted, c.query(st::count_acked_deliveries(c.dialect(), topic, window)));
    std::set<std::string> acked_by_all;
    for (const auto& r : counted) {
      RowReader rd;
      auto id = rd(r.text(0));
      auto n = rd(r.i64(1));
      if (rd.failed()) return std::unexpected(rd.error());
      // With three leasers, a message acknowledged by two of them is kept and one acknowledged by
      // all three is taken.
      if (n == static_cast<std::int64_t>(leasers.size())) acked_by_all.insert(std::move(id));
    }
    std::vector<std::string> ids;
    // Walks the window and not the set, so the ids keep the order in which they were read.
    for (auto& id : window)
      if (acked_by_all.contains(id)) ids.push_back(std::move(id));
    out.add(std::move(ids));
  }
  return {};
}

}  // namespace

Result<std::uint64_t> purge_topic_messages(SqlConn c, std::int64_t now, std::int64_t limit) {
  if (limit < 1) return 0;
  Collected collected(limit);
  KESTAL_TRY_ASSIGN(auto expired, c.query(st::select_expired_message_ids(c.dialect(), now, limit)));
  KESTAL_TRY_ASSIGN(auto expired_ids, read_texts(expired));
  collected.add(std::move(expired_ids));
  // The later sources cost more queries, so they run only while there is room.
  if (!collected.full())
    KESTAL_TRY(collect_behind_cursors(c, collected));
  if (!collected.full())
    KESTAL_TRY(collect_acked_by_all(c, collected));

  auto& ids = collected.ids();
  if (ids.empty()) return 0;
  // One message can come from more than one source, for instance both expired and behind the
  // cursors. std::unique removes only adjacent equals, hence the sort. Duplicates have already
  // used up room, so a call may delete fewer messages than its limit.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  KESTAL_TRY_ASSIGN(auto deleted, affected(c.execute(st::delete_topic_messages_by_ids(c.dialect(), ids))));
  // Delivery rows go too, though the returned count covers messages only.
  KESTAL_TRY(c.execute(st::delete_deliveries_for_messages(c.dialect(), ids)));
  return deleted;
}

}  // namespace kestal::storage::sql_common
