// Result handling: fence each result against the claim of the attempt it
// came from, then complete, retry with backoff, dead-letter or cancel.
#include <fmt/format.h>

#include <string>
#include <string_view>

#include "kestal/common/log.hpp"
#include "kestal/common/random.hpp"
#include "kestal/rules/backoff.hpp"
#include "kestal/rules/breaker.hpp"
#include "kestal/scheduler/scheduler.hpp"

namespace kestal::scheduler {

namespace {

constexpr const char* kTarget = "kestal_core::scheduler::result_handler";
constexpr const char* kBudgetMetadata = "retry_budget_exhausted";

std::optional<std::int32_t> attempt_of(const JobResult& r) {
  if (auto* s = std::get_if<result::Success>(&r)) return s->attempt;
  if (auto* f = std::get_if<result::Failure>(&r)) return f->retry_count;
  if (auto* c = std::get_if<result::Cancelled>(&r)) return c->attempt;
  return std::nullopt;
}

std::string queue_of(const std::optional<Job>& job) { return job ? job->queue : std::string(); }

// `text` with each NUL byte written as the four characters \x00.
std::string nul_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char ch : text) {
    if (ch == '\0')
      out += "\\x00";
    else
      out += ch;
  }
  return out;
}

// `e` with the job whose result it concerns, and what becomes of that
// result, after its text: an error of result handling always names its job.
CoreError naming_job(const JobResult& r, const CoreError& e) {
  const std::string more =
      std::holds_alternative<result::Slept>(r)
          ? fmt::format(" (job {}: its sleep was written before)", job_id_of(r))
          : fmt::format(" (job {}: its result is not written; the job stays running until the reaper takes it back)",
                        job_id_of(r));
  CoreError named = e.with_more_text(more);
  if (named.message() != e.message()) return named;
  // A variant that holds no text of its own keeps its display text.
  CoreError other = CoreError::other(e.message() + more);
  if (e.transient()) other.mark_transient();
  return other;
}

}  // namespace

std::optional<Attempt> Scheduler::attempt_for(const std::string& job_id, std::optional<std::int32_t> attempt) {
  std::optional<InFlightEntry> entry;
  const auto known = registry_.find(job_id);
  if (known && attempt && known->attempt != *attempt) {
    // The result comes from another attempt than the one this scheduler last
    // dispatched (a late answer of an attempt that was timed out and retried):
    // the entry of the newer dispatch stays, and storage judges the result by
    // its own attempt.
    entry = InFlightEntry{std::nullopt, known->task_name, known->owner, *attempt};
  } else {
    entry = take_in_flight(job_id);
    if (!entry) entry = registry_.find(job_id);
    if (!entry) {
      if (!attempt) return std::nullopt;  // nothing to fence with
      entry = InFlightEntry{std::nullopt, {}, worker_id_, *attempt};
    }
  }
  Attempt who{entry->owner, entry->attempt, std::nullopt};
  if (entry->epoch) who.epoch = static_cast<std::int64_t>(*entry->epoch);
  return who;
}

Scheduler::Fenced Scheduler::fence(const std::string& job_id, std::optional<std::int32_t> attempt) {
  auto known = attempt_for(job_id, attempt);
  if (!known) return Fenced{true, std::nullopt};
  Attempt who = std::move(*known);
  auto superseded = storage_->check_fence(job_id, who, namespace_);
  if (!superseded) {
    KESTAL_ERROR(kTarget, "could not check the fence for job {}; handling anyway: {}", job_id,
                 superseded.error().message());
    return Fenced{true, std::move(who)};
  }
  if (*superseded) {
    log_superseded(job_id, who.number);
    return Fenced{false, std::nullopt};
  }
  return Fenced{true, std::move(who)};
}

bool Scheduler::check_fence(const std::string& job_id, std::optional<std::int32_t> attempt) {
  return fence(job_id, attempt).handle;
}

Result<JobOutcome> Scheduler::handle_result(const JobResult& r) {
  if (auto* slept = std::get_if<result::Slept>(&r)) {
    take_in_flight(slept->job_id);
    KESTAL_TRY_ASSIGN(const auto job, storage_->get_job(slept->job_id, namespace_));
    return outcome::Slept{slept->wake_at, slept->wall_time_ns, slept->job_id, slept->task_name, queue_of(job)};
  }
  const Fenced fenced = fence(job_id_of(r), attempt_of(r));
  if (!fenced.handle) return outcome::Superseded{job_id_of(r)};
  return superseded_on_claim_lost(job_id_of(r), fenced.attempt, handle_fenced(r, fenced.attempt));
}

Result<JobOutcome> Scheduler::superseded_on_claim_lost(const std::string& job_id,
                                                       const std::optional<Attempt>& attempt,
                                                       Result<JobOutcome> handled) {
  // The writes fence themselves again inside their transaction: an attempt
  // that lost the job between the check and the write writes nothing.
  if (!handled && handled.error().kind() == CoreError::Kind::ClaimLost && attempt) {
    log_superseded(job_id, attempt->number);
    return outcome::Superseded{job_id};
  }
  return handled;
}

void Scheduler::log_superseded(const std::string& job_id, std::int32_t attempt) const {
  KESTAL_ERROR(kTarget,
               "dropping superseded result for job {} from attempt {}: the job is proceeding under another claim",
               job_id, attempt);
}

Result<JobOutcome> Scheduler::handle_fenced(const JobResult& r, const std::optional<Attempt>& attempt) {
  if (auto* s = std::get_if<result::Success>(&r)) return finalize_success(*s, attempt);
  if (auto* f = std::get_if<result::Failure>(&r)) {
    // A failure's text is the task's own (an exception's message) and may
    // hold a NUL byte, which PostgreSQL text cannot (its store refuses such
    // text): every store records it with each NUL written as \x00, so that
    // the attempt ends the same way on each.
    if (f->error.find('\0') == std::string::npos) return handle_failure(*f, attempt);
    result::Failure storable = *f;
    storable.error = nul_escaped(f->error);
    return handle_failure(storable, attempt);
  }
  const auto& c = std::get<result::Cancelled>(r);
  // A cancellation that did not reach storage leaves the job Running: that is
  // an error of this result, not a Cancelled outcome.
  if (auto marked = storage_->mark_cancelled(c.job_id, namespace_, attempt); !marked) {
    KESTAL_ERROR(kTarget, "failed to mark job {} as cancelled: {}", c.job_id, marked.error().message());
    return std::unexpected(std::move(marked).error());
  }
  if (auto m = record_metric(c.task_name, c.job_id, c.wall_time_ns, false); !m) {
    KESTAL_ERROR(kTarget, "failed to record metric for cancelled job {}: {}", c.job_id, m.error().message());
  }
  KESTAL_TRY_ASSIGN(const auto job, storage_->get_job(c.job_id, namespace_));
  return outcome::Cancelled{c.wall_time_ns, c.job_id, c.task_name, queue_of(job)};
}

Result<void> Scheduler::record_metric(const std::string& task_name, const std::string& job_id,
                                      std::int64_t wall_time_ns, bool succeeded) {
  // No memory figure is measured here; the store keeps 0.
  return storage_->record_metric(task_name, job_id, wall_time_ns, 0, succeeded, namespace_);
}

Result<JobOutcome> Scheduler::finalize_success(const result::Success& s,
                                               const std::optional<Attempt>& attempt) {
  KESTAL_TRY(storage_->complete_job(s.job_id, s.result, namespace_, attempt));
  if (auto cleared = storage_->clear_execution_claim(s.job_id, namespace_); !cleared) {
    KESTAL_ERROR(kTarget, "failed to clear execution claim for job {}: {}", s.job_id, cleared.error().message());
  }
  if (auto m = record_metric(s.task_name, s.job_id, s.wall_time_ns, true); !m) {
    KESTAL_ERROR(kTarget, "failed to record metric for job {}: {}", s.job_id, m.error().message());
  }
  if (auto b = CircuitBreaker::record_success(*storage_, s.task_name, now()); !b) {
    KESTAL_ERROR(kTarget, "circuit breaker error for {}: {}", escaped(s.task_name), b.error().message());
  }
  return outcome::Completed{s.wall_time_ns, s.job_id, s.task_name};
}

Result<void> Scheduler::dead_letter_failed(const result::Failure& f, const std::optional<Job>& job,
                                           const std::optional<std::string>& metadata,
                                           const std::optional<Attempt>& attempt) {
  if (job) {
    return storage_->fail_attempt(FailedAttempt{f.job_id, f.retry_count, f.error, ToDeadLetters{*job, metadata}},
                                  namespace_, attempt);
  }
  // Nothing is left to move: the error row is kept as the job's history and
  // the claim let go.
  KESTAL_WARN(kTarget, "job {} disappeared before DLQ move", f.job_id);
  if (auto e = storage_->record_job_error(f.job_id, f.retry_count, f.error, namespace_); !e) {
    KESTAL_ERROR(kTarget, "failed to record error for job {}: {}", f.job_id, e.error().message());
  }
  if (auto cleared = storage_->clear_execution_claim(f.job_id, namespace_); !cleared) {
    KESTAL_ERROR(kTarget, "failed to clear the claim of vanished job {}: {}", f.job_id, cleared.error().message());
  }
  return {};
}

Result<JobOutcome> Scheduler::handle_failure(const result::Failure& f, const std::optional<Attempt>& attempt) {
  KESTAL_TRY_ASSIGN(const auto job, storage_->get_job(f.job_id, namespace_));
  // The attempt's metric and breaker count follow its end; an attempt that
  // could not be ended (or lost its claim meanwhile) is not counted.
  const auto counted = [&](JobOutcome outcome) -> Result<JobOutcome> {
    if (auto m = record_metric(f.task_name, f.job_id, f.wall_time_ns, false); !m) {
      KESTAL_ERROR(kTarget, "failed to record metric for job {}: {}", f.job_id, m.error().message());
    }
    if (auto b = CircuitBreaker::record_failure(*storage_, f.task_name, now()); !b) {
      KESTAL_ERROR(kTarget, "circuit breaker error for {}: {}", escaped(f.task_name), b.error().message());
    }
    return outcome;
  };
  const auto dead = [&](const std::optional<std::string>& metadata) -> Result<JobOutcome> {
    KESTAL_TRY(dead_letter_failed(f, job, metadata, attempt));
    return counted(outcome::Dead{f.timed_out, f.wall_time_ns, f.job_id, f.error, queue_of(job), f.task_name});
  };
  if (!f.should_retry || f.retry_count >= f.max_retries) return dead(std::nullopt);
  const TaskPolicy* policy = policy_of(f.task_name);
  if (policy && policy->retry_budget) {
    const auto bucket = fmt::format("retry::{}::{}", namespace_.value_or(""), f.task_name);
    auto took = storage_->acquire_rate_token(bucket, policy->retry_budget->capacity,
                                             policy->retry_budget->refill_per_sec);
    if (!took) {
      KESTAL_ERROR(kTarget, "retry budget check failed for {}: {}", escaped(f.task_name), took.error().message());
    } else if (!*took) {
      KESTAL_WARN(kTarget, "retry budget exhausted for {}; dead-lettering {}", escaped(f.task_name), f.job_id);
      return dead(std::optional<std::string>(kBudgetMetadata));
    }
  }
  const RetryPolicy defaults;
  const RetryPolicy& retry = policy ? policy->retry : defaults;
  const std::int64_t run_at = retry_delay(retry.backoff(), f.retry_count, now(), [] { return random_u64(); });
  // The error row, the retry and the release of the claim are one write: an
  // attempt is ended once, whatever stops between.
  KESTAL_TRY(storage_->fail_attempt(FailedAttempt{f.job_id, f.retry_count, f.error, RetryAt{run_at}}, namespace_,
                                    attempt));
  return counted(
      outcome::Retrying{f.timed_out, f.retry_count, f.wall_time_ns, f.job_id, f.error, queue_of(job), f.task_name});
}

Result<JobOutcome> Scheduler::keep_on_transient(const JobResult& r, const std::optional<Attempt>& attempt,
                                                Result<JobOutcome> handled) {
  if (handled || !handled.error().transient()) return handled;
  const std::string& job_id = job_id_of(r);
  KESTAL_LOG_FAILURE(LogLevel::Warn, kTarget, handled.error(),
                     "could not write the result of job {} now; keeping it to write again: {}", job_id,
                     handled.error().message());
  kept_.keep(r, attempt, mono_clock_(), random_u64());
  return outcome::Kept{job_id};
}

std::vector<Result<JobOutcome>> Scheduler::write_kept() {
  std::vector<Result<JobOutcome>> out;
  const auto next = kept_.next_due();
  if (!next || *next > mono_clock_()) return out;
  const auto due = kept_.due(mono_clock_());
  for (std::size_t i = 0; i < due.size(); ++i) {
    const KeptResult& k = due[i];
    const std::string& job_id = job_id_of(k.result);
    // The fence was judged when the result first came; each write fences
    // itself again inside its transaction.
    auto handled = handle_fenced(k.result, k.attempt);
    if (!handled && (handled.error().kind() == CoreError::Kind::ClaimLost ||
                     handled.error().kind() == CoreError::Kind::JobNotFound))
      handled = settle_refused(k.result, k.attempt, handled.error());
    if (!handled && handled.error().transient()) {
      KESTAL_DEBUG(kTarget, "the result of job {} still cannot be written ({} tries): {}", job_id, k.failures + 1,
                   handled.error().message());
      kept_.failed_again(job_id, mono_clock_(), random_u64());
      // The store still fails: the others due now wait for this one's next try.
      if (const auto again = kept_.next_due(); again)
        for (std::size_t j = i + 1; j < due.size(); ++j) kept_.postpone(job_id_of(due[j].result), *again);
      break;
    }
    kept_.forget(job_id);
    if (!handled) {
      out.push_back(std::unexpected(naming_job(k.result, handled.error())));
      continue;
    }
    if (!std::holds_alternative<outcome::Superseded>(*handled))
      KESTAL_INFO(kTarget, "wrote the kept result of job {} after {} failed tries", job_id, k.failures);
    out.push_back(std::move(handled));
  }
  return out;
}

Result<JobOutcome> Scheduler::settle_refused(const JobResult& r, const std::optional<Attempt>& attempt,
                                             const CoreError& refusal) {
  const std::string& job_id = job_id_of(r);
  const std::int32_t n = attempt ? attempt->number : attempt_of(r).value_or(0);
  // An earlier try of this write failed: it may have landed with only its
  // answer lost. What the store holds now says whether it did.
  KESTAL_TRY_ASSIGN(const auto job, storage_->get_job(job_id, namespace_));
  std::optional<JobOutcome> landed;
  if (auto* s = std::get_if<result::Success>(&r)) {
    if (job && job->status == JobStatus::Complete && job->retry_count == n)
      landed = outcome::Completed{s->wall_time_ns, s->job_id, s->task_name};
  } else if (auto* f = std::get_if<result::Failure>(&r)) {
    const bool retried = f->should_retry && f->retry_count < f->max_retries;
    if (job && job->status == JobStatus::Dead && !retried)
      landed = outcome::Dead{f->timed_out, f->wall_time_ns, f->job_id, f->error, job->queue, f->task_name};
    else if (job && retried && job->retry_count == n + 1)
      landed = outcome::Retrying{f->timed_out, f->retry_count, f->wall_time_ns, f->job_id, f->error, job->queue,
                                 f->task_name};
  } else if (auto* c = std::get_if<result::Cancelled>(&r)) {
    if (job && job->status == JobStatus::Cancelled)
      landed = outcome::Cancelled{c->wall_time_ns, c->job_id, c->task_name, job->queue};
  }
  if (landed) {
    KESTAL_INFO(kTarget, "the result of job {} had been written by an earlier try whose answer was lost", job_id);
    return *landed;
  }
  if (!job) {
    KESTAL_WARN(kTarget, "dropping the result of job {} from attempt {}: the job is no longer in the store ({})",
                job_id, n, refusal.message());
    return outcome::Superseded{job_id};
  }
  log_superseded(job_id, n);
  return outcome::Superseded{job_id};
}

std::size_t Scheduler::give_up_kept() {
  const std::vector<std::string> ids = kept_.clear();
  if (!ids.empty())
    KESTAL_WARN(kTarget, "worker {} stops with {} results it could not write; their jobs are left to the reaper: {}",
                worker_id_, ids.size(), fmt::join(ids, ", "));
  return ids.size();
}

std::vector<Result<JobOutcome>> Scheduler::handle_results(std::vector<JobResult> results) {
  kept_.answering(results);
  auto out = handle_batch(results);
  kept_.answered(results);
  for (std::size_t i = 0; i < out.size(); ++i)
    if (!out[i]) out[i] = std::unexpected(naming_job(results[i], out[i].error()));
  return out;
}

std::vector<Result<JobOutcome>> Scheduler::handle_batch(const std::vector<JobResult>& results) {
  std::vector<std::optional<Result<JobOutcome>>> slots(results.size());
  struct Pending {
    std::size_t index;
    std::optional<Attempt> attempt;
  };
  std::vector<Pending> pending;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const JobResult& r = results[i];
    if (auto* s = std::get_if<result::Success>(&r)) {
      // The batch completion fences each success inside its own transaction
      // and reports the stale ones, so no separate read is spent on it here.
      pending.push_back(Pending{i, attempt_for(s->job_id, s->attempt)});
      continue;
    }
    if (std::holds_alternative<result::Slept>(r)) {
      // Already written when the attempt slept: nothing to keep.
      slots[i] = handle_result(r);
      continue;
    }
    const Fenced fenced = fence(job_id_of(r), attempt_of(r));
    if (!fenced.handle) {
      slots[i] = outcome::Superseded{job_id_of(r)};
      continue;
    }
    slots[i] = keep_on_transient(
        r, fenced.attempt, superseded_on_claim_lost(job_id_of(r), fenced.attempt, handle_fenced(r, fenced.attempt)));
  }
  if (!pending.empty()) {
    std::vector<CompletedJob> batch;
    batch.reserve(pending.size());
    for (const auto& p : pending) {
      auto& s = std::get<result::Success>(results[p.index]);
      batch.push_back(CompletedJob{s.job_id, s.task_name, s.result, s.wall_time_ns, p.attempt});
    }
    auto skipped = storage_->complete_jobs(batch, namespace_);
    if (skipped) {
      // Skipped items were not Running under their attempt any more: nothing
      // was written for them.
      const std::unordered_set<std::string> stale(skipped->begin(), skipped->end());
      // A success changes nothing for a task without a stored breaker, and
      // each breaker update is a write transaction: look once per task.
      std::unordered_map<std::string, bool> has_breaker;
      auto breaker_of = [&](const std::string& task) {
        auto [it, fresh] = has_breaker.try_emplace(task, true);
        if (fresh) {
          auto stored = storage_->get_circuit_breaker(task);
          it->second = !stored || stored->has_value();
        }
        return it->second;
      };
      for (const auto& p : pending) {
        const auto& s = std::get<result::Success>(results[p.index]);
        if (stale.contains(s.job_id)) {
          log_superseded(s.job_id, p.attempt ? p.attempt->number : s.attempt.value_or(0));
          slots[p.index] = outcome::Superseded{s.job_id};
          continue;
        }
        if (breaker_of(s.task_name)) {
          if (auto b = CircuitBreaker::record_success(*storage_, s.task_name, now()); !b) {
            KESTAL_ERROR(kTarget, "circuit breaker error for {}: {}", escaped(s.task_name), b.error().message());
          }
        }
        slots[p.index] = outcome::Completed{s.wall_time_ns, s.job_id, s.task_name};
      }
    } else if (skipped.error().transient()) {
      // The store is away or busy: writing each alone would only wait for it
      // once per job. All of them are kept for a later write.
      for (const auto& p : pending)
        slots[p.index] = keep_on_transient(results[p.index], p.attempt, std::unexpected(skipped.error()));
    } else {
      KESTAL_WARN(kTarget, "batch complete failed; finalizing successes per job: {}", skipped.error().message());
      for (const auto& p : pending) {
        const auto& s = std::get<result::Success>(results[p.index]);
        slots[p.index] = keep_on_transient(
            results[p.index], p.attempt, superseded_on_claim_lost(s.job_id, p.attempt, finalize_success(s, p.attempt)));
      }
    }
  }
  std::vector<Result<JobOutcome>> out;
  out.reserve(slots.size());
  for (auto& slot : slots) {
    if (slot) out.push_back(std::move(*slot));
    else out.push_back(std::unexpected(CoreError::scheduler("every result yields an outcome")));
  }
  return out;
}

}  // namespace kestal::scheduler
