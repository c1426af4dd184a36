// Admission control between a claim and the hand-over: CoDel shedding per
// queue, the queue and task token buckets and the task's circuit breaker.
#include <fmt/format.h>

#include "kestal/common/log.hpp"
#include "kestal/rules/breaker.hpp"
#include "kestal/scheduler/scheduler.hpp"

namespace kestal::scheduler {

namespace {
constexpr const char* kPoller = "kestal_core::scheduler::poller";
constexpr const char* kCodelMetadata = R"({"codel":true})";
constexpr std::int64_t kBreakerOpenDelayMs = 5000;
}  // namespace

CodelState Scheduler::codel_state_of(const std::string& queue) const {
  std::lock_guard lock(codel_mutex_);
  auto it = codel_state_.find(queue);
  return it == codel_state_.end() ? CodelState{} : it->second;
}

Result<std::vector<Job>> Scheduler::codel_admit(std::vector<Job>& jobs, std::int64_t now) {
  std::vector<Job> admitted;
  if (codel_configs_.empty()) {
    admitted.swap(jobs);
    return admitted;
  }
  admitted.reserve(jobs.size());
  // Held across the dead-letter moves of the list; only the loop takes it.
  std::lock_guard lock(codel_mutex_);
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    Job& job = jobs[i];
    auto cfg = codel_configs_.find(job.queue);
    if (cfg == codel_configs_.end()) {
      admitted.push_back(std::move(job));
      continue;
    }
    const std::int64_t sojourn = codel_sojourn(now, job.scheduled_at);
    CodelState& state = codel_state_[job.queue];
    if (!codel_should_shed(state, cfg->second, sojourn, now)) {
      admitted.push_back(std::move(job));
      continue;
    }
    const std::string message = fmt::format("{} sojourn {}ms exceeded target {}ms under sustained overload",
                                            "codel:", sojourn, cfg->second.target_ms);
    auto moved =
        storage_->move_to_dead_letter(job, message, std::optional<std::string>(kCodelMetadata), true, std::nullopt);
    if (!moved) {
      // Hand every job that was not shed back to the caller, which puts them
      // back to Pending: the admitted ones, this one and those not examined.
      std::vector<Job> rest = std::move(admitted);
      for (std::size_t k = i; k < jobs.size(); ++k) rest.push_back(std::move(jobs[k]));
      jobs = std::move(rest);
      return std::unexpected(std::move(moved).error());
    }
    KESTAL_WARN(kPoller, "codel shed {} on queue '{}' (sojourn {}ms)", job.id, escaped(job.queue), sojourn);
  }
  jobs.clear();
  return admitted;
}

Result<AdmissionDecision> Scheduler::check_rate_limit(const Job& job) {
  const TaskPolicy* policy = policy_of(job.task_name);
  const bool drop = policy && policy->on_excess_drop;
  if (auto q = queue_configs_.find(job.queue); q != queue_configs_.end() && q->second.rate_limit) {
    const RateSpec& r = *q->second.rate_limit;
    KESTAL_TRY_ASSIGN(const bool took, storage_->acquire_rate_token("queue:" + job.queue, r.capacity, r.refill_per_sec));
    if (!took) return on_excess_decision(drop, fmt::format("queue '{}'", job.queue));
  }
  if (policy) {
    if (policy->circuit_breaker) {
      KESTAL_TRY_ASSIGN(const bool allowed, CircuitBreaker::allow(*storage_, job.task_name, now()));
      if (!allowed) return AdmissionDecision::delay(kBreakerOpenDelayMs);
    }
    if (policy->rate_limit) {
      const RateSpec& r = *policy->rate_limit;
      KESTAL_TRY_ASSIGN(const bool took, storage_->acquire_rate_token(job.task_name, r.capacity, r.refill_per_sec));
      if (!took) return on_excess_decision(drop, fmt::format("task '{}'", job.task_name));
    }
  }
  return AdmissionDecision::allow();
}

}  // namespace kestal::scheduler
