// Cancellation, the cancel flag, progress and the dependency links of
// RedisStorage. Every change is one script guarded by the job's state: a
// cancellation archives only a job still in the status it expects and starts
// the cascade that cancels the Pending jobs waiting on it (cascades.hpp); the
// flag and the progress change one field of the stored document in place.
#include <fmt/format.h>

#include "documents.hpp"
#include "job_scripts.hpp"
#include "kestal/common/clock.hpp"
#include "kestal/storage/bulk_progress.hpp"
#include "redis_storage.hpp"
#include "pool.hpp"
#include "reads.hpp"

namespace kestal::storage::redis {

namespace {

constexpr std::string_view kDependencyCancelled = "dependency cancelled";
constexpr std::string_view kCancelledByRequest = "cancelled by request";

std::string ns_arg(const std::optional<std::string>& ns) { return ns ? namespace_json(ns) : std::string(); }

}  // namespace

Result<bool> RedisStorage::cancel_job(std::string_view job_id, const std::optional<std::string>& ns) {
  JobMove m;
  m.id = std::string(job_id);
  m.expected = JobStatus::Pending;
  m.ns = ns;
  m.final_status = JobStatus::Cancelled;
  m.cascade_reason = std::string(kDependencyCancelled);
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  // The job and a step of its cascade in one call, then the rest of the
  // cascade a step at a time. A job cancelled before whose cascade was left
  // part way has the rest of it finished here (and is answered false: it
  // was not Pending).
  const std::int64_t now = now_ms();
  CascadeProgress progress;
  const CascadeCall own{std::string(), cascade_tuning().step, cascade_lease_until(now)};
  KESTAL_TRY_ASSIGN(auto done, run_job_moves(*conn, keys_, std::span<const JobMove>(&m, 1), now, own, progress));
  const bool cancelled = done[0] == MoveOutcome::Moved;
  for (const auto& id : progress.left) {
    if (auto finished = finish_cascade(*conn, keys_, id, progress); !finished)
      return std::unexpected(stopped_part_way("cancel_job", (cancelled ? 1 : 0) + progress.cancelled, finished.error()));
  }
  warn_passed_over(progress);
  return cancelled;
}

Result<void> RedisStorage::mark_cancelled(std::string_view job_id, const std::optional<std::string>& ns,
                                          const std::optional<Attempt>& attempt) {
  JobMove m;
  m.id = std::string(job_id);
  m.ns = ns;
  m.attempt = attempt;
  m.final_status = JobStatus::Cancelled;
  m.error = std::string(kCancelledByRequest);
  m.cascade_reason = std::string(kDependencyCancelled);
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  KESTAL_TRY_ASSIGN(auto done, run_job_moves(*conn, keys_, std::span<const JobMove>(&m, 1), now_ms()));
  // Without an attempt, a job that is gone (or of another namespace) has
  // nothing left to cancel; an attempt that no longer holds it lost its claim.
  if (attempt && done[0] != MoveOutcome::Moved) return std::unexpected(CoreError::claim_lost(m.id));
  return {};
}

Result<bool> RedisStorage::request_cancel(std::string_view job_id, const std::optional<std::string>& ns) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  if (!is_job_id(job_id)) return false;
  return script_flag(eval(*conn, cancel_request_script(), {}, {keys_.prefix(), std::string(job_id), ns_arg(ns)}));
}

Result<bool> RedisStorage::is_cancel_requested(std::string_view job_id, const std::optional<std::string>& ns) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  if (!is_job_id(job_id)) return false;
  const std::string flags = keys_.key({"jobs", "cancel_requested"});
  if (!ns) {
    KESTAL_TRY_ASSIGN(auto r, conn->run({"SISMEMBER", flags, std::string(job_id)}));
    KESTAL_TRY_ASSIGN(auto n, integer_of(*r));
    return n == 1;
  }
  // The flag is only ever set on a live job, and leaves with it.
  KESTAL_TRY_ASSIGN(auto replies,
                    conn->pipeline({{"GET", keys_.job(job_id)}, {"SISMEMBER", flags, std::string(job_id)}}));
  KESTAL_TRY_ASSIGN(auto doc, optional_text_of(*replies[0]));
  KESTAL_TRY_ASSIGN(auto flagged, integer_of(*replies[1]));
  if (!doc || flagged != 1) return false;
  KESTAL_TRY_ASSIGN(auto job, parse_job(*doc));
  return job.namespace_ == ns;
}

Result<void> RedisStorage::update_progress(std::string_view job_id, std::int32_t progress,
                                           const std::optional<std::string>& ns) {
  // Refused before a connection is taken; negative values read as huge.
  if (static_cast<std::uint32_t>(progress) > 100u)
    return std::unexpected(CoreError::other("progress must be between 0 and 100"));
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  if (!is_job_id(job_id)) return std::unexpected(CoreError::job_not_found(std::string(job_id)));
  KESTAL_TRY_ASSIGN(auto written, script_flag(eval(*conn, progress_write_script(), {},
                                                   {keys_.prefix(), std::string(job_id), ns_arg(ns),
                                                    fmt::format("{}", progress)})));
  if (!written) return std::unexpected(CoreError::job_not_found(std::string(job_id)));
  return {};
}

namespace {

// The ids in one of a job's link sets; none for text that is no job id.
Result<std::vector<std::string>> links(Connection& c, std::string_view job_id, const std::string& key) {
  if (!is_job_id(job_id)) return std::vector<std::string>{};
  KESTAL_TRY_ASSIGN(auto r, c.run({"SMEMBERS", key}));
  return strings_of(*r);
}

}  // namespace

Result<std::vector<std::string>> RedisStorage::get_dependencies(std::string_view job_id,
                                                                const std::optional<std::string>& ns) {
  if (ns) {
    KESTAL_TRY_ASSIGN(auto job, get_job(job_id, ns));
    if (!job) return std::vector<std::string>{};
  }
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  return links(*conn, job_id, keys_.depends_on(job_id));
}

Result<std::vector<std::string>> RedisStorage::get_dependents(std::string_view job_id,
                                                              const std::optional<std::string>& ns) {
  if (ns) {
    KESTAL_TRY_ASSIGN(auto job, get_job(job_id, ns));
    if (!job) return std::vector<std::string>{};
  }
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  return links(*conn, job_id, keys_.dependents(job_id));
}

}  // namespace kestal::storage::redis
