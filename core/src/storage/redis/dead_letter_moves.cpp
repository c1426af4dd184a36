// The moves of RedisStorage that end a job in failure. The dead-letter move:
// the entry is written, the job is archived as Dead and the Pending jobs
// waiting on it are cancelled, all in one guarded script call, so a job that
// another path finished, requeued or handed to another attempt meanwhile is
// left alone. A failed attempt: its error row goes in the same script call as
// its retry or its dead-letter move, so the row is stored exactly when the
// attempt is ended.
#include "documents.hpp"
#include "kestal/common/clock.hpp"
#include "kestal/common/uuid.hpp"
#include "redis_storage.hpp"
#include "kestal/storage/sql_common/dead_letters.hpp"
#include "pool.hpp"

namespace kestal::storage::redis {

namespace {

JobMove dead_letter_job_move(const Keys& keys, const Job& job, std::string_view error,
                         const std::optional<std::string>& metadata, bool shed,
                         const std::optional<Attempt>& attempt, std::int64_t now) {
  // The entry is the same as on the SQL backends, built from the job as the
  // caller holds it.
  const sql_common::DeadLetterMove how{std::string(error), metadata, shed, std::nullopt};
  const DeadJobEntry entry = sql_common::dead_letter_row(job, how, now).entry;

  JobMove m;
  m.id = job.id;
  m.expected = JobStatus::Running;
  m.attempt = attempt;
  m.final_status = JobStatus::Dead;
  m.error = std::string(error);
  m.cascade_reason = "dependency failed";
  MoveRecord r;
  r.kind = MoveRecord::Kind::DeadLetter;
  r.key = keys.key({"dlq", entry.id});
  entry.serialize(r.json);
  r.score = now;
  r.member = entry.id;
  r.indexes = {keys.key({"dlq", "all"})};
  m.record = std::move(r);
  return m;
}

// The answer of a move that ends a job: a job no longer there is not found;
// one in another status or held by another attempt has moved on.
Result<void> dead_or_refused(MoveOutcome outcome, const std::string& job_id) {
  switch (outcome) {
    case MoveOutcome::Moved:
      return {};
    case MoveOutcome::Gone:
      return std::unexpected(CoreError::job_not_found(job_id));
    case MoveOutcome::OtherStatus:
    case MoveOutcome::ClaimLost:
      break;
  }
  return std::unexpected(CoreError::claim_lost(job_id));
}

}  // namespace

Result<void> RedisStorage::move_to_dead_letter(const Job& job, std::string_view error,
                                               const std::optional<std::string>& metadata, bool shed,
                                               const std::optional<Attempt>& attempt) {
  const std::int64_t now = now_ms();
  const JobMove m = dead_letter_job_move(keys_, job, error, metadata, shed, attempt, now);
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  KESTAL_TRY_ASSIGN(auto done, run_job_moves(*conn, keys_, std::span<const JobMove>(&m, 1), now));
  return dead_or_refused(done[0], job.id);
}

Result<void> RedisStorage::fail_attempt(const FailedAttempt& failed, const std::optional<std::string>& ns,
                                        const std::optional<Attempt>& attempt) {
  const std::int64_t now = now_ms();
  JobMove m;
  if (const auto* dead = std::get_if<ToDeadLetters>(&failed.then)) {
    if (ns && dead->job.namespace_ != ns) return std::unexpected(CoreError::job_not_found(failed.job_id));
    m = dead_letter_job_move(keys_, dead->job, failed.error, dead->metadata, false, attempt, now);
  } else {
    m.kind = JobMove::Kind::Requeue;
    m.id = failed.job_id;
    m.expected = JobStatus::Running;
    m.attempt = attempt;
    m.scheduled_at = std::get<RetryAt>(failed.then).at;
    m.count_retry = true;
    m.clear_claim = true;
  }
  m.ns = ns;
  const JobError row{new_uuid(), failed.job_id, failed.number, failed.error, now};
  MoveErrorRow e;
  e.list = job_error_list(keys_, failed.job_id);
  row.serialize(e.json);
  e.index = job_error_index(keys_);
  e.failed_at = now;
  m.error_row = std::move(e);

  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  KESTAL_TRY_ASSIGN(auto done, run_job_moves(*conn, keys_, std::span<const JobMove>(&m, 1), now));
  if (m.kind == JobMove::Kind::Requeue && done[0] != MoveOutcome::Moved) {
    // As retry_job: a fenced move lost its claim, an unfenced one found no
    // Running job.
    if (attempt) return std::unexpected(CoreError::claim_lost(failed.job_id));
    return std::unexpected(CoreError::job_not_found(failed.job_id));
  }
  return dead_or_refused(done[0], failed.job_id);
}

}  // namespace kestal::storage::redis
