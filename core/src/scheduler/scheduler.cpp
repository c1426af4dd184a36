// Construction, configuration, in-flight bookkeeping and the loop.
#include "kestal/scheduler/scheduler.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "kestal/common/clock.hpp"
#include "kestal/common/log.hpp"
#include "kestal/common/random.hpp"
#include "kestal/common/uuid.hpp"
#include "kestal/rules/breaker.hpp"
#include "kestal/scheduler/claim_lanes.hpp"

namespace kestal::scheduler {

namespace {
constexpr const char* kTarget = "kestal_core::scheduler";
// The claims of lost answers one search gives back: a page beside the jobs
// the worker holds, and at most so many pages before the next search.
constexpr std::size_t kLostPage = 500;
constexpr int kLostPages = 8;
}  // namespace

std::optional<std::int64_t> DispatchCounts::queue(const std::string& q) const {
  auto it = queues_.find(q);
  if (it == queues_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::int64_t> DispatchCounts::task(const std::string& t) const {
  auto it = tasks_.find(t);
  if (it == tasks_.end()) return std::nullopt;
  return it->second;
}

bool held_elsewhere(const CoreError& e) {
  return e.kind() == CoreError::Kind::ClaimLost || e.kind() == CoreError::Kind::JobNotFound;
}

void DispatchCounts::forget(const Job& job) {
  if (auto it = tasks_.find(job.task_name); it != tasks_.end()) --it->second;
  if (auto it = queues_.find(job.queue); it != queues_.end()) --it->second;
}

Scheduler::Scheduler(std::shared_ptr<Storage> storage, std::vector<std::string> queues, SchedulerConfig config,
                     std::optional<std::string> ns)
    : storage_(std::move(storage)),
      queues_(std::move(queues)),
      config_(std::move(config)),
      namespace_(std::move(ns)),
      worker_id_("scheduler-" + new_uuid()),
      wall_clock_([] { return now_ms(); }),
      mono_clock_([] { return std::chrono::steady_clock::now(); }),
      leases_(std::make_shared<LeaseRegistry>()),
      run_start_ms_(now_ms()) {
  if (config_.batch_size == 0) config_.batch_size = 1;
}

void Scheduler::set_clock(WallClock wall, MonoClock mono) {
  if (wall) wall_clock_ = std::move(wall);
  if (mono) mono_clock_ = std::move(mono);
}

void Scheduler::register_task(const std::string& task_name, TaskPolicy policy) {
  if (policy.circuit_breaker) {
    auto registered = CircuitBreaker::register_task(*storage_, task_name, *policy.circuit_breaker);
    if (!registered) {
      KESTAL_ERROR(kTarget, "failed to register circuit breaker for {}: {}", escaped(task_name),
                   registered.error().message());
    }
  }
  task_policies_.insert_or_assign(task_name, std::move(policy));
}

const TaskPolicy* Scheduler::policy_of(const std::string& task_name) const {
  auto it = task_policies_.find(task_name);
  return it == task_policies_.end() ? nullptr : &it->second;
}

bool Scheduler::is_idle() const {
  if (!config_.max_in_flight) return false;
  return registry_.in_flight() == 0 && kept_.size() == 0;
}

void Scheduler::register_in_flight(const std::string& job_id, const std::string& task_name, std::int32_t attempt,
                                   std::uint64_t epoch) {
  registry_.add(job_id, InFlightEntry{epoch, task_name, worker_id_, attempt});
  leases_->insert(job_id, lease_text(epoch));
}

std::optional<InFlightEntry> Scheduler::taken(const std::string& job_id, InFlightRegistry::Taken taken) {
  if (taken.entry && taken.entry->epoch) leases_->remove_if_current(job_id, lease_text(*taken.entry->epoch));
  if (taken.entry && taken.was_full) signals_.raise_wake();
  return std::move(taken.entry);
}

std::optional<InFlightEntry> Scheduler::take_in_flight(const std::string& job_id) {
  return taken(job_id, registry_.take(job_id, config_.max_in_flight));
}

void Scheduler::unregister_in_flight(const std::string& job_id) {
  registry_.remove(job_id);
  leases_->remove(job_id);
}

Scheduler::HandedBack Scheduler::hand_back_unstarted() {
  HandedBack out;
  for (const auto& [job_id, entry] : registry_.held()) {
    if (entry.started) continue;
    // Taken only while still unstarted: a runner that begins it first keeps it.
    auto held = taken(job_id, registry_.take_unstarted(job_id, config_.max_in_flight));
    if (!held) continue;
    const Attempt attempt{held->owner, held->attempt,
                          held->epoch ? std::optional<std::int64_t>(static_cast<std::int64_t>(*held->epoch))
                                      : std::nullopt};
    auto back = storage_->hand_back_job(job_id, now(), namespace_, attempt);
    if (back) {
      ++out.handed_back;
    } else if (held_elsewhere(back.error())) {
      ++out.kept_elsewhere;
    } else {
      out.refused.emplace_back(job_id, back.error().message());
    }
  }
  auto lost = give_back_lost_claims();
  out.handed_back += lost.handed_back;
  out.kept_elsewhere += lost.kept_elsewhere;
  for (auto& refused : lost.refused) out.refused.push_back(std::move(refused));
  if (lost.unasked) warn_lost_claims_left(fmt::format("the store could not be asked ({})", *lost.unasked));
  return out;
}

bool Scheduler::claims_unsettled() const {
  return unsure_claims_.load(std::memory_order_acquire) != settled_claims_.load(std::memory_order_acquire);
}

void Scheduler::warn_lost_claims_left(std::string_view why) const {
  if (!claims_unsettled()) return;
  // Said once: an end that stopped waiting for the store says it, and the
  // search it left behind may fail later and say it again.
  if (lost_claims_told_.exchange(true, std::memory_order_acq_rel)) return;
  KESTAL_WARN(kTarget,
              "[kestal] {}; worker {} could not look for the jobs that a claim whose answer it lost may have taken: "
              "any such job stays Running under its claim, for the reaper",
              why, escaped(worker_id_));
}

Scheduler::LostClaims Scheduler::give_back_lost_claims() {
  LostClaims out;
  const std::uint64_t unsure = unsure_claims_.load(std::memory_order_acquire);
  if (unsure == settled_claims_.load(std::memory_order_acquire)) return out;
  bool read_all = false;
  for (int page = 0; page < kLostPages && !read_all; ++page) {
    // The jobs this worker holds come too; the page has room for them.
    const std::size_t limit = registry_.in_flight() + kept_.size() + kLostPage;
    auto owned = storage_->list_claims_of(worker_id_, run_start_ms_, namespace_, limit);
    if (!owned) {
      out.unasked = owned.error().message();
      return out;
    }
    read_all = owned->size() < limit;
    for (const auto& claim : *owned) {
      // In this order: a job leaves the in-flight set once its result is
      // being written, and is held there until the write is settled.
      if (registry_.holds(claim.job_id) || kept_.holds(claim.job_id)) continue;
      auto back =
          storage_->hand_back_job(claim.job_id, now(), namespace_, Attempt{worker_id_, claim.attempt, claim.epoch});
      if (back) {
        ++out.handed_back;
        KESTAL_WARN(kTarget,
                    "[kestal] job {} was claimed for worker {} by a claim whose answer was lost; it is given back to "
                    "Pending, no attempt spent",
                    claim.job_id, escaped(worker_id_));
      } else if (held_elsewhere(back.error())) {
        ++out.kept_elsewhere;
      } else {
        out.refused.emplace_back(claim.job_id, back.error().message());
      }
    }
    // Looked for again at the next call.
    if (!out.refused.empty()) return out;
  }
  if (!read_all) return out;
  // Settled as far as the count this search began with: a claim that failed
  // meanwhile is looked for at the next call.
  std::uint64_t settled = settled_claims_.load(std::memory_order_acquire);
  while (settled < unsure && !settled_claims_.compare_exchange_weak(settled, unsure, std::memory_order_acq_rel)) {
  }
  return out;
}

Scheduler::Settled Scheduler::settle_held() {
  Settled out;
  auto back = hand_back_unstarted();
  out.handed_back = back.handed_back;
  out.kept_elsewhere = back.kept_elsewhere;
  out.failed_writes = back.refused.size();
  for (const auto& [job_id, why] : back.refused)
    KESTAL_WARN(kTarget, "[kestal] could not give back unstarted job {} at the stop of worker {}; it is left to the "
                "reaper: {}",
                job_id, escaped(worker_id_), why);
  for (const auto& [job_id, entry] : registry_.held()) {
    if (!entry.started) continue;  // begun by nobody: given back above, or taken meanwhile
    // The job's own policy decides between a retry and the dead letters.
    auto job = storage_->get_job(job_id, namespace_);
    if (job && !*job) {
      unregister_in_flight(job_id);
      ++out.kept_elsewhere;
      continue;
    }
    auto failed = job ? handle_result(result::Failure{job_id, entry.task_name,
                                                      fmt::format("worker {} stopped during the attempt", worker_id_),
                                                      entry.attempt, (*job)->max_retries, 0, true, false})
                      : Result<JobOutcome>(std::unexpected(job.error()));
    if (failed) {
      out.cut_short.push_back(std::move(failed));
    } else {
      ++out.failed_writes;
      // Said whatever the cause, an outage included: it is what the stop gave up.
      KESTAL_WARN(kTarget,
                  "[kestal] job {} was cut short by the stop of worker {}, which could not fail it; it is left to "
                  "the reaper: {}",
                  job_id, escaped(worker_id_), failed.error().message());
    }
  }
  return out;
}

void Scheduler::run(WorkerChannel& channel) {
  const std::chrono::nanoseconds base = loop_base_interval(config_.poll_interval);
  std::chrono::nanoseconds interval = base;
  PassCounters counters;
  const std::function<std::uint64_t()> draw = [] { return random_u64(); };
  // Claims beside the loop's own while they find jobs; the lanes end with the loop.
  ClaimLanes lanes(claim_lanes());
  for (;;) {
    if (signals_.wait(interval, draw) == Woken::Stop) return;
    const bool found = poll_once(channel);
    if (found) {
      // Beside the lanes, the loop's own passes leave the claims whose
      // answers were lost to the next round's first pass: a lane's job
      // claimed and not yet handed over would look like one of theirs.
      lanes.run([&] { return poll_lane(channel); },
                [&] { return lanes.lanes() ? poll_lane(channel) : poll_once(channel); });
    }
    // A worker that stops has no use for a maintenance pass; its store may be
    // the reason it stops.
    if (signals_.stop_pending()) return;
    const bool busy = maintenance_tick(counters);
    interval = next_loop_interval(interval, base, found || busy);
  }
}

}  // namespace kestal::scheduler
