// Dead letters: the move of a job that failed for good (or was shed) into the
// dead-letter table, and the operations over the entries afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/model/error.hpp"
#include "kestal/model/history_documents.hpp"
#include "kestal/model/job.hpp"
#include "kestal/rules/cursor.hpp"
#include "kestal/storage/attempt.hpp"

namespace kestal {

class DeadLetterStore {
 public:
  virtual ~DeadLetterStore() = default;

  // Writes the entry for `job` (as the caller holds it) and archives the live
  // row as Dead with `error`, then cancels the Pending jobs waiting on it
  // ("dependency failed: <id>"), all in one transaction, which also releases
  // the job's execution claim. `metadata` (a shed job's reasons) becomes the
  // entry's metadata, the job's own going to job_metadata. Nothing is written
  // for a job that is gone (JobNotFound) or not Running, or whose attempt,
  // when given, no longer holds it (ClaimLost).
  virtual Result<void> move_to_dead_letter(const Job& job, std::string_view error,
                                           const std::optional<std::string>& metadata, bool shed,
                                           const std::optional<Attempt>& attempt) = 0;

  // Turns the entry into a new Pending job due now and removes the entry,
  // atomically; the new job's id. A missing entry, one of another namespace,
  // or one removed meanwhile: JobNotFound with the entry id.
  virtual Result<std::string> retry_dead(std::string_view entry_id, const std::optional<std::string>& ns) = 0;
  virtual Result<bool> delete_dead(std::string_view entry_id, const std::optional<std::string>& ns) = 0;
  // Every entry of the task, in every namespace.
  virtual Result<std::uint64_t> purge_dead_by_task(std::string_view task_name) = 0;

  // Listings newest first, with an empty payload.
  virtual Result<std::vector<DeadJobEntry>> dead_letters(std::int64_t limit, std::int64_t offset,
                                                         const std::optional<std::string>& ns) = 0;
  // Keyset pages over (failed_at, id), strictly after the cursor.
  virtual Result<std::vector<DeadJobEntry>> dead_letters_after(std::int64_t limit,
                                                               const std::optional<KeysetCursor>& cursor,
                                                               const std::optional<std::string>& ns) = 0;
  virtual Result<std::vector<DeadJobEntry>> dead_letters_by_task(std::string_view task_name, std::int64_t limit,
                                                                 std::int64_t offset,
                                                                 const std::optional<std::string>& ns) = 0;
  // Oldest first: entries failed at or before `cutoff`, retried from the dead
  // letters fewer than `max_dlq_retries` times, of one of the queues, not
  // shed, of exactly the namespace (none: only entries without one).
  virtual Result<std::vector<DeadJobEntry>> dead_letters_for_auto_retry(std::int64_t cutoff,
                                                                        std::int32_t max_dlq_retries,
                                                                        const std::optional<std::string>& ns,
                                                                        std::span<const std::string> queues,
                                                                        std::int64_t limit) = 0;
};

}  // namespace kestal
