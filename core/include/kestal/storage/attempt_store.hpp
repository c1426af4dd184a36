// The end of an attempt and the writes around it: completion, retry, the
// returns to Pending, cancellation (single and in bulk), progress and the
// record of a failed attempt. One family of the Storage seam (storage.hpp).
//
// Every path that ends a job without success (cancel_job, mark_cancelled,
// the bulk cancellations) cancels the Pending jobs waiting on it in the same
// transaction, with the error "dependency cancelled: <id of the ended job>".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/common/json.hpp"
#include "kestal/model/error.hpp"
#include "kestal/storage/attempt.hpp"

namespace kestal {

// What a pass over the cascades that calls cut short left behind did: the
// jobs its steps cancelled, and whether any such cascade is left after it.
struct CutCascades {
  std::uint64_t cancelled = 0;
  bool left = false;
};

class AttemptStore {
 public:
  virtual ~AttemptStore() = default;

  // Running -> Complete with the result (none clears it), archived. No
  // Running job (in the namespace): JobNotFound. With an attempt that no
  // longer holds the job: ClaimLost, nothing written.
  virtual Result<void> complete_job(std::string_view job_id, const std::optional<Bytes>& result,
                                    const std::optional<std::string>& ns,
                                    const std::optional<Attempt>& attempt) = 0;
  // Completes a batch in one transaction, each with a metric row. Items whose
  // job is not Running, or whose attempt fails the fence, are skipped and
  // their ids returned, in input order; the others complete.
  virtual Result<std::vector<std::string>> complete_jobs(std::span<const CompletedJob> items,
                                                         const std::optional<std::string>& ns) = 0;

  // Running -> Pending at `retry_at` with one more retry counted; the claim is
  // released. No Running job: JobNotFound; a lost attempt: ClaimLost.
  virtual Result<void> retry_job(std::string_view job_id, std::int64_t retry_at,
                                 const std::optional<std::string>& ns, const std::optional<Attempt>& attempt) = 0;
  // Ends a failed attempt in one step (one transaction, one script): its
  // error row is stored and the job is retried (as retry_job) or moved to the
  // dead letters (as move_to_dead_letter, not shed), and its claim released.
  // Either all of it is written or nothing: the refusals are those of
  // retry_job and move_to_dead_letter (JobNotFound for a job that is gone,
  // ClaimLost for an attempt that no longer holds it), and a refused or
  // failed call stores no error row either.
  virtual Result<void> fail_attempt(const FailedAttempt& failed, const std::optional<std::string>& ns,
                                    const std::optional<Attempt>& attempt) = 0;
  // A claimed job handed back undispatched: Running -> Pending at
  // `scheduled_at`, retry count and claim untouched. Errors as retry_job.
  virtual Result<void> reschedule_job(std::string_view job_id, std::int64_t scheduled_at,
                                      const std::optional<std::string>& ns,
                                      const std::optional<Attempt>& attempt) = 0;
  // A job a worker took and never started, given back: Running -> Pending at
  // `scheduled_at` with the claim released, the retry count untouched and no
  // error recorded, so the attempt it never ran costs nothing. Fenced on
  // `attempt` like retry_job; errors as retry_job.
  virtual Result<void> hand_back_job(std::string_view job_id, std::int64_t scheduled_at,
                                     const std::optional<std::string>& ns, const Attempt& attempt) = 0;
  // An operator's requeue of a Running job: Pending at `scheduled_at`, cancel
  // flag cleared, claim released. False when the job was not Running.
  virtual Result<bool> requeue_job(std::string_view job_id, std::int64_t scheduled_at) = 0;

  // Cancels a Pending job (archived as Cancelled, its error kept); false for
  // any other job or another namespace.
  virtual Result<bool> cancel_job(std::string_view job_id, const std::optional<std::string>& ns) = 0;
  // Ends a live job whose cancellation took effect: Cancelled with "cancelled
  // by request", archived. A missing job or another namespace is no error;
  // with an attempt that no longer holds the job: ClaimLost.
  virtual Result<void> mark_cancelled(std::string_view job_id, const std::optional<std::string>& ns,
                                      const std::optional<Attempt>& attempt) = 0;

  // 0..100 (else Other "progress must be between 0 and 100", before any
  // storage access); a job not live (in the namespace): JobNotFound.
  virtual Result<void> update_progress(std::string_view job_id, std::int32_t progress,
                                       const std::optional<std::string>& ns) = 0;
  // Stores one failed attempt. With a namespace, nothing is written for a job
  // not found in it; without one, the row is written regardless.
  virtual Result<void> record_job_error(std::string_view job_id, std::int32_t attempt, std::string_view error,
                                        const std::optional<std::string>& ns) = 0;

  // Bulk cancellation of Pending jobs in transactions of 500: expired ones
  // ("expired"), a task's ("revoked"), a queue's ("purged"). A job claimed
  // meanwhile is left running. Returns the number cancelled; an error keeps
  // the batches committed before it.
  virtual Result<std::uint64_t> expire_pending_jobs(std::int64_t now) = 0;
  virtual Result<std::uint64_t> revoke_task(std::string_view task_name) = 0;
  virtual Result<std::uint64_t> purge_queue(std::string_view queue) = 0;

  // The maintenance's share of the cascades that calls cut short left part
  // way (their caller killed, or the store lost between two steps): those
  // whose caller's lease ran out before `now` get steps for about `budget`;
  // the next pass, of this worker or another, goes on with them at once.
  virtual Result<CutCascades> finish_cut_cascades(std::int64_t now, std::chrono::milliseconds budget) = 0;
};

}  // namespace kestal
