/*
 * Converts jobs to and from their JSON documents and carries out the Redis writes that move a job
 * between its live, pending and archived places. The writes take two routes. Command lists are
 * only appended to by the queueing functions and take effect when a caller runs them, while
 * batches of JobMove are flattened into script arguments, sent in bounded calls and decoded into
 * one outcome per move, in input order. The shorter run_job_moves also finishes the cascades that
 * the script calls left over.
 */
#include "documents.hpp"

#include <hiredis/hiredis.h>

#include <fmt/format.h>

#include <algorithm>

#include "backlog.hpp"
#include "kestal/common/saturating.hpp"
#include "job_scripts.hpp"
#include "kestal/common/clock.hpp"
#include "kestal/common/log.hpp"
#include "kestal/common/log_text.hpp"

namespace kestal::storage::redis {

namespace {

// Decimal digits of a byte value.
std::size_t digits_of(std::uint8_t b) { return b < 10 ? 1 : b < 100 ? 2 : 3; }

}  // namespace

// The writer keeps a reference to the job or its payload, so the job must outlive it and stay
// unchanged until the write is done. The size is announced before any byte is emitted and must
// match exactly: a payload of 7, 42 and 255 adds two commas and 1 + 2 + 3 digits, 8 bytes over the
// empty document.
StreamedWord streamed_job_document(const Job& job) {
  // The document without its payload, cut where the payload's "[]" stands:
  // the first `,"payload":[]` outside a string (inside one every quotation
  // mark follows a backslash), right after id, queue and task_name.
  Job bare = job;
  bare.payload.clear();
  std::string text = bare.to_json();
  static constexpr std::string_view kEmpty = ",\"payload\":[]";
  const std::size_t cut = text.find(kEmpty);
  StreamedWord w;
  if (cut == std::string::npos) {  // never so for a Job document; whole then
    w.size = job.to_json().size();
    w.write = [&job](const StreamedWord::Emit& emit) { return emit(job.to_json()); };
    return w;
  }
  // The head ends just after the opening bracket and the tail starts at the closing one, so the
  // payload's numbers go between them without touching the rest of the text.
  const std::size_t head_end = cut + kEmpty.size() - 1;  // keeps the '['
  std::size_t size = text.size();
  const auto& payload = job.payload;
  if (!payload.empty()) {
    size += payload.size() - 1;  // the commas
    for (auto b : payload) size += digits_of(b);
  }
  w.size = size;
  w.write = [&payload, text = std::move(text), head_end](const StreamedWord::Emit& emit) {
    if (!emit(std::string_view(text).substr(0, head_end))) return false;
    static constexpr std::size_t kPiece = 1 << 16;
    std::string piece;
    // One step adds at most four characters, a comma and three digits, to a piece still below
    // kPiece, so the reserved space is never outgrown and the buffer is reused after each clear.
    piece.reserve(kPiece + 8);
    for (std::size_t i = 0; i < payload.size(); ++i) {
      if (i) piece.push_back(',');
      const std::uint8_t b = payload[i];
      // Digits are written without leading zeros but with inner ones: 105 gives 1, then 10 % 10 =
      // 0, then 5, while 42 skips the first test. This has to agree with digits_of, which the
      // announced size was computed from.
      if (b >= 100) piece.push_back(static_cast<char>('0' + b / 100));
      if (b >= 10) piece.push_back(static_cast<char>('0' + b / 10 % 10));
      piece.push_back(static_cast<char>('0' + b % 10));
      if (piece.size() >= kPiece) {
        if (!emit(piece)) return false;
        piece.clear();
      }
    }
    if (!piece.empty() && !emit(piece)) return false;
    return emit(std::string_view(text).substr(head_end));
  };
  return w;
}

Result<Job> parse_job(std::string_view text) {
  auto j = Job::deserialize(text);
  if (!j) return std::unexpected(json::into_core_error(j.error()));
  return std::move(*j);
}

// Text that is no job id is answered as absent without asking the server, the same answer as for a
// missing document. A document that is there but does not parse is an error, not an absence.
Result<std::optional<Job>> load_live(Connection& c, const Keys& keys, std::string_view id) {
  if (!is_job_id(id)) return std::optional<Job>{};
  KESTAL_TRY_ASSIGN(auto r, c.run({"GET", keys.job(id)}));
  KESTAL_TRY_ASSIGN(auto text, optional_text_of(*r));
  if (!text) return std::optional<Job>{};
  KESTAL_TRY_ASSIGN(auto job, parse_job(*text));
  return std::optional<Job>(std::move(job));
}

Result<std::optional<Job>> load_archived(Connection& c, const Keys& keys, std::string_view id) {
  if (!is_job_id(id)) return std::optional<Job>{};
  KESTAL_TRY_ASSIGN(auto r, c.run({"GET", keys.archived(id)}));
  KESTAL_TRY_ASSIGN(auto text, optional_text_of(*r));
  if (!text) return std::optional<Job>{};
  KESTAL_TRY_ASSIGN(auto job, parse_job(*text));
  // Leaving the live keys takes the id out of its debounce index, so the job comes back without
  // the key that its archived document may still carry.
  job.debounce_key.reset();
  return std::optional<Job>(std::move(job));
}

// Previous is the status whose set still holds the id, while job.status may already be the new
// one, as when archiving. Passing the wrong one raises no error: SREM ignores an id that is not a
// member, and the id would stay behind in its old status set.
void queue_live_removal_moves(std::vector<Command>& cmds, const Keys& keys, const Job& job, JobStatus previous) {
  const std::string& id = job.id;
  cmds.push_back({"DEL", keys.job(id)});
  cmds.push_back({"SREM", keys.status_set(previous), id});
  cmds.push_back({"SREM", keys.by_queue(job.queue), id});
  cmds.push_back({"SREM", keys.by_task(job.task_name), id});
  cmds.push_back({"ZREM", keys.key({"jobs", "all"}), id});
  if (previous == JobStatus::Pending) cmds.push_back({"ZREM", keys.queue_pending(job.queue), id});
  if (job.debounce_key) cmds.push_back({"ZREM", keys.debounce(job.namespace_, *job.debounce_key), id});
  if (job.expires_at) cmds.push_back({"ZREM", keys.key({"jobs", "expiry"}), id});
  cmds.push_back({"DEL", keys.key({"job_steps", id})});
  cmds.push_back({"DEL", keys.key({"exec_claim", id})});
  cmds.push_back({"ZREM", keys.key({"exec_claims", "by_time"}), id});
  queue_subscription_backlog_moves(cmds, keys, job, job.status);
}

// Expects the job already in its final state, with json as its document: the archived status set
// and the scores come from the job, the stored text from json, and nothing here compares the two.
void queue_archive_moves(std::vector<Command>& cmds, const Keys& keys, const Job& job, JobStatus previous,
                         const std::string& json, std::int64_t now) {
  const std::string& id = job.id;
  queue_live_removal_moves(cmds, keys, job, previous);
  // A job without a completion time counts as finished now, so it still gets a place in the
  // archive order and a start for its lifetime.
  const std::int64_t finished = job.completed_at.value_or(now);
  cmds.push_back({"SET", keys.archived(id), json});
  cmds.push_back({"SADD", keys.archived_status_set(job.status), id});
  cmds.push_back({"SADD", keys.archived_by_queue(job.queue), id});
  cmds.push_back({"ZADD", keys.key({"archived", "all"}), score_text(finished), id});
  // The creation time is negated so that an ascending read gives the newest first: a job created
  // at 1000 scores -1000 and comes before one created at 900.
  cmds.push_back({"ZADD", keys.archived_created(job.status), score_text(sat_sub(0, job.created_at)), id});
  // Finished at 1000 with a lifetime of 500, the job enters the expiry index at 1500. If the sum
  // overflows it gets no place there, just like a job without a lifetime.
  std::int64_t expires = 0;
  if (job.result_ttl_ms && !__builtin_add_overflow(finished, *job.result_ttl_ms, &expires))
    cmds.push_back({"ZADD", keys.key({"archived", "expiry"}), score_text(expires), id});
}

// Stores json as given, so it must already describe the job as Pending with its new schedule. When
// the job was Pending before, its status set is right already and is left alone.
void queue_requeue_moves(std::vector<Command>& cmds, const Keys& keys, const Job& job, JobStatus previous,
                         const std::string& json, bool clear_claim) {
  const std::string& id = job.id;
  cmds.push_back({"SET", keys.job(id), json});
  if (previous != JobStatus::Pending) {
    cmds.push_back({"SREM", keys.status_set(previous), id});
    cmds.push_back({"SADD", keys.status_set(JobStatus::Pending), id});
  }
  // ZADD on an existing member replaces its score, so rescheduling a job that is already queued
  // moves it instead of listing it twice.
  cmds.push_back({"ZADD", keys.queue_pending(job.queue), score_text(queue_score(job.scheduled_at, job.priority)), id});
  if (job.debounce_key)
    cmds.push_back({"ZADD", keys.debounce(job.namespace_, *job.debounce_key), score_text(job.created_at), id});
  if (clear_claim) {
    cmds.push_back({"DEL", keys.key({"exec_claim", id})});
    cmds.push_back({"ZREM", keys.key({"exec_claims", "by_time"}), id});
  }
  queue_subscription_backlog_moves(cmds, keys, job, JobStatus::Pending);
}

// Takes the list by value because it wraps it in MULTI and EXEC. The replies before the last one
// only tell whether a command was queued; the results are inside the array that EXEC answers,
// hence the second round of checks. Redis does not roll back, so an error found there can come
// with other commands already applied.
Result<void> run_transaction(Connection& c, std::vector<Command> cmds) {
  cmds.insert(cmds.begin(), Command{"MULTI"});
  cmds.push_back({"EXEC"});
  KESTAL_TRY_ASSIGN(auto replies, c.pipeline(cmds));
  for (const auto& r : replies) KESTAL_TRY(check(*r));
  const redisReply& exec = *replies.back();
  // EXEC answers nil instead of an array when a watched key has changed, and then nothing was
  // applied.
  if (exec.type != REDIS_REPLY_ARRAY) return std::unexpected(CoreError::redis("transaction was not executed"));
  for (std::size_t i = 0; i < exec.elements; ++i) KESTAL_TRY(check(*exec.element[i]));
  return {};
}

// Without MULTI other clients may act between the commands, and the replies are checked only after
// the whole list was sent: an error does not mean that the later commands did not run.
Result<void> run_pipeline(Connection& c, const std::vector<Command>& cmds) {
  KESTAL_TRY_ASSIGN(auto replies, c.pipeline(cmds));
  for (const auto& r : replies) KESTAL_TRY(check(*r));
  return {};
}

// ---- guarded moves ---------------------------------------------------------

namespace {

// Changes per script call: a call runs alone on the server, so a large batch
// goes as several calls (in one round trip) that let other clients in between.
constexpr std::size_t kMovesPerCall = 200;
// Arguments per change (job_move.lua).
constexpr std::size_t kMoveFields = 23;

// The script's arguments are positional, so each branch must push the same number as its
// counterpart, filling with empty text: 4 leading, 4 for the attempt, 4 for the kind of move, 7
// for the record and 4 for the error row make the 23 of kMoveFields. A new field has to change
// both branches, that constant and the script together.
void append_move(std::vector<std::string>& argv, const JobMove& m) {
  const bool archive = m.kind == JobMove::Kind::Archive;
  argv.emplace_back(archive ? "archive" : "requeue");
  argv.push_back(m.id);
  argv.emplace_back(m.expected ? job_status_name(*m.expected) : std::string_view("*"));
  argv.push_back(m.ns ? namespace_json(m.ns) : std::string());
  if (m.attempt) {
    argv.emplace_back("1");
    argv.push_back(m.attempt->owner);
    argv.push_back(fmt::format("{}", m.attempt->number));
    argv.push_back(m.attempt->epoch ? fmt::format("{}", *m.attempt->epoch) : std::string());
  } else {
    argv.insert(argv.end(), 4, std::string());
  }
  if (archive) {
    argv.emplace_back(job_status_name(m.final_status));
    std::string error;
    if (m.error) json::write_string(error, *m.error);
    argv.push_back(std::move(error));
    // Three cases stay apart: no result given sends empty text, a result given without bytes sends
    // null, and bytes are sent in their JSON form.
    std::string result;
    if (m.result) {
      if (*m.result)
        json::write_bytes(result, **m.result);
      else
        result = "null";
    }
    argv.push_back(std::move(result));
    argv.push_back(m.cascade_reason.value_or(std::string()));
  } else {
    argv.push_back(fmt::format("{}", m.scheduled_at));
    argv.emplace_back(m.count_retry ? "1" : "");
    argv.emplace_back(m.clear_claim ? "1" : "");
    argv.emplace_back();
  }
  if (m.record) {
    const MoveRecord& r = *m.record;
    argv.emplace_back(r.kind == MoveRecord::Kind::Metric ? "metric" : "dlq");
    argv.push_back(r.key);
    argv.push_back(r.json);
    argv.push_back(score_text(r.score));
    argv.push_back(r.member);
    // There is room for two index keys per record, and a record with fewer leaves the rest empty,
    // as the dead-letter move does with its single one.
    argv.push_back(r.indexes.size() > 0 ? r.indexes[0] : std::string());
    argv.push_back(r.indexes.size() > 1 ? r.indexes[1] : std::string());
  } else {
    argv.insert(argv.end(), 7, std::string());
  }
  if (m.error_row) {
    argv.push_back(m.error_row->list);
    argv.push_back(m.error_row->json);
    argv.push_back(m.error_row->index);
    argv.push_back(score_text(m.error_row->failed_at));
  } else {
    argv.insert(argv.end(), 4, std::string());
  }
}

Result<MoveOutcome> outcome_of(const redisReply& r, std::string_view id) {
  if (r.type == REDIS_REPLY_INTEGER) {
    switch (r.integer) {
      case 1: return MoveOutcome::Moved;
      case 0: return MoveOutcome::Gone;
      case 2: return MoveOutcome::OtherStatus;
      case 3: return MoveOutcome::ClaimLost;
      default: break;
    }
  }
  // A text reply is the script's explanation of why this one move failed; it concerns this job
  // alone, so the caller goes on reading the other outcomes.
  if (r.type == REDIS_REPLY_STRING)
    return std::unexpected(CoreError::redis(fmt::format("job {} could not be moved: {}", id, std::string_view(r.str, r.len))));
  return std::unexpected(CoreError::redis(fmt::format("job {} could not be moved: unexpected reply", id)));
}

}  // namespace

std::string namespace_json(const std::optional<std::string>& ns) {
  // None becomes a bare null and a name is quoted, so a namespace that is itself called null is
  // not mistaken for none.
  if (!ns) return "null";
  std::string out;
  json::write_string(out, *ns);
  return out;
}

// Calls are applied one by one, so an error returned here does not undo the moves that earlier
// calls made. Progress is added to, never reset, so one object can collect several runs.
Result<std::vector<MoveOutcome>> run_job_moves(Connection& c, const Keys& keys, std::span<const JobMove> moves,
                                               std::int64_t now, const CascadeCall& cascade,
                                               CascadeProgress& progress) {
  std::vector<MoveOutcome> out;
  if (moves.empty()) return out;
  const auto id_of = [](const JobMove& m) -> std::string_view { return m.id; };
  if (!std::all_of(moves.begin(), moves.end(), [](const JobMove& m) { return is_job_id(m.id); })) {
    // Text that is no job id names no job: its move finds nothing, and the
    // others run as asked.
    return answering_foreign_ids(moves, id_of, MoveOutcome::Gone, [&](std::span<const JobMove> real) {
      return run_job_moves(c, keys, real, now, cascade, progress);
    });
  }
  out.reserve(moves.size());
  // Rounds up: 450 moves give 649 / 200 = 3 calls, of 200, 200 and 50 moves.
  const std::size_t calls = (moves.size() + kMovesPerCall - 1) / kMovesPerCall;
  const std::string now_text = fmt::format("{}", now);
  const std::string budget = fmt::format("{}", cascade.budget);
  const std::string lease = fmt::format("{}", cascade.lease_until);
  KESTAL_TRY_ASSIGN(auto replies, eval_streamed(c, job_move_script(), calls, [&](std::size_t k) {
                      const std::size_t first = k * kMovesPerCall;
                      const std::size_t n = std::min(kMovesPerCall, moves.size() - first);
                      std::vector<std::string> argv{keys.prefix(), now_text, fmt::format("{}", n)};
                      // Three leading values and six trailing cascade values surround the moves,
                      // so a call of 50 moves has 9 + 50 * 23 = 1159 arguments.
                      argv.reserve(9 + n * kMoveFields);
                      for (std::size_t i = first; i < first + n; ++i) append_move(argv, moves[i]);
                      argv.push_back(cascade.id);
                      argv.push_back(budget);
                      argv.push_back(lease);
                      argv.push_back(cascade.set.field);
                      argv.push_back(cascade.set.name);
                      argv.push_back(cascade.set.error);
                      return argv;
                    }));
  std::optional<CoreError> failed;
  for (std::size_t k = 0; k < replies.size(); ++k) {
    const redisReply& r = *replies[k];
    // An error for a whole call ends the reading at once, even though the calls after it were sent
    // too and may have taken effect.
    KESTAL_TRY(check(r));
    const std::size_t first = k * kMovesPerCall;
    const std::size_t n = std::min(kMovesPerCall, moves.size() - first);
    // A call of n moves answers n outcomes, then the cascade list (a count of cancelled jobs
    // followed by the ids of unfinished cascades), then the problems. For 50 moves that is 52
    // elements, with the lists at 50 and 51.
    if (r.type != REDIS_REPLY_ARRAY || r.elements != n + 2 || r.element[n]->type != REDIS_REPLY_ARRAY ||
        r.element[n]->elements == 0 || r.element[n + 1]->type != REDIS_REPLY_ARRAY)
      return std::unexpected(CoreError::redis("job moves answered an unexpected reply"));
    for (std::size_t i = 0; i < n; ++i) {
      auto one = outcome_of(*r.element[i], moves[first + i].id);
      if (!one) {
        // Only the first failure is kept, and it is returned after all replies are read, so that
        // the cascades of the moves that did succeed still reach progress. The Gone pushed here is
        // a placeholder that no caller sees.
        if (!failed) failed = std::move(one.error());
        out.push_back(MoveOutcome::Gone);
        continue;
      }
      out.push_back(*one);
    }
    const redisReply& cascades = *r.element[n];
    KESTAL_TRY_ASSIGN(auto cancelled, integer_of(*cascades.element[0]));
    progress.cancelled += static_cast<std::uint64_t>(cancelled);
    for (std::size_t i = 1; i < cascades.elements; ++i) {
      KESTAL_TRY_ASSIGN(auto id, text_of(*cascades.element[i]));
      // Several calls may report the same cascade, which needs finishing only once.
      if (std::find(progress.left.begin(), progress.left.end(), id) == progress.left.end())
        progress.left.push_back(std::move(id));
    }
    KESTAL_TRY_ASSIGN(auto problems, strings_of(*r.element[n + 1]));
    // Problems arrive as a flat list of pairs, two texts to each.
    for (std::size_t i = 0; i + 1 < problems.size(); i += 2) progress.passed_over.emplace_back(problems[i], problems[i + 1]);
  }
  if (failed) return std::unexpected(std::move(*failed));
  return out;
}

Result<std::vector<MoveOutcome>> run_job_moves(Connection& c, const Keys& keys, std::span<const JobMove> moves,
                                               std::int64_t now) {
  CascadeProgress progress;
  // The lease is counted from the clock at this moment, not from now, which is the caller's time
  // for the moves and may be older.
  const CascadeCall own{std::string(), cascade_tuning().step, cascade_lease_until(now_ms())};
  KESTAL_TRY_ASSIGN(auto out, run_job_moves(c, keys, moves, now, own, progress));
  for (const auto& id : progress.left) {
    // The moves themselves are already stored here, so a cascade that cannot be finished is logged
    // and not returned: an error would tell the caller that the moves had failed. The first
    // failure also ends the loop, leaving the remaining cascades unfinished.
    if (auto done = finish_cascade(c, keys, id, progress); !done) {
      KESTAL_WARN("kestal_core::storage",
                  "the cascade from job {} stopped part way ({}); the workers' maintenance finishes it",
                  escaped(id), done.error().message());
      break;
    }
  }
  warn_passed_over(progress);
  return out;
}

}  // namespace kestal::storage::redis
