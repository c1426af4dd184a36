// The road of a job through storage: enqueueing in every form, claiming due
// jobs, lookups, statistics, the listings over live and archived jobs, and the
// archive listings. One family of the Storage seam (storage.hpp).
//
// Times are Unix milliseconds. `ns` is the optional namespace: when given, only
// jobs of that namespace are seen; when absent, jobs of every namespace are
// seen, except on the claim path, where an absent namespace claims only jobs
// without one.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kestal/model/error.hpp"
#include "kestal/model/history_documents.hpp"
#include "kestal/model/job.hpp"
#include "kestal/model/job_filter.hpp"
#include "kestal/rules/cursor.hpp"
#include "kestal/rules/debounce.hpp"

namespace kestal {

// Job counts per status, live and archived jobs together.
struct QueueStats {
  std::int64_t pending = 0;
  std::int64_t running = 0;
  std::int64_t completed = 0;
  std::int64_t failed = 0;
  std::int64_t dead = 0;
  std::int64_t cancelled = 0;

  bool operator==(const QueueStats&) const = default;
};

// Due jobs claimed together with their execution claims (claim_leased).
struct LeasedJobs {
  std::vector<Job> jobs;  // Running, as dequeue and claim_batch answer them
  // One answer per job, in order: the epoch of the claim taken, or none when
  // another claim held the job already. An error when the claims could not
  // be taken: the jobs are claimed all the same and hold no claim of ours.
  Result<std::vector<std::optional<std::int64_t>>> epochs;
  // The error of a later queue's claim that failed once these were claimed.
  // What that claim stored, if anything, is not among `jobs`: its answer
  // was lost.
  std::optional<CoreError> later_error;
};

// A unique enqueue's answer: the job that holds the key, and whether it was
// already there (nothing inserted) rather than inserted now.
struct UniqueEnqueue {
  Job job;
  bool existing = false;
};


// The queues claimed newest first; any other queue is claimed oldest first.
using LifoQueues = std::unordered_set<std::string>;

class JobStore {
 public:
  virtual ~JobStore() = default;

  // ---- enqueue ---------------------------------------------------------------
  // Every form refuses a dependency that is missing, Dead or Cancelled, archived
  // other than Complete, or in another namespace with DependencyNotFound, and
  // then writes nothing.

  // One new Pending job.
  virtual Result<Job> insert_job(const NewJob& job) = 0;
  // All or nothing, in input order; a job may depend on any job of the batch.
  virtual Result<std::vector<Job>> enqueue_batch(std::span<const NewJob> jobs) = 0;
  // The active (Pending or Running) job of the namespace holding the unique
  // key, else the job inserted now.
  virtual Result<UniqueEnqueue> enqueue_unique(const NewJob& job) = 0;
  // The same per request, in one transaction, in input order (a job may depend
  // on a job earlier in the batch only).
  virtual Result<std::vector<Job>> enqueue_unique_batch(std::span<const NewJob> jobs) = 0;
  // The oldest Pending, unclaimed job of the namespace with the same debounce
  // key, its start slid (and its payload replaced when asked); else a new job
  // due at now + window_ms.
  virtual Result<Job> enqueue_debounced(const NewJob& job, const DebounceOptions& options) = 0;

  // ---- claim -----------------------------------------------------------------
  // Claimed jobs come back Running with started_at = now, read in full. Jobs
  // whose expiry passed are cancelled and archived on the way; jobs with unmet
  // dependencies are left Pending.

  // At most one job: queue by queue in the given order.
  virtual Result<std::optional<Job>> dequeue(std::span<const std::string> queues, std::int64_t now,
                                             const std::optional<std::string>& ns, const LifoQueues& lifo) = 0;
  // Up to `limit` jobs, earlier queues first.
  virtual Result<std::vector<Job>> claim_batch(std::span<const std::string> queues, std::int64_t now,
                                               const std::optional<std::string>& ns, std::uint64_t limit,
                                               const LifoQueues& lifo) = 0;
  // A claim as dequeue (`single`, one job) or claim_batch makes, with the
  // execution claim of every claimed job taken for `owner`; the SQL backends
  // take both in one transaction.
  virtual Result<LeasedJobs> claim_leased(std::span<const std::string> queues, std::int64_t now,
                                          const std::optional<std::string>& ns, std::uint64_t limit,
                                          const LifoQueues& lifo, std::string_view owner, bool single) = 0;
  // How many single-job claims (claim_leased with `single`) one worker may
  // have under way at once, each on a connection of its own: more than one
  // where the store serves them side by side and their commits share its
  // syncs to disk, one where they would only queue for the same lock.
  virtual std::size_t claims_side_by_side() const { return 1; }

  // ---- lookups and statistics ------------------------------------------------

  // Live first, then archived; with a namespace, a job of another (or no)
  // namespace is none.
  virtual Result<std::optional<Job>> get_job(std::string_view id, const std::optional<std::string>& ns) = 0;
  virtual Result<QueueStats> stats(const std::optional<std::string>& ns) = 0;
  virtual Result<QueueStats> stats_by_queue(std::string_view queue, const std::optional<std::string>& ns) = 0;
  virtual Result<std::map<std::string, QueueStats>> stats_all_queues(const std::optional<std::string>& ns) = 0;
  virtual Result<std::uint64_t> count_running_by_task(std::string_view task_name,
                                                      const std::optional<std::string>& ns) = 0;
  // Every namespace of the queue.
  virtual Result<std::uint64_t> count_pending_by_queue(std::string_view queue) = 0;
  // With a namespace in which the job is not visible: empty.
  virtual Result<std::vector<std::string>> get_dependencies(std::string_view job_id,
                                                            const std::optional<std::string>& ns) = 0;
  virtual Result<std::vector<std::string>> get_dependents(std::string_view job_id,
                                                          const std::optional<std::string>& ns) = 0;
  virtual Result<std::vector<JobError>> get_job_errors(std::string_view job_id,
                                                       const std::optional<std::string>& ns) = 0;

  // ---- listings --------------------------------------------------------------
  // Newest first over live and archived jobs, without payload and result.
  // Statuses Complete..Cancelled read only the archive, any other status only
  // the live jobs, no status both. A limit below 1 lists nothing; an offset
  // below 0 counts as 0. The cursor is (created_at, id) of the last job of the
  // previous page.

  virtual Result<std::vector<Job>> list_jobs(std::optional<std::int32_t> status, std::optional<std::string> queue,
                                             std::optional<std::string> task_name, std::int64_t limit,
                                             std::int64_t offset, const std::optional<std::string>& ns) = 0;
  virtual Result<std::vector<Job>> list_jobs_filtered(const JobFilter& filter, std::int64_t limit,
                                                      std::int64_t offset) = 0;
  virtual Result<std::vector<Job>> list_jobs_after(std::optional<std::int32_t> status,
                                                   std::optional<std::string> queue,
                                                   std::optional<std::string> task_name, std::int64_t limit,
                                                   const std::optional<KeysetCursor>& cursor,
                                                   const std::optional<std::string>& ns) = 0;
  virtual Result<std::vector<Job>> list_jobs_filtered_after(const JobFilter& filter, std::int64_t limit,
                                                            const std::optional<KeysetCursor>& cursor) = 0;

  // Archived jobs by completed_at, newest first; the cursor is (completed_at, id).
  virtual Result<std::vector<Job>> list_archived(std::int64_t limit, std::int64_t offset,
                                                 const std::optional<std::string>& ns) = 0;
  virtual Result<std::vector<Job>> list_archived_after(std::int64_t limit, const std::optional<KeysetCursor>& cursor,
                                                       const std::optional<std::string>& ns) = 0;
};

}  // namespace kestal
