// Dead-letter entries on the caller's connection: `dlq:<id>` holds one
// DeadJobEntry document, `dlq:all` its id scored by failed_at. Shared by the
// listings and retries and by the purges.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/storage/redis/connection.hpp"
#include "kestal/model/history_documents.hpp"
#include "kestal/storage/redis/keys.hpp"

namespace kestal::storage::redis {

inline constexpr std::size_t kDeadPage = 500;

inline std::string dead_key(const Keys& keys, std::string_view id) { return keys.key({"dlq", id}); }
inline std::string dead_index(const Keys& keys) { return keys.key({"dlq", "all"}); }

// An entry as read: its id, its document text and, when it parsed, the entry.
struct ReadEntry {
  std::string id;
  std::string text;
  std::optional<DeadJobEntry> entry;
};

// The documents of `ids` in one MGET, in order; absent ones are passed over.
// With `strict` a document that does not parse fails the read (CoreError::Json);
// otherwise it comes back without an entry.
Result<std::vector<ReadEntry>> read_entries(Connection& c, const Keys& keys, const std::vector<std::string>& ids,
                                            bool strict);

// Appends the removal of an entry: its document, its index member and, when
// the entry could be read, its job's place in its subscription's dead set.
void queue_entry_removal(std::vector<Command>& cmds, const Keys& keys, std::string_view id,
                         const DeadJobEntry* entry);

// Whether the retention purge removes `e`: an entry with its own lifetime once
// failed_at + lifetime <= now (never when the sum overflows), one without only
// when failed before `cutoff`.
bool dead_expired(const DeadJobEntry& e, const std::optional<std::int64_t>& cutoff, std::int64_t now);

}  // namespace kestal::storage::redis
