// The durable-step store of RedisStorage. Every write is one script that
// first checks that the calling attempt still holds the job, then the step
// sequence, then writes; a sleep also parks the job in that same script.
#include "step_rows.hpp"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "documents.hpp"
#include "kestal/common/clock.hpp"
#include "kestal/model/step_documents.hpp"
#include "kestal/rules/fanout.hpp"
#include "redis_storage.hpp"
#include "lua_scripts.hpp"
#include "pool.hpp"
#include "reads.hpp"
#include "script.hpp"
#include "script_replies.hpp"

namespace kestal::storage::redis {

namespace {

// Rounds of read and script that record_sleep_step makes before giving up; each "retry" answer
// uses one.
constexpr int kSleepAttempts = 3;

// The claim check, its restore and the step helpers, with the epoch read
// from ARGV[epoch_index], followed by `body`.
std::string step_script_text(int epoch_index, std::string_view body) {
  // Lua counts ARGV from 1, so epoch_index 15 gives "ARGV[15]", the fifteenth argument pushed by
  // the caller.
  const std::string slot = fmt::format("ARGV[{}]", epoch_index);
  auto with_epoch = [&](std::string_view piece) {
    std::string out(piece);
    static constexpr std::string_view kPlaceholder = "ARGV[EPOCH]";
    // The search resumes behind the inserted slot, so replaced text is not scanned again.
    for (auto at = out.find(kPlaceholder); at != std::string::npos; at = out.find(kPlaceholder, at + slot.size()))
      out.replace(at, kPlaceholder.size(), slot);
    return out;
  };
  // Only the two claim pieces have the placeholder replaced; `body` and the other pieces are
  // joined as they stand.
  return join_script({lua::doc_fields, with_epoch(lua::step_claim_check), with_epoch(lua::step_claim_restore), lua::step_common, body});
}

// The epoch is argument 15 of record_step: eight from step_args, then row, length, count limit,
// byte limit, kind and time, then the epoch. An argument added before it must raise this number.
const Script& record_script() {
  static const auto& text = *new std::string(step_script_text(15, lua::step_record));
  static const auto& s = *new Script(text);
  return s;
}

// The epoch is argument 20 of try_sleep: eight from step_args, eleven of its own, then the epoch.
// The job text follows as argument 21 and so does not shift it.
const Script& sleep_script() {
  static const auto& text = *new std::string(step_script_text(20, lua::step_sleep));
  static const auto& s = *new Script(text);
  return s;
}

// An attempt without an epoch still sends an argument, an empty one, so that those after it keep
// their index.
std::string epoch_arg(const std::optional<std::int64_t>& epoch) {
  return epoch ? fmt::format("{}", *epoch) : std::string();
}

// Caps the position for the signed field of errors and parsed rows: 3000000000 becomes 2147483647
// instead of turning negative. The scripts and HGET get the uncapped number.
std::int32_t position_of(const StepWrite& step) {
  return static_cast<std::int32_t>(
      std::min<std::uint32_t>(step.position, static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())));
}

// `expected` tells what the stored sequence calls for, `found` what this attempt brought.
CoreError divergence(const StepWrite& step, std::string expected, std::string found) {
  return CoreError::step_divergence(step.job_id, position_of(step), std::move(expected), std::move(found));
}

// from_chars takes a '-' for signed types but no '+', so one '+' is dropped first. "+7" is 7,
// while "+", "++7" and "+-7" are none.
template <class Int>
std::optional<Int> signed_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  }
  Int v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be used up, so "7x" is none, as are an empty text and a number too large
  // for Int.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Flattens a script's array reply to texts that step_script_outcome can address by index. An
// integer 12 becomes "12".
Result<std::vector<std::string>> texts_of(const redisReply& r) {
  if (r.type != REDIS_REPLY_ARRAY)
    return std::unexpected(CoreError::redis(fmt::format("step script answered {}", describe_reply(r))));
  std::vector<std::string> out;
  out.reserve(r.elements);
  for (std::size_t i = 0; i < r.elements; ++i) {
    const redisReply& e = *r.element[i];
    if (e.type == REDIS_REPLY_STRING || e.type == REDIS_REPLY_STATUS)
      out.emplace_back(e.str, e.len);
    else if (e.type == REDIS_REPLY_INTEGER)
      out.push_back(fmt::format("{}", e.integer));
    else
      out.emplace_back();
  }
  return out;
}

// The common head of the step scripts' KEYS and ARGV.
std::vector<std::string> step_keys(const Keys& keys, std::string_view job_id) {
  // Both scripts find these as KEYS[1] to KEYS[4]; try_sleep appends its own from KEYS[5] on, so
  // the order and the count are fixed.
  return {keys.job(job_id), keys.key({"exec_claim", job_id}), keys.key({"exec_claims", "by_time"}),
          keys.key({"job_steps", job_id})};
}

std::vector<std::string> step_args(const StepWrite& step, const Attempt& attempt, std::int64_t now,
                                   const std::optional<std::string>& ns) {
  // ARGV[1] to ARGV[8] of both scripts. One argument more or less here moves the epoch index in
  // record_script and sleep_script alike.
  return {step.job_id,
          attempt.owner,
          fmt::format("{}", attempt.number),
          fmt::format("{}", now),
          std::string(job_status_name(JobStatus::Running)),
          ns.value_or(std::string()),
          fmt::format("{}", step.position),
          step.step_key};
}

// A sleep step as the job's next attempt must find it, and how this attempt
// proceeds: fresh (nothing stored there) or replaying the stored deadline.
struct SleepPlan {
  bool replay = false;
  // The caller's wake_at when fresh, the stored one when replaying.
  std::int64_t deadline = 0;
};

// A stored deadline wins over the new one, so running the step again does not lengthen the sleep:
// with 5000 stored and wake_at 9000 the plan is replay with 5000.
Result<SleepPlan> plan_sleep(const StepWrite& step, const std::optional<std::string>& row, std::int64_t wake_at) {
  if (!row) return SleepPlan{false, wake_at};
  KESTAL_TRY_ASSIGN(auto stored, parse_step_row(step.job_id, position_of(step), *row));
  // Both kind and key must match; a run step of the same name at this position is a divergence
  // too.
  if (stored.kind != StepKind::Sleep || stored.step_key != step.step_key)
    return std::unexpected(divergence(step, fmt::format("a {} step '{}'", step_kind_text(stored.kind), stored.step_key),
                                      fmt::format("a sleep step '{}'", step.step_key)));
  if (!stored.wake_at)
    return std::unexpected(
        divergence(step, "a sleep step with a deadline", fmt::format("'{}' with none", step.step_key)));
  return SleepPlan{true, *stored.wake_at};
}

}  // namespace

// Gives only the JSON half of a stored row; the time written before the line feed goes to the
// scripts as an argument of its own.
std::string step_row(const StepWrite& step, std::optional<std::int64_t> deadline) {
  StepDoc doc{step.step_key, std::string(step_kind_text(step.kind)), step.result, deadline};
  std::string out;
  doc.serialize(out);
  return out;
}

// Fields such as "k:pay" or "__ns" do not read as a number, which is how load_steps tells them
// from positions; "2147483648" is out of range and none as well.
std::optional<std::int32_t> step_position(std::string_view field) { return signed_decimal<std::int32_t>(field); }

Result<StoredStep> parse_step_row(std::string_view job_id, std::int32_t position, std::string_view row) {
  // Split at the first line feed: "1700\n{...}" gives created_at 1700 and the rest as JSON.
  const auto nl = row.find('\n');
  if (nl == std::string_view::npos)
    return std::unexpected(CoreError::serialization(fmt::format("malformed step row for job {} at {}", job_id, position)));
  auto written = signed_decimal<std::int64_t>(row.substr(0, nl));
  if (!written)
    return std::unexpected(
        CoreError::serialization(fmt::format("malformed step timestamp for job {} at {}", job_id, position)));
  auto doc = StepDoc::deserialize(row.substr(nl + 1));
  if (!doc) return std::unexpected(json::into_core_error(doc.error()));
  StoredStep s;
  // The row holds neither its position nor its job, so both come from the caller.
  s.seq = position;
  s.step_key = std::move(doc->step_key);
  s.kind = step_kind_from_stored(doc->kind);
  s.result = std::move(doc->result);
  s.wake_at = doc->wake_at;
  s.created_at = *written;
  s.job_id = std::string(job_id);
  return s;
}

// The first element of the reply names the refusal and the others carry its details: {"too_many",
// "12"} becomes a step limit error with the count 12. Callers deal with their success answers
// before coming here.
CoreError step_script_outcome(const StepWrite& step, const StepLimits& limits,
                              const std::vector<std::string>& reply) {
  // A reply shorter than expected gives empty texts, and 0 for numbers, instead of reading past
  // its end.
  auto at = [&](std::size_t i) { return i < reply.size() ? reply[i] : std::string(); };
  auto number = [&](std::size_t i) { return signed_decimal<std::uint64_t>(at(i)).value_or(0); };
  const std::string what = at(0);
  if (what == "claim_lost") return CoreError::claim_lost(step.job_id);
  if (what == "gap") return divergence(step, "the next unused position", fmt::format("position {}", step.position));
  // Elements 1 and 2 are the kind and key already stored, set against those of this attempt.
  if (what == "diverged")
    return divergence(step, fmt::format("a {} step '{}'", at(1), at(2)),
                      fmt::format("a {} step '{}'", step_kind_text(step.kind), step.step_key));
  if (what == "diverged_result")
    return divergence(step, fmt::format("the stored result of '{}'", at(2)), "a different result for the same step");
  if (what == "key_taken")
    return divergence(step, "an unused step key",
                      fmt::format("'{}', already committed at position {}", step.step_key, at(1)));
  if (what == "too_many")
    return CoreError::step_limit_exceeded(step.step_key, "step count", number(1), limits.step_count_in_force());
  if (what == "too_big")
    return CoreError::step_limit_exceeded(step.step_key, "total bytes", number(1), limits.total_bytes_in_force());
  // An unknown answer is reported with its name; "<empty>" stands for a reply without elements.
  return CoreError::other(
      fmt::format("unexpected step reply for job {}: {}", step.job_id, reply.empty() ? "<empty>" : what));
}

Result<std::vector<StoredStep>> RedisStorage::load_steps(std::string_view job_id,
                                                         const std::optional<std::string>& ns) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  // Checked after acquire, so a failure to get a connection is reported even for an id that cannot
  // be a job's.
  if (!is_job_id(job_id)) return std::vector<StoredStep>{};
  KESTAL_TRY_ASSIGN(auto r, conn->run({"HGETALL", keys_.key({"job_steps", job_id})}));
  KESTAL_TRY_ASSIGN(auto fields, strings_of(*r));
  std::vector<StoredStep> out;
  if (fields.empty()) return out;
  // With `ns` given, steps come back only if the "__ns" field equals it; a hash without that
  // field, or of another namespace, looks like a job without steps.
  if (ns) {
    bool same = false;
    for (std::size_t i = 0; i + 1 < fields.size(); i += 2)
      if (fields[i] == "__ns") same = fields[i + 1] == *ns;
    if (!same) return out;
  }
  for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
    auto position = step_position(fields[i]);
    // Skips the bookkeeping fields that share the hash with the rows.
    if (!position) continue;
    // One malformed row fails the whole load, so a caller does not get a sequence with a silent
    // hole.
    KESTAL_TRY_ASSIGN(auto step, parse_step_row(job_id, *position, fields[i + 1]));
    out.push_back(std::move(step));
  }
  // HGETALL promises no order. Sorting by number puts 10 after 9, where the field texts would sort
  // it before.
  std::sort(out.begin(), out.end(), [](const StoredStep& a, const StoredStep& b) { return a.seq < b.seq; });
  return out;
}

Result<bool> RedisStorage::record_step(const StepWrite& write, const Attempt& attempt, const StepLimits& limits,
                                       const std::optional<std::string>& ns) {
  const std::uint64_t len = write.result ? write.result->size() : 0;
  // The size of a single result is checked before a connection is taken; the count and total
  // limits depend on stored steps and go to the script.
  if (len > limits.step_bytes_in_force())
    return std::unexpected(
        CoreError::step_limit_exceeded(write.step_key, "step bytes", len, limits.step_bytes_in_force()));
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  // No job, so the attempt holds none.
  if (!is_job_id(write.job_id)) return std::unexpected(CoreError::claim_lost(write.job_id));
  const std::int64_t now = now_ms();
  std::vector<std::string> args = step_args(write, attempt, now, ns);
  // Arguments 9 to 15 start here, and their order must match record_step's script and the index in
  // record_script.
  args.push_back(step_row(write, std::nullopt));
  args.push_back(fmt::format("{}", len));
  args.push_back(fmt::format("{}", limits.step_count_in_force()));
  args.push_back(fmt::format("{}", limits.total_bytes_in_force()));
  args.emplace_back(step_kind_text(write.kind));
  args.push_back(fmt::format("{}", now));
  args.push_back(epoch_arg(attempt.epoch));
  KESTAL_TRY_ASSIGN(auto r, eval(*conn, record_script(), step_keys(keys_, write.job_id), args));
  KESTAL_TRY_ASSIGN(auto reply, texts_of(*r));
  // False means this call stored the step, true that it was there already; every other answer
  // becomes an error.
  if (!reply.empty() && reply[0] == "ok") return false;
  if (!reply.empty() && reply[0] == "already") return true;
  return std::unexpected(step_script_outcome(write, limits, reply));
}

Result<bool> try_sleep(Connection& c, const Keys& keys, const StepWrite& step, const Attempt& attempt, bool replay,
                       std::int64_t deadline, std::string job_text, const StepLimits& limits,
                       const std::optional<std::string>& ns) {
  KESTAL_TRY_ASSIGN(Job job, parse_job(job_text));
  // `job` keeps the status as read, which is needed below to name the set the job leaves; only the
  // copy is turned into the pending document.
  Job parked = job;
  parked.status = JobStatus::Pending;
  parked.scheduled_at = deadline;
  // The traces of this run are cleared so that the parked job reads as one still waiting for its
  // start.
  parked.started_at.reset();
  parked.completed_at.reset();
  parked.error.reset();

  std::vector<std::string> k = step_keys(keys, step.job_id);
  // The set of the status as read and the pending set are KEYS[5] and KEYS[6], the queue KEYS[7].
  k.push_back(keys.status_set(job.status));
  k.push_back(keys.status_set(JobStatus::Pending));
  k.push_back(keys.queue_pending(job.queue));
  // Slots are KEYS indexes as Lua counts them, with 0 for a key that is not sent. After seven
  // fixed keys, a debounce key takes 8 and the backlogs 9 and 10; without it the backlogs take 8
  // and 9 and debounce_slot stays 0.
  std::size_t debounce_slot = 0, sub_pending_slot = 0, sub_running_slot = 0;
  if (job.debounce_key) {
    k.push_back(keys.debounce(job.namespace_, *job.debounce_key));
    debounce_slot = k.size();
  }
  if (auto pair = topic_subscription_of(job.notes)) {
    k.push_back(keys.subscription_backlog("pending", pair->first, pair->second));
    sub_pending_slot = k.size();
    k.push_back(keys.subscription_backlog("running", pair->first, pair->second));
    sub_running_slot = k.size();
  }
  const std::int64_t now = now_ms();
  std::vector<std::string> args = step_args(step, attempt, now, ns);
  args.push_back(step_row(step, deadline));
  args.push_back(fmt::format("{}", limits.step_count_in_force()));
  args.push_back(fmt::format("{}", now));
  args.push_back(replay ? "1" : "0");
  args.push_back(parked.to_json());
  // The score is made from the deadline, not from the current time, together with the job's
  // priority.
  args.push_back(score_text(queue_score(deadline, job.priority)));
  args.push_back(fmt::format("{}", deadline));
  args.push_back(fmt::format("{}", job.created_at));
  args.push_back(fmt::format("{}", debounce_slot));
  args.push_back(fmt::format("{}", sub_pending_slot));
  args.push_back(fmt::format("{}", sub_running_slot));
  args.push_back(epoch_arg(attempt.epoch));
  // The text exactly as read, not a new serialization of `job`, since the script compares it with
  // the stored document.
  args.push_back(std::move(job_text));
  KESTAL_TRY_ASSIGN(auto r, eval(c, sleep_script(), k, args));
  KESTAL_TRY_ASSIGN(auto reply, texts_of(*r));
  if (!reply.empty() && reply[0] == "ok") return true;
  // Not an error: record_sleep_step reads the row and document again and makes another plan.
  if (!reply.empty() && reply[0] == "retry") return false;
  return std::unexpected(step_script_outcome(step, limits, reply));
}

Result<SleepCommit> RedisStorage::record_sleep_step(const StepWrite& write, const Attempt& attempt,
                                                    std::int64_t wake_at, const StepLimits& limits,
                                                    const std::optional<std::string>& ns) {
  StepWrite step = write;
  // Whatever kind and result the caller set, the step is stored as a sleep without a result.
  step.kind = StepKind::Sleep;
  step.result.reset();
  const std::string steps_key = keys_.key({"job_steps", write.job_id});
  const std::string position = fmt::format("{}", write.position);
  // Each round reads the row and the document afresh, because "retry" means that one of them
  // changed between the read and the script.
  for (int attempt_no = 0; attempt_no < kSleepAttempts; ++attempt_no) {
    KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
    if (!is_job_id(write.job_id)) return std::unexpected(CoreError::job_not_found(write.job_id));
    // The stored row and the job's document in one round trip.
    KESTAL_TRY_ASSIGN(auto read, conn->pipeline({{"HGET", steps_key, position}, {"GET", keys_.job(write.job_id)}}));
    // Both replies are checked before either is used, so a failed GET is reported ahead of a
    // divergence found in the row.
    KESTAL_TRY(check(*read[0]));
    KESTAL_TRY(check(*read[1]));
    KESTAL_TRY_ASSIGN(auto row, optional_text_of(*read[0]));
    // Planned before the document is looked at, so a diverged row is reported even when the job is
    // gone.
    KESTAL_TRY_ASSIGN(auto plan, plan_sleep(step, row, wake_at));
    KESTAL_TRY_ASSIGN(auto text, optional_text_of(*read[1]));
    if (!text) return std::unexpected(CoreError::job_not_found(write.job_id));
    KESTAL_TRY_ASSIGN(Job job, parse_job(*text));
    // A job of another namespace, or of none, gets the same answer as a missing job.
    if (ns && job.namespace_ != ns) return std::unexpected(CoreError::job_not_found(write.job_id));
    KESTAL_TRY_ASSIGN(bool done, try_sleep(*conn, keys_, step, attempt, plan.replay, plan.deadline, std::move(*text),
                                           limits, ns));
    // The caller gets the deadline in force, which on replay may differ from the wake_at it
    // passed.
    if (done) return SleepCommit{plan.replay, plan.deadline};
  }
  return std::unexpected(
      CoreError::other(fmt::format("sleep for job {} could not settle on a deadline", write.job_id)));
}

}  // namespace kestal::storage::redis
