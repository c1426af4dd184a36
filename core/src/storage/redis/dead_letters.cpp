/*
 * Reads dead-letter documents in bulk and queues the commands that remove one. The text read stays
 * beside the parsed entry, because retries, deletions and purges pass it on as the guard of their
 * removal.
 */
#include "dead_letters.hpp"

#include "backlog.hpp"
#include "set_pages.hpp"

namespace kestal::storage::redis {

Result<std::vector<ReadEntry>> read_entries(Connection& c, const Keys& keys, const std::vector<std::string>& ids,
                                            bool strict) {
  std::vector<std::string> doc_keys;
  doc_keys.reserve(ids.size());
  for (const auto& id : ids) doc_keys.push_back(dead_key(keys, id));
  KESTAL_TRY_ASSIGN(auto docs, mget(c, doc_keys));
  std::vector<ReadEntry> out;
  out.reserve(docs.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // An absent document makes the result shorter than ids, so match by the id in each ReadEntry,
    // not by position.
    if (!docs[i]) continue;
    auto e = DeadJobEntry::deserialize(*docs[i]);
    if (!e && strict) return std::unexpected(json::into_core_error(e.error()));
    ReadEntry r{ids[i], std::move(*docs[i]), std::nullopt};
    if (e) r.entry = std::move(*e);
    out.push_back(std::move(r));
  }
  return out;
}

void queue_entry_removal(std::vector<Command>& cmds, const Keys& keys, std::string_view id,
                         const DeadJobEntry* entry) {
  cmds.push_back({"DEL", dead_key(keys, id)});
  cmds.push_back({"ZREM", dead_index(keys), std::string(id)});
  if (entry) remove_dead_backlog_entry(cmds, keys, entry->notes, entry->original_job_id);
}

bool dead_expired(const DeadJobEntry& e, const std::optional<std::int64_t>& cutoff, std::int64_t now) {
  // Failed at 1000 with a lifetime of 500, an entry expires from now = 1500 on. Its own lifetime
  // rules out the cutoff, even on overflow.
  if (e.result_ttl_ms) {
    std::int64_t until = 0;
    return !__builtin_add_overflow(e.failed_at, *e.result_ttl_ms, &until) && until <= now;
  }
  return cutoff && e.failed_at < *cutoff;
}

}  // namespace kestal::storage::redis
