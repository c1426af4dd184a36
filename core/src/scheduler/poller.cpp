// Poll passes: claim due jobs, admit them, take their execution claims, check
// the concurrency limits and hand them to the executor pool. Every job a pass
// claims ends handed over, shed, or back to Pending without having spent an
// attempt; only a put-back that itself fails leaves a job Running, under
// this worker's claim, until give_back_lost_claims finds it.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include "kestal/common/log.hpp"
#include "kestal/common/random.hpp"
#include "kestal/common/saturating.hpp"
#include "kestal/rules/rate_limit.hpp"
#include "kestal/scheduler/scheduler.hpp"

namespace kestal::scheduler {

namespace {

constexpr const char* kTarget = "kestal_core::scheduler";
constexpr const char* kPoller = "kestal_core::scheduler::poller";
constexpr const char* kShedMetadata = R"({"shed":"rate_limit"})";

// base + (random mod (span + 1)), saturating.
std::int64_t jitter(std::int64_t now, std::int64_t base, std::uint64_t span) {
  const auto extra = static_cast<std::int64_t>(random_u64() % (span + 1));
  return sat_add(sat_add(now, base), extra);
}

std::int64_t claim_error_run_at(std::int64_t now) { return jitter(now, 250, 125); }
std::int64_t over_limit_run_at(std::int64_t now) { return jitter(now, 500, 250); }
std::int64_t channel_run_at(std::int64_t now) { return jitter(now, 100, 50); }
// d + (random mod (d / 2 + 1)).
std::int64_t decision_run_at(std::int64_t now, std::int64_t d) {
  const std::int64_t half = d > 0 ? d / 2 : 0;
  return jitter(now, d, static_cast<std::uint64_t>(half));
}

}  // namespace

AdmissionDecision on_excess_decision(bool drop, std::string_view subject) {
  auto verdict = rate_limit_refusal(drop, subject);
  if (verdict.shed) return AdmissionDecision::shed(std::move(verdict.reason));
  return AdmissionDecision::delay(verdict.delay_ms);
}

std::vector<std::string> Scheduler::refresh_paused_queues() {
  std::lock_guard lock(paused_mutex_);
  const auto mono = mono_clock_();
  // The first call fills the cache, so that a queue paused before the worker
  // started is never served; afterwards strictly more than a second apart.
  const bool first = !paused_refreshed_at_;
  const bool due = first || (mono > *paused_refreshed_at_ && mono - *paused_refreshed_at_ > std::chrono::seconds(1));
  if (due) {
    auto listed = storage_->list_paused_queues();
    if (listed) {
      paused_.clear();
      paused_.insert(listed->begin(), listed->end());
      paused_refreshed_at_ = mono;
    } else if (first) {
      // Unknown which queues are paused: serve none until a read succeeds.
      return {};
    } else {
      paused_.clear();
      paused_refreshed_at_ = mono;
    }
  }
  if (paused_.empty()) return queues_;
  std::vector<std::string> active;
  for (const auto& q : queues_) {
    if (!paused_.contains(q)) active.push_back(q);
  }
  return active;
}

bool Scheduler::poll_once(WorkerChannel& channel) {
  if (stopped()) return false;
  if (claims_unsettled()) {
    // Looked for again at each pass until the store has answered for them.
    const auto lost = give_back_lost_claims();
    if (lost.unasked)
      KESTAL_DEBUG(kTarget, "could not look for the jobs of a claim whose answer was lost: {}", *lost.unasked);
    for (const auto& [job_id, why] : lost.refused)
      KESTAL_DEBUG(kTarget, "could not give back job {} of a claim whose answer was lost: {}", job_id, why);
  }
  return claim_pass(channel);
}

bool Scheduler::poll_lane(WorkerChannel& channel) { return !stopped() && claim_pass(channel); }

bool Scheduler::claim_pass(WorkerChannel& channel) {
  const std::int64_t now = this->now();
  const auto active = refresh_paused_queues();
  if (active.empty()) {
    note_claim(false);
    return false;
  }
  return config_.batch_size < 2 ? poll_single(channel, now, active) : poll_batch(channel, now, active);
}

void Scheduler::note_claim(bool found) {
  if (!claims_finding_.exchange(found, std::memory_order_acq_rel) || found) return;
  if (on_dry_) on_dry_();
}

void Scheduler::claim_failed(const CoreError& e) {
  // No connection, or a call stopped before its commit: nothing was stored.
  if (e.store_unreachable() || e.kind() == CoreError::Kind::Pool || e.kind() == CoreError::Kind::Interrupted) return;
  unsure_claims_.fetch_add(1, std::memory_order_acq_rel);
}

void Scheduler::put_back_failed(const CoreError& e) {
  // The store's own answer: the job is no longer this worker's to give back.
  if (held_elsewhere(e)) return;
  unsure_claims_.fetch_add(1, std::memory_order_acq_rel);
}

Result<void> Scheduler::put_back(const Job& job, std::int64_t run_at, bool claimed,
                                 std::optional<std::int64_t> epoch) {
  Result<void> back;
  if (claimed) {
    // The claim goes with the return to Pending, in one write: a claim left
    // behind would make the next claim of the job fail, and a job left
    // Running without its claim could not be found again.
    back = storage_->hand_back_job(job.id, run_at, namespace_, Attempt{worker_id_, job.retry_count, epoch});
  } else {
    back = storage_->reschedule_job(job.id, run_at, namespace_, std::nullopt);
  }
  if (!back) put_back_failed(back.error());
  return back;
}

Result<void> Scheduler::shed_to_dead_letter(const Job& job, const std::string& message) {
  // The move archives the job, and releases its execution claim (when the
  // pass took one) in the same write.
  KESTAL_TRY(
      storage_->move_to_dead_letter(job, message, std::optional<std::string>(kShedMetadata), true, std::nullopt));
  KESTAL_WARN(kPoller, "rate-limit shed {} on queue '{}' (task '{}')", job.id, escaped(job.queue),
              escaped(job.task_name));
  return {};
}

std::size_t Scheduler::claim_room(const WorkerChannel& channel) const {
  if (!room_) return SIZE_MAX;
  // The channel first: a job the pool takes meanwhile is then counted twice
  // (a pass claims less) rather than not at all (a pass claims a job no
  // runner can start).
  const std::size_t queued = channel.size();
  const auto room = room_();
  if (!room) return SIZE_MAX;
  return *room > queued ? *room - queued : 0;
}

std::size_t Scheduler::claim_lanes() const {
  if (config_.batch_size >= 2) return 0;
  std::size_t most = storage_->claims_side_by_side();
  if (config_.max_in_flight) most = std::min(most, *config_.max_in_flight);
  return most > 1 ? most - 1 : 0;
}

bool Scheduler::poll_single(WorkerChannel& channel, std::int64_t now, const std::vector<std::string>& active) {
  // This claim needs a place of its own beside those of the claims under way
  // on other lanes.
  const std::size_t needed = claims_under_way_.fetch_add(1, std::memory_order_acq_rel) + 1;
  struct UnderWay {
    std::atomic<std::size_t>& count;
    ~UnderWay() { count.fetch_sub(1, std::memory_order_acq_rel); }
  } under_way{claims_under_way_};
  if (config_.max_in_flight && registry_.in_flight() + needed > *config_.max_in_flight) return false;
  if (channel.free_places() < needed) return false;
  if (claim_room(channel) < needed) return false;
  auto got = storage_->claim_leased(active, now, namespace_, 1, lifo_queues_, worker_id_, true);
  std::lock_guard hand_over(hand_over_mutex_);
  const bool found = take_claimed(channel, now, got);
  note_claim(found);
  return found;
}

bool Scheduler::poll_batch(WorkerChannel& channel, std::int64_t now, const std::vector<std::string>& active) {
  std::size_t limit = channel.free_places();
  if (limit == 0) return false;
  limit = std::min({limit, config_.batch_size, claim_room(channel)});
  if (limit == 0) return false;
  if (config_.max_in_flight) {
    const std::size_t in_flight = registry_.in_flight();
    if (in_flight >= *config_.max_in_flight) return false;
    limit = std::min(limit, *config_.max_in_flight - in_flight);
  }
  auto got = storage_->claim_leased(active, now, namespace_, limit, lifo_queues_, worker_id_, false);
  const bool found = take_claimed(channel, now, got);
  note_claim(found);
  return found;
}

bool Scheduler::take_claimed(WorkerChannel& channel, std::int64_t now, Result<LeasedJobs>& got) {
  if (!got) {
    claim_failed(got.error());
    KESTAL_LOG_FAILURE(LogLevel::Error, kTarget, got.error(), "scheduler error: {}", got.error().message());
    return false;
  }
  if (got->later_error) claim_failed(*got->later_error);
  if (got->jobs.empty()) return false;
  if (codel_configs_.empty()) return dispatch_claimed(channel, now, got->jobs, std::move(got->epochs));
  // The execution claims come with the claim, so CoDel judges jobs this
  // worker already holds; one whose claim another holds is left to it, as
  // dispatch_claimed leaves it.
  std::vector<Job> held;
  std::unordered_map<std::string, std::int64_t> epoch_of;
  if (got->epochs) {
    for (std::size_t i = 0; i < got->jobs.size() && i < got->epochs->size(); ++i) {
      if (!(*got->epochs)[i]) continue;
      epoch_of.emplace(got->jobs[i].id, *(*got->epochs)[i]);
      held.push_back(std::move(got->jobs[i]));
    }
  } else {
    held = std::move(got->jobs);
  }
  auto admitted = codel_admit(held, now);
  if (!admitted) {
    KESTAL_ERROR(kTarget, "scheduler error: {}", admitted.error().message());
    for (const auto& job : held) {
      auto it = epoch_of.find(job.id);
      const auto epoch = it == epoch_of.end() ? std::nullopt : std::optional<std::int64_t>(it->second);
      if (auto back = put_back(job, claim_error_run_at(now), got->epochs.has_value(), epoch); !back)
        KESTAL_WARN(kPoller, "failed to put job {} back to Pending: {}", job.id, back.error().message());
    }
    return false;
  }
  if (admitted->empty()) return false;
  if (!got->epochs) return dispatch_claimed(channel, now, *admitted, std::move(got->epochs));
  std::vector<std::optional<std::int64_t>> epochs;
  epochs.reserve(admitted->size());
  for (const auto& job : *admitted) epochs.push_back(epoch_of.at(job.id));
  return dispatch_claimed(channel, now, *admitted, std::move(epochs));
}

bool Scheduler::dispatch_claimed(WorkerChannel& channel, std::int64_t now, std::vector<Job>& jobs,
                                 Result<std::vector<std::optional<std::int64_t>>> claims) {
  DispatchCounts counts;
  bool worked = false;
  // A job whose steps failed is put back; its own failure is only logged.
  auto recover = [&](const Job& job, const CoreError& e, std::optional<std::int64_t> epoch) {
    KESTAL_WARN(kPoller, "batch dispatch failed for a claimed job: {}", e.message());
    counts.forget(job);
    if (auto back = put_back(job, claim_error_run_at(now), true, epoch); !back)
      KESTAL_WARN(kPoller, "failed to put job {} back to Pending: {}", job.id, back.error().message());
  };

  if (!claims) {
    KESTAL_WARN(kPoller, "batch claim failed; dispatching per job: {}", claims.error().message());
    for (auto& job : jobs) {
      auto done = admit_and_dispatch(job, now, counts, channel);
      if (!done) recover(job, done.error(), std::nullopt);
      else worked = worked || *done;
    }
    return worked;
  }

  for (std::size_t i = 0; i < jobs.size(); ++i) {
    Job& job = jobs[i];
    if (i >= claims->size()) {
      // No answer for this job: it holds no claim of ours.
      recover(job, CoreError::scheduler("batch claim answered fewer jobs than asked"), std::nullopt);
      continue;
    }
    const auto& claim = (*claims)[i];
    if (!claim) continue;  // another scheduler holds its claim
    const std::int64_t epoch = *claim;
    auto step = [&]() -> Result<bool> {
      KESTAL_TRY_ASSIGN(const auto decision, check_rate_limit(job));
      switch (decision.kind) {
        case AdmissionDecision::Kind::Allow:
          return dispatch(job, now, epoch, counts, channel);
        case AdmissionDecision::Kind::Delay:
          counts.forget(job);
          KESTAL_TRY(put_back(job, decision_run_at(now, decision.delay_ms), true, epoch));
          return false;
        case AdmissionDecision::Kind::Shed:
          counts.forget(job);
          KESTAL_TRY(shed_to_dead_letter(job, decision.message));
          return true;
      }
      return false;
    };
    auto done = step();
    if (!done) recover(job, done.error(), epoch);
    else worked = worked || *done;
  }
  return worked;
}

Result<bool> Scheduler::admit_and_dispatch(Job& job, std::int64_t now, DispatchCounts& counts,
                                           WorkerChannel& channel) {
  KESTAL_TRY_ASSIGN(const auto decision, check_rate_limit(job));
  switch (decision.kind) {
    case AdmissionDecision::Kind::Allow: {
      auto claim = storage_->claim_execution(job.id, worker_id_);
      if (!claim) {
        KESTAL_WARN(kPoller, "claim_execution error for job {}; rolling back to Pending: {}", job.id,
                    claim.error().message());
        counts.forget(job);
        // The claim may have been stored with its answer lost: the put-back
        // releases whatever claim of this worker's the job holds.
        KESTAL_TRY(put_back(job, claim_error_run_at(now), true));
        return false;
      }
      if (!*claim) return false;  // another claim holds the job
      return dispatch(job, now, **claim, counts, channel);
    }
    case AdmissionDecision::Kind::Delay:
      // No claim was taken yet.
      KESTAL_TRY(put_back(job, decision_run_at(now, decision.delay_ms), false));
      counts.forget(job);
      return false;
    case AdmissionDecision::Kind::Shed:
      KESTAL_TRY(shed_to_dead_letter(job, decision.message));
      counts.forget(job);
      return true;
  }
  return false;
}

Result<bool> Scheduler::over_concurrency_limit(const Job& job, DispatchCounts& counts) {
  if (auto q = queue_configs_.find(job.queue); q != queue_configs_.end() && q->second.max_concurrent) {
    auto running = counts.queue(job.queue);
    if (!running) {
      KESTAL_TRY_ASSIGN(const auto stats, storage_->stats_by_queue(job.queue, namespace_));
      running = stats.running;
      counts.set_queue(job.queue, *running);
    }
    // The storage count already includes this job.
    if (*running > *q->second.max_concurrent) return true;
  }
  if (const TaskPolicy* p = policy_of(job.task_name)) {
    if (p->max_concurrent) {
      auto running = counts.task(job.task_name);
      if (!running) {
        KESTAL_TRY_ASSIGN(const auto n, storage_->count_running_by_task(job.task_name, namespace_));
        running = static_cast<std::int64_t>(std::min<std::uint64_t>(n, INT64_MAX));
        counts.set_task(job.task_name, *running);
      }
      if (*running > *p->max_concurrent) return true;
    }
    if (p->max_in_flight_per_task && registry_.running_of(job.task_name) >= *p->max_in_flight_per_task) return true;
  }
  return false;
}

Result<bool> Scheduler::dispatch(Job& job, std::int64_t now, std::int64_t epoch, DispatchCounts& counts,
                                 WorkerChannel& channel) {
  KESTAL_TRY_ASSIGN(const bool over, over_concurrency_limit(job, counts));
  if (over) {
    counts.forget(job);
    KESTAL_TRY(put_back(job, over_limit_run_at(now), true, epoch));
    return false;
  }
  if (stopped()) {
    // Claimed as the worker stopped: nothing runs it here. Back at once,
    // without an attempt spent.
    counts.forget(job);
    KESTAL_TRY(put_back(job, now, true, epoch));
    return false;
  }
  const std::string id = job.id;
  // The in-flight set and the leases keep the epoch's bits as unsigned.
  register_in_flight(id, job.task_name, job.retry_count, static_cast<std::uint64_t>(epoch));
  const SendStatus sent = channel.try_send(job);
  if (sent == SendStatus::Sent) return true;
  if (sent == SendStatus::Closed) {
    KESTAL_WARN(kPoller, "worker channel closed; rescheduling job {} (worker pool shutting down)", id);
  } else {
    KESTAL_WARN(kPoller, "worker channel full; rescheduling job {} (worker pool is behind)", id);
  }
  unregister_in_flight(id);
  counts.forget(job);
  KESTAL_TRY(put_back(job, channel_run_at(now), true, epoch));
  return false;
}

}  // namespace kestal::scheduler
