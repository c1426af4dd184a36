// Job documents on the caller's connection: reads of the live and archived
// documents, and the commands of the archive and requeue moves.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/storage/redis/connection.hpp"
#include "kestal/model/job.hpp"
#include "kestal/storage/attempt.hpp"
#include "cascades.hpp"
#include "kestal/storage/redis/keys.hpp"

namespace kestal::storage::redis {

// For an operation over several items that each name a job by `id_of(item)`,
// some of which name none (is_job_id): `run` gets only the items that do, and
// the answer for every other one is `none`, all in the items' order.
template <class Item, class IdOf, class Out, class Run>
Result<std::vector<Out>> answering_foreign_ids(std::span<const Item> items, IdOf id_of, Out none, Run run) {
  std::vector<Item> real;
  for (const auto& item : items)
    if (is_job_id(id_of(item))) real.push_back(item);
  KESTAL_TRY_ASSIGN(auto done, run(std::span<const Item>(real)));
  std::vector<Out> out;
  out.reserve(items.size());
  auto next = done.begin();
  for (const auto& item : items) out.push_back(is_job_id(id_of(item)) ? std::move(*next++) : none);
  return out;
}

// Payloads at least this large are written in pieces (streamed_job_document).
inline constexpr std::size_t kStreamedPayloadMin = std::size_t{1} << 20;
// The job's document (the very text of Job::to_json) as a word written in
// pieces: the payload's array of numbers, several times the payload's size,
// is never held whole. The word refers to `job`, which must outlive it.
StreamedWord streamed_job_document(const Job& job);

// A stored document read as a Job (CoreError::Json when it does not parse).
Result<Job> parse_job(std::string_view text);
Result<std::optional<Job>> load_live(Connection& c, const Keys& keys, std::string_view id);
// debounce_key is always unset on an archived job.
Result<std::optional<Job>> load_archived(Connection& c, const Keys& keys, std::string_view id);

// The part of the archive move that takes the job out of the live indexes
// (and out of its subscription's backlog), writing no archived entry.
void queue_live_removal_moves(std::vector<Command>& cmds, const Keys& keys, const Job& job, JobStatus previous);

// The archive move of a job that reached its final status (`json` is the
// job's document); `now` is the finish time when the job has no completed_at.
void queue_archive_moves(std::vector<Command>& cmds, const Keys& keys, const Job& job, JobStatus previous,
                         const std::string& json, std::int64_t now);
// The requeue move of a job back to Pending.
void queue_requeue_moves(std::vector<Command>& cmds, const Keys& keys, const Job& job, JobStatus previous,
                         const std::string& json, bool clear_claim);

// Sends `cmds` wrapped in MULTI/EXEC; any error reply fails it.
Result<void> run_transaction(Connection& c, std::vector<Command> cmds);
// Sends `cmds` as one plain pipeline; the first error reply fails it (the
// commands before and after it stay applied).
Result<void> run_pipeline(Connection& c, const std::vector<Command>& cmds);

// ---- guarded moves ---------------------------------------------------------

// A record written together with a successful move (a metric of a completed
// job, a dead-letter entry): `json` under `key`, and `member` with `score` in
// each of `indexes` (one or two sorted sets).
struct MoveRecord {
  enum class Kind { Metric, DeadLetter };
  Kind kind = Kind::Metric;
  std::string key;
  // A metric's namespace is replaced by the job's own.
  std::string json;
  std::int64_t score = 0;
  std::string member;
  std::vector<std::string> indexes;
};

// The error history of a job: `job_errors:<id>` lists its JobError documents
// in the order they were recorded; `errors:oldest` holds the ids of the jobs
// that have a list, scored by their oldest record's failed_at.
inline std::string job_error_list(const Keys& keys, std::string_view job_id) {
  return keys.key({"job_errors", job_id});
}
inline std::string job_error_index(const Keys& keys) { return keys.key({"errors", "oldest"}); }

// The error row of a failed attempt, written with the move that ends it:
// `json` appended to the job's error list `list`, and the job id added to
// `index` with `failed_at` unless an older record of the job is there.
struct MoveErrorRow {
  std::string list;
  std::string json;
  std::string index;
  std::int64_t failed_at = 0;
};

// One change of a live job, made only while the job still is what the caller
// expects: its document exists (in `ns`, when given), its status is
// `expected` (any live status when none) and its id is in that status's set,
// and, with an attempt, the attempt still holds it (Running at the attempt's
// retry count, the claim, when there is one, of its owner and epoch). The
// fields change in place on the stored document, never from a copy the caller
// read earlier.
struct JobMove {
  enum class Kind {
    // To `final_status` with completed_at = now, then archived (the claim,
    // steps and cancel flag go; a unique key the job holds is released; a
    // completed job's Pending dependents are looked at again at once).
    Archive,
    // Back to Pending at `scheduled_at` (started_at, completed_at and error
    // cleared, the cancel flag dropped), optionally counting a retry
    // (saturating) and releasing the execution claim.
    Requeue,
  };
  Kind kind = Kind::Archive;
  std::string id;
  std::optional<JobStatus> expected;
  std::optional<std::string> ns;
  std::optional<Attempt> attempt;

  // Archive.
  JobStatus final_status = JobStatus::Cancelled;
  std::optional<std::string> error;            // set when given, else kept
  std::optional<std::optional<Bytes>> result;  // set when given (none clears), else kept
  // When given, every Pending job that depends on this one, directly or not,
  // in its namespace, is cancelled by its cascade with the error
  // "<reason>: <id>".
  std::optional<std::string> cascade_reason;

  // Requeue.
  std::int64_t scheduled_at = 0;
  bool count_retry = false;
  bool clear_claim = false;

  std::optional<MoveRecord> record;
  // Written first once the checks pass, before the change itself.
  std::optional<MoveErrorRow> error_row;
};

enum class MoveOutcome {
  Moved,
  Gone,         // no live document (in the namespace)
  OtherStatus,  // live in another status
  ClaimLost,    // the attempt no longer holds the job
};

// Runs the moves in order, several per script call, all calls in one round
// trip; one outcome per move. An archived job whose move names a cascade
// reason becomes, once all of its call's moves are made, a root of its
// cascade (cascades.hpp), in the moves' order, so that a job moved by the
// call is not taken by the cascade of another one before it; each call then
// gives the cascades the budget of `cascade`, and `progress` tells what they
// did and which are left to step. A move whose job has ended already steps
// the job's own cascade, when one was left part way. A move that fails part
// way (a stored document that cannot be read) fails the whole with
// CoreError::Redis; the moves before and after it stay made.
Result<std::vector<MoveOutcome>> run_job_moves(Connection& c, const Keys& keys, std::span<const JobMove> moves,
                                               std::int64_t now, const CascadeCall& cascade,
                                               CascadeProgress& progress);
// As above, each archived job starting a cascade of its own, which is
// finished, step by step, before the call answers. Should a step fail once
// the moves are made, the moves are answered all the same, and the cascade
// is left to the workers' maintenance.
Result<std::vector<MoveOutcome>> run_job_moves(Connection& c, const Keys& keys, std::span<const JobMove> moves,
                                               std::int64_t now);

// A namespace as it stands in a stored document ("null" for none), the form
// the scripts compare.
std::string namespace_json(const std::optional<std::string>& ns);

}  // namespace kestal::storage::redis
