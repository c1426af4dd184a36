// Completion, retry, rescheduling and requeue of RedisStorage. Each is one
// guarded move (documents.hpp): the script checks the job's status, and the
// attempt when one is given, in the same step that writes, so a result that
// arrives late never finishes or resets a job another attempt now holds.
#include <fmt/format.h>

#include "documents.hpp"
#include "kestal/common/clock.hpp"
#include "kestal/common/uuid.hpp"
#include "kestal/model/metric_documents.hpp"
#include "redis_storage.hpp"
#include "pool.hpp"

namespace kestal::storage::redis {

namespace {

// The error of a move that did not happen: a fenced move lost its claim;
// otherwise the job was not there to move.
CoreError refused(const JobMove& m) {
  // Without an attempt the caller cannot tell an absent job from one that has left Running: both
  // come back as job_not_found.
  if (m.attempt) return CoreError::claim_lost(m.id);
  return CoreError::job_not_found(m.id);
}

// Builds the move that retry_job, hand_back_job, reschedule_job and requeue_job share; nothing is
// sent here. Each caller then sets count_retry or clear_claim where it needs them, and those two
// flags are all that sets the four moves apart.
JobMove back_to_pending(std::string_view job_id, std::int64_t at, const std::optional<std::string>& ns,
                        const std::optional<Attempt>& attempt) {
  JobMove m;
  m.kind = JobMove::Kind::Requeue;
  m.id = std::string(job_id);
  m.expected = JobStatus::Running;
  m.ns = ns;
  m.attempt = attempt;
  m.scheduled_at = at;
  return m;
}

}  // namespace

Result<void> RedisStorage::complete_job(std::string_view job_id, const std::optional<Bytes>& result,
                                        const std::optional<std::string>& ns, const std::optional<Attempt>& attempt) {
  JobMove m;
  m.id = std::string(job_id);
  m.expected = JobStatus::Running;
  m.ns = ns;
  m.attempt = attempt;
  m.final_status = JobStatus::Complete;
  m.result = result;
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  // The clock is read once the connection is held, so a wait for the pool does not make the
  // recorded time older.
  KESTAL_TRY_ASSIGN(auto done, run_job_moves(*conn, keys_, std::span<const JobMove>(&m, 1), now_ms()));
  if (done[0] != MoveOutcome::Moved) return std::unexpected(refused(m));
  return {};
}

// A job that did not move is no error here: its id goes into the returned list and the others
// still complete. An error means the connection or the script run failed, and it does not say
// which items had moved.
Result<std::vector<std::string>> RedisStorage::complete_jobs(std::span<const CompletedJob> items,
                                                             const std::optional<std::string>& ns) {
  std::vector<std::string> stale;
  if (items.empty()) return stale;
  // One reading serves the whole batch, so each metric's id, time and index score agree with the
  // time given to the moves.
  const std::int64_t now = now_ms();
  const std::string all_metrics = keys_.key({"metrics", "all"});
  std::vector<JobMove> moves;
  moves.reserve(items.size());
  for (const auto& item : items) {
    JobMove& m = moves.emplace_back();
    m.id = item.job_id;
    m.expected = JobStatus::Running;
    m.ns = ns;
    m.attempt = item.attempt;
    m.final_status = JobStatus::Complete;
    m.result = item.result;
    // The success metric goes with the completion; the script gives it the
    // job's namespace.
    MetricEntry metric{new_uuid_at(now), item.task_name, item.job_id, item.wall_time_ns, 0, true, now, std::nullopt};
    // The metric's JSON gets a key of its own, and its id is the member for two indexes, scored by
    // time: one over all metrics, one for the task's name.
    MoveRecord r;
    r.kind = MoveRecord::Kind::Metric;
    r.key = keys_.key({"metric", metric.id});
    metric.serialize(r.json);
    r.score = now;
    r.member = metric.id;
    r.indexes = {all_metrics, keys_.key({"metrics", "by_task", item.task_name})};
    m.record = std::move(r);
  }
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  KESTAL_TRY_ASSIGN(auto done, run_job_moves(*conn, keys_, moves, now));
  // Outcomes are matched to items by position, so moves must stay in the order of items. With
  // items a, b, c of which only b was refused, stale holds just b's id.
  for (std::size_t i = 0; i < items.size(); ++i)
    if (done[i] != MoveOutcome::Moved) stale.push_back(items[i].job_id);
  return stale;
}

Result<void> RedisStorage::retry_job(std::string_view job_id, std::int64_t retry_at,
                                     const std::optional<std::string>& ns, const std::optional<Attempt>& attempt) {
  JobMove m = back_to_pending(job_id, retry_at, ns, attempt);
  // This is the only move here that counts as a retry; the other ways back to Pending leave the
  // count alone.
  m.count_retry = true;
  m.clear_claim = true;
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  KESTAL_TRY_ASSIGN(auto done, run_job_moves(*conn, keys_, std::span<const JobMove>(&m, 1), now_ms()));
  if (done[0] != MoveOutcome::Moved) return std::unexpected(refused(m));
  return {};
}

// The attempt is required here, so a refused move is reported as claim_lost and never as
// job_not_found.
Result<void> RedisStorage::hand_back_job(std::string_view job_id, std::int64_t scheduled_at,
                                         const std::optional<std::string>& ns, const Attempt& attempt) {
  JobMove m = back_to_pending(job_id, scheduled_at, ns, attempt);
  m.clear_claim = true;
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  KESTAL_TRY_ASSIGN(auto done, run_job_moves(*conn, keys_, std::span<const JobMove>(&m, 1), now_ms()));
  if (done[0] != MoveOutcome::Moved) return std::unexpected(refused(m));
  return {};
}

// Unlike its siblings this leaves clear_claim unset, so a caller that needs the claim cleared must
// use another of them.
Result<void> RedisStorage::reschedule_job(std::string_view job_id, std::int64_t scheduled_at,
                                          const std::optional<std::string>& ns,
                                          const std::optional<Attempt>& attempt) {
  JobMove m = back_to_pending(job_id, scheduled_at, ns, attempt);
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  KESTAL_TRY_ASSIGN(auto done, run_job_moves(*conn, keys_, std::span<const JobMove>(&m, 1), now_ms()));
  if (done[0] != MoveOutcome::Moved) return std::unexpected(refused(m));
  return {};
}

// Unfenced: with no attempt given, whichever attempt holds the running job loses it. A job that
// was not Running gives false instead of an error.
Result<bool> RedisStorage::requeue_job(std::string_view job_id, std::int64_t scheduled_at) {
  JobMove m = back_to_pending(job_id, scheduled_at, std::nullopt, std::nullopt);
  m.clear_claim = true;
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  KESTAL_TRY_ASSIGN(auto done, run_job_moves(*conn, keys_, std::span<const JobMove>(&m, 1), now_ms()));
  return done[0] == MoveOutcome::Moved;
}

}  // namespace kestal::storage::redis
