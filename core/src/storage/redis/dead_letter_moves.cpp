// The dead-letter move of RedisStorage: the entry is written, the job is
// archived as Dead and the Pending jobs waiting on it are cancelled, all in
// one guarded script call, so a job that another path finished, requeued or
// handed to another attempt meanwhile is left alone.
#include "documents.hpp"
#include "kestal/common/clock.hpp"
#include "kestal/storage/redis/redis_storage.hpp"
#include "kestal/storage/sql_common/dead_letters.hpp"
#include "pool.hpp"

namespace kestal::storage::redis {

Result<void> RedisStorage::move_to_dead_letter(const Job& job, std::string_view error,
                                               const std::optional<std::string>& metadata, bool shed,
                                               const std::optional<Attempt>& attempt) {
  const std::int64_t now = now_ms();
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
  r.key = keys_.key({"dlq", entry.id});
  entry.serialize(r.json);
  r.score = now;
  r.member = entry.id;
  r.indexes = {keys_.key({"dlq", "all"})};
  m.record = std::move(r);

  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  KESTAL_TRY_ASSIGN(auto done, run_job_moves(*conn, keys_, std::span<const JobMove>(&m, 1), now));
  switch (done[0]) {
    case MoveOutcome::Moved:
      return {};
    case MoveOutcome::Gone:
      return std::unexpected(CoreError::job_not_found(job.id));
    case MoveOutcome::OtherStatus:
    case MoveOutcome::ClaimLost:
      break;
  }
  return std::unexpected(CoreError::claim_lost(job.id));
}

}  // namespace kestal::storage::redis
