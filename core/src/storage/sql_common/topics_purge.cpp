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
  bool full() const { return room() <= 0; }
  std::int64_t room() const { return limit_ - static_cast<std::int64_t>(ids_.size()); }
  void add(std::vector<std::string> ids) {
    for (auto& id : ids) {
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
  auto rows = c.query(st::select_topic_cursors_by_mode(c.dialect(), kLog));
  if (!rows) return std::unexpected(rows.error());
  std::map<std::string, std::optional<std::string>> floors;
  std::set<std::string> unfloored;
  for (const auto& r : *rows) {
    RowReader rd;
    auto topic = rd(r.text(0));
    auto cursor = rd(r.opt_text(1));
    if (rd.failed()) return std::unexpected(rd.error());
    if (!cursor) {
      unfloored.insert(topic);
      continue;
    }
    auto& floor = floors[topic];
    if (!floor || *cursor < *floor) floor = std::move(cursor);
  }
  for (const auto& t : unfloored) floors.erase(t);
  return floors;
}

Result<void> collect_behind_cursors(SqlConn c, Collected& out) {
  auto floors = cursor_floors(c);
  if (!floors) return std::unexpected(floors.error());
  for (const auto& [topic, floor] : *floors) {
    if (out.full()) break;
    auto rows = c.query(st::select_message_ids_up_to(c.dialect(), topic, *floor, out.room()));
    if (!rows) return std::unexpected(rows.error());
    auto ids = read_texts(*rows);
    if (!ids) return std::unexpected(ids.error());
    out.add(std::move(*ids));
  }
  return {};
}

// Reads (topic, subscription_name) rows into topic -> names.
Result<std::map<std::string, std::set<std::string>>> names_by_topic(SqlConn c, const sql::Statement& s) {
  auto rows = c.query(s);
  if (!rows) return std::unexpected(rows.error());
  std::map<std::string, std::set<std::string>> out;
  for (const auto& r : *rows) {
    RowReader rd;
    auto topic = rd(r.text(0));
    auto name = rd(r.text(1));
    if (rd.failed()) return std::unexpected(rd.error());
    out[std::move(topic)].insert(std::move(name));
  }
  return out;
}

Result<void> collect_acked_by_all(SqlConn c, Collected& out) {
  auto delivered = names_by_topic(c, st::select_delivery_subscriptions(c.dialect()));
  if (!delivered) return std::unexpected(delivered.error());
  if (delivered->empty()) return {};
  auto log_subs = names_by_topic(c, st::select_subscriptions_by_mode(c.dialect(), kLog));
  if (!log_subs) return std::unexpected(log_subs.error());
  for (const auto& [topic, leasers] : *delivered) {
    if (out.full()) break;
    // A log subscription that never leased has acknowledged nothing.
    if (auto it = log_subs->find(topic); it != log_subs->end() &&
        !std::includes(leasers.begin(), leasers.end(), it->second.begin(), it->second.end()))
      continue;
    auto rows = c.query(st::select_message_ids_for_topic(c.dialect(), topic, out.room()));
    if (!rows) return std::unexpected(rows.error());
    auto window = read_texts(*rows);
    if (!window) return std::unexpected(window.error());
    if (window->empty()) continue;
    auto counted = c.query(st::count_acked_deliveries(c.dialect(), topic, *window));
    if (!counted) return std::unexpected(counted.error());
    std::set<std::string> acked_by_all;
    for (const auto& r : *counted) {
      RowReader rd;
      auto id = rd(r.text(0));
      auto n = rd(r.i64(1));
      if (rd.failed()) return std::unexpected(rd.error());
      if (n == static_cast<std::int64_t>(leasers.size())) acked_by_all.insert(std::move(id));
    }
    std::vector<std::string> ids;
    for (auto& id : *window)
      if (acked_by_all.contains(id)) ids.push_back(std::move(id));
    out.add(std::move(ids));
  }
  return {};
}

}  // namespace

Result<std::uint64_t> purge_topic_messages(SqlConn c, std::int64_t now, std::int64_t limit) {
  if (limit < 1) return 0;
  Collected collected(limit);
  auto expired = c.query(st::select_expired_message_ids(c.dialect(), now, limit));
  if (!expired) return std::unexpected(expired.error());
  auto expired_ids = read_texts(*expired);
  if (!expired_ids) return std::unexpected(expired_ids.error());
  collected.add(std::move(*expired_ids));
  if (!collected.full())
    if (auto ok = collect_behind_cursors(c, collected); !ok) return std::unexpected(ok.error());
  if (!collected.full())
    if (auto ok = collect_acked_by_all(c, collected); !ok) return std::unexpected(ok.error());

  auto& ids = collected.ids();
  if (ids.empty()) return 0;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  auto deleted = c.execute(st::delete_topic_messages_by_ids(c.dialect(), ids));
  if (!deleted) return std::unexpected(deleted.error());
  if (auto d = c.execute(st::delete_deliveries_for_messages(c.dialect(), ids)); !d) return std::unexpected(d.error());
  return static_cast<std::uint64_t>(*deleted);
}

}  // namespace kestal::storage::sql_common
