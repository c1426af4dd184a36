// Execution claims: the lease a worker holds on a running job, the fence an
// attempt passes before its result counts, and the cooperative cancel flag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestal/model/error.hpp"
#include "kestal/model/job.hpp"
#include "kestal/storage/attempt.hpp"

namespace kestal {

// A Running job an owner holds the claim of: the job's attempt (its
// retry_count) and the claim's epoch (none for a claim written without one).
struct OwnedClaim {
  std::string job_id;
  std::int32_t attempt = 0;
  std::optional<std::int64_t> epoch;

  bool operator==(const OwnedClaim&) const = default;
};

class ExecutionClaimStore {
 public:
  virtual ~ExecutionClaimStore() = default;

  // Takes the claim of a Running job for `owner`: a fresh epoch in
  // [0, 2^63), or none when the job already holds a claim (never overwritten).
  virtual Result<std::optional<std::int64_t>> claim_execution(std::string_view job_id, std::string_view owner) = 0;
  // The same for a batch in one transaction, one answer per id in input order.
  virtual Result<std::vector<std::optional<std::int64_t>>> claim_executions(std::span<const std::string> job_ids,
                                                                            std::string_view owner) = 0;
  // Hands the claim to `new_owner` only while `expected_owner` holds it: the
  // new epoch, or none when the claim had moved on (nothing changes then).
  virtual Result<std::optional<std::int64_t>> reclaim_execution(std::string_view job_id,
                                                                std::string_view expected_owner,
                                                                std::string_view new_owner) = 0;
  // Releases the claim. With a namespace, a job not visible in it keeps its claim.
  virtual Result<void> clear_execution_claim(std::string_view job_id, const std::optional<std::string>& ns) = 0;
  // Deletes claims taken before `cutoff` whose job is no longer Running.
  virtual Result<std::uint64_t> purge_execution_claims(std::int64_t cutoff) = 0;

  // A snapshot answer, true when the attempt no longer holds the job (gone,
  // not Running, another retry_count, namespace, owner or epoch). The writes
  // that end an attempt fence themselves again inside their transaction.
  virtual Result<bool> check_fence(std::string_view job_id, const Attempt& attempt,
                                   const std::optional<std::string>& ns) = 0;

  // Running jobs whose claim belongs to none of the live workers, with the
  // claim's owner. An empty list of live workers reports nothing.
  virtual Result<std::vector<std::pair<Job, std::string>>> list_orphaned_claims(
      std::span<const std::string> live_worker_ids, const std::optional<std::string>& ns) = 0;
  // Running jobs whose claim names `owner` and was taken at or after `since`
  // (by the claim's own time), in no particular order: at most `limit`, and
  // fewer only when that is all of them. A worker reads them after a claim
  // whose answer it may have lost: those it does not hold were claimed for it
  // without its knowing.
  virtual Result<std::vector<OwnedClaim>> list_claims_of(std::string_view owner, std::int64_t since,
                                                         const std::optional<std::string>& ns,
                                                         std::size_t limit) = 0;
  // Running jobs started more than timeout_ms before `now`, at most
  // kTimedOutPage per call: the caller handles them (they leave Running) and
  // asks again while a page comes back full.
  static constexpr std::int64_t kTimedOutPage = 1000;
  virtual Result<std::vector<Job>> list_timed_out_jobs(std::int64_t now, const std::optional<std::string>& ns) = 0;

  // Flags a Running job for cancellation; false for any other job.
  virtual Result<bool> request_cancel(std::string_view job_id, const std::optional<std::string>& ns) = 0;
  virtual Result<bool> is_cancel_requested(std::string_view job_id, const std::optional<std::string>& ns) = 0;
};

}  // namespace kestal
