// The maintenance tick: reaping, periodic tasks, retention and dead-letter
// auto-retry, each every so many passes. Every duty is best effort: a failure
// is logged and the tick goes on.
#include <fmt/format.h>

#include <algorithm>
#include <climits>

#include "kestal/common/log.hpp"
#include "kestal/common/saturating.hpp"
#include "kestal/rules/cron.hpp"
#include "kestal/storage/reaper.hpp"
#include "kestal/scheduler/retention_store.hpp"
#include "kestal/scheduler/scheduler.hpp"

namespace kestal::scheduler {

namespace {

constexpr const char* kTarget = "kestal_core::scheduler";
constexpr const char* kMaint = "kestal_core::scheduler::maintenance";
constexpr std::int64_t kClaimMaxAgeMs = 3600000;
constexpr std::int64_t kLivenessMs = 30000;
constexpr std::int64_t kRetentionLeaseMs = 300000;
constexpr std::int64_t kTopicPurgeBatch = 10000;
constexpr std::int64_t kAutoRetryScan = 50;
// A Running job is reaped as timed out this long after its stored deadline,
// so that a worker finishing it right at the deadline (or timing it out
// itself, within a second of it) gets there first.
constexpr std::int64_t kTimeoutMarginMs = 3000;
// The time a pass gives the cascades that calls cut short left part way: a
// few dozen steps, after which the loop claims again.
constexpr std::chrono::milliseconds kCutCascadeSlice{100};

// After the increment, a group with period p runs on every p-th tick; 0 never.
bool due(std::uint32_t counter, std::uint32_t period) { return period != 0 && counter % period == 0; }

std::uint64_t count_or_zero(const char* name, Result<std::uint64_t> r) {
  if (r) return *r;
  KESTAL_LOG_FAILURE(LogLevel::Warn, kMaint, r.error(), "{} failed: {}", name, r.error().message());
  return 0;
}

}  // namespace

bool Scheduler::maintenance_tick(PassCounters& c) {
  // Unsigned counters wrap.
  ++c.reap;
  ++c.periodic;
  ++c.cleanup;
  ++c.dlq;
  const bool reap = due(c.reap, config_.reap_interval);
  if (reap) reap_group();
  bool busy = false;
  // The cascades that calls cut short left part way are looked for at each
  // reap, and then stepped at every pass while some are left, a slice of
  // time each: they end at the speed of their steps, however far apart the
  // reaps are, and the worker claims between the slices. A busy pass keeps
  // the loop at its shortest wait meanwhile.
  if ((reap || cut_cascades_left_) && !signals_.stop_pending()) busy = cut_cascades_slice();
  if (due(c.periodic, config_.periodic_interval)) busy = periodic_group() || busy;
  if (due(c.cleanup, config_.cleanup_interval)) retention_group();
  if (config_.dlq_auto_retry_delay_ms && due(c.dlq, config_.dlq_auto_retry_interval)) dlq_auto_retry_group();
  return busy;
}

Result<std::optional<std::uint64_t>> Scheduler::take_over_timed_out(const Job& job) {
  // A claim this scheduler holds is renewed under a new epoch, so the late
  // answer of the timed-out attempt no longer matches it.
  KESTAL_TRY_ASSIGN(const auto own, storage_->reclaim_execution(job.id, worker_id_, worker_id_));
  if (own) return static_cast<std::uint64_t>(*own);
  // A job without any claim is taken by whoever claims it first; one held by
  // another worker is that worker's to reap, or the orphan duty's once the
  // worker is dead.
  KESTAL_TRY_ASSIGN(const auto fresh, storage_->claim_execution(job.id, worker_id_));
  if (fresh) return static_cast<std::uint64_t>(*fresh);
  return std::nullopt;
}

void Scheduler::reap_group() {
  const std::int64_t now = this->now();
  // A step that fails while the worker stops ends the pass: the store is
  // likely why it failed, and the next worker's pass does the rest.
  if (auto r = storage_->expire_pending_jobs(now); !r) {
    KESTAL_LOG_FAILURE(LogLevel::Warn, kMaint, r.error(), "expire_pending_jobs error: {}", r.error().message());
    if (signals_.stop_pending()) return;
  }
  if (auto r = storage_->reap_expired_locks(now); !r) {
    KESTAL_LOG_FAILURE(LogLevel::Warn, kMaint, r.error(), "reap_expired_locks error: {}", r.error().message());
    if (signals_.stop_pending()) return;
  }
  if (auto r = storage_->purge_execution_claims(sat_sub(now, kClaimMaxAgeMs)); !r) {
    KESTAL_LOG_FAILURE(LogLevel::Warn, kMaint, r.error(), "purge_execution_claims error: {}", r.error().message());
    if (signals_.stop_pending()) return;
  }
  auto timed_out = storage_->list_timed_out_jobs(sat_sub(now, kTimeoutMarginMs), namespace_);
  if (!timed_out) {
    KESTAL_LOG_FAILURE(LogLevel::Error, kTarget, timed_out.error(), "reap error: {}", timed_out.error().message());
    return;
  }
  for (const Job& job : *timed_out) {
    // Held here and not yet begun: its clock starts when a runner takes it,
    // whatever the stored start says.
    if (auto held = registry_.find(job.id); held && !held->started && registry_.holds(job.id)) continue;
    // Its attempt is answered and the answer is being written, or waits to
    // be: reaping it would run the job again only because the store was slow
    // or away.
    if (kept_.holds(job.id)) continue;
    auto taken = take_over_timed_out(job);
    if (!taken) {
      KESTAL_ERROR(kTarget, "reap error: {}", taken.error().message());
      return;
    }
    if (!*taken) continue;
    register_in_flight(job.id, job.task_name, job.retry_count, **taken);
    if (auto handled =
            handle_result(timed_out_failure(job.id, job.task_name, job.timeout_ms, job.retry_count, job.max_retries, 0));
        !handled) {
      KESTAL_ERROR(kTarget, "reap error: {}", handled.error().message());
      return;
    }
  }
  recover_orphans(now);
}

bool Scheduler::cut_cascades_slice() {
  auto r = storage_->finish_cut_cascades(this->now(), kCutCascadeSlice);
  if (!r) {
    // Looked for again at the next reap.
    cut_cascades_left_ = false;
    KESTAL_LOG_FAILURE(LogLevel::Warn, kMaint, r.error(), "finish_cut_cascades error: {}", r.error().message());
    return false;
  }
  cut_cascades_left_ = r->left;
  return r->left || r->cancelled > 0;
}

void Scheduler::recover_orphans(std::int64_t now) {
  auto live = storage_->list_live_workers(sat_sub(now, kLivenessMs));
  if (!live) {
    KESTAL_LOG_FAILURE(LogLevel::Warn, kMaint, live.error(), "recover_orphaned_jobs error: {}", live.error().message());
    return;
  }
  live->push_back(worker_id_);
  auto orphans = storage_->list_orphaned_claims(*live, namespace_);
  if (!orphans) {
    KESTAL_LOG_FAILURE(LogLevel::Warn, kMaint, orphans.error(), "recover_orphaned_jobs error: {}", orphans.error().message());
    return;
  }
  for (const auto& [job, owner] : *orphans) {
    auto epoch = storage_->reclaim_execution(job.id, owner, worker_id_);
    if (!epoch) {
      KESTAL_WARN(kMaint, "reclaim_execution failed for {}: {}", job.id, epoch.error().message());
      continue;
    }
    if (!*epoch) continue;
    register_in_flight(job.id, job.task_name, job.retry_count, static_cast<std::uint64_t>(**epoch));
    const result::Failure failure{job.id,          job.task_name, fmt::format("worker {} died; recovering in-flight job", owner),
                                  job.retry_count, job.max_retries, 0, true, false};
    if (auto handled = handle_result(failure); !handled) {
      KESTAL_WARN(kMaint, "recover_orphaned_jobs: handle_result failed for {}: {}", job.id,
                  handled.error().message());
    }
  }
}

bool Scheduler::periodic_group() {
  const std::int64_t now = this->now();
  auto due = storage_->due_periodic_tasks(now);
  if (!due) {
    log_periodic_check_error(due.error());
    return false;
  }
  for (const auto& unreadable : due->unreadable) log_periodic_check_error(unreadable);
  for (const auto& entry : due->entries) {
    auto next = entry.timezone ? next_cron_run_in_tz(entry.cron_expr, now, *entry.timezone)
                               : next_cron_run(entry.cron_expr, now);
    if (!next) {
      // Without a next run the schedule cannot move on; enqueueing anyway
      // would add a job on every periodic group while the entry stays due.
      KESTAL_ERROR(kMaint, "failed to compute next run for '{}': {}", escaped(entry.name),
                   next.error().message());
      continue;
    }
    // One run per due time, whatever the number of schedulers that read the
    // entry: only the scheduler whose compare-and-set moves the schedule
    // enqueues, under a key of the due time.
    auto claimed = storage_->claim_periodic_run(entry.name, entry.next_run, now, *next);
    if (!claimed) {
      KESTAL_ERROR(kMaint, "failed to update schedule for '{}': {}", escaped(entry.name),
                   claimed.error().message());
      continue;
    }
    if (!*claimed) continue;
    NewJob job;
    job.queue = entry.queue;
    job.task_name = entry.task_name;
    job.payload = entry.args.value_or(Bytes{});
    job.priority = 0;
    job.max_retries = 3;
    job.timeout_ms = 300000;
    job.scheduled_at = now;
    job.unique_key = fmt::format("periodic:{}:{}", entry.name, entry.next_run);
    job.namespace_ = namespace_;
    if (auto enq = storage_->enqueue_unique(job); !enq) {
      KESTAL_ERROR(kMaint, "failed to enqueue periodic task '{}': {}", escaped(entry.name),
                   enq.error().message());
      // Leave the run due, as it was, for the next periodic group.
      if (auto back = storage_->claim_periodic_run(entry.name, *next, entry.last_run.value_or(now), entry.next_run);
          !back) {
        KESTAL_ERROR(kMaint, "failed to update schedule for '{}': {}", escaped(entry.name),
                     back.error().message());
      }
    }
  }
  return true;
}

void Scheduler::log_periodic_check_error(const CoreError& e) {
  if (const auto* key = e.wrong_type_key(); key && !key_notices_.due(*key, mono_clock_())) return;
  KESTAL_LOG_FAILURE(LogLevel::Error, kTarget, e, "periodic check error: {}", e.message());
}

void Scheduler::retention_group() {
  const std::int64_t now = this->now();
  auto held = acquire_or_extend_lock(*storage_, "kestal:retention", worker_id_, kRetentionLeaseMs);
  if (!held) {
    KESTAL_LOG_FAILURE(LogLevel::Warn, kMaint, held.error(), "retention election failed: {}", held.error().message());
    return;
  }
  if (!*held) return;
  const RetentionConfig windows = effective_windows(config_.retention, config_.result_ttl_ms);
  const bool defaulted = retention_defaulted(config_.retention, config_.result_ttl_ms);
  const std::string label = namespace_label(namespace_);
  if (defaulted && !banner_once_) {
    banner_once_ = true;
    log_default_banner(label, windows, now);
  }
  const EffectiveRetention doc{windows.any(), defaulted, label, now, windows};
  if (auto published = publish_effective(*storage_, namespace_, doc); !published) {
    KESTAL_LOG_FAILURE(LogLevel::Warn, kMaint, published.error(), "publishing the retention windows failed: {}", published.error().message());
  }
  auto cutoff = [&](const std::optional<std::int64_t>& w) -> std::optional<std::int64_t> {
    if (!w) return std::nullopt;
    return sat_sub(now, *w);
  };
  // Archived jobs and dead letters past their own lifetime go whether or not
  // the table has a window.
  const std::uint64_t completed =
      count_or_zero("purge_completed_with_ttl", purge_archived_retention(*storage_, cutoff(windows.archived_jobs), now));
  const std::uint64_t dead =
      count_or_zero("purge_dead_with_ttl", purge_dead_retention(*storage_, cutoff(windows.dead_letter), now));
  const std::uint64_t errors =
      windows.job_errors ? count_or_zero("purge_job_errors", purge_job_errors(*storage_, *cutoff(windows.job_errors)))
                         : 0;
  const std::uint64_t metrics =
      windows.task_metrics ? count_or_zero("purge_metrics", purge_metrics(*storage_, *cutoff(windows.task_metrics)))
                           : 0;
  const std::uint64_t logs =
      windows.task_logs ? count_or_zero("purge_task_logs", purge_task_logs(*storage_, *cutoff(windows.task_logs)))
                        : 0;
  const std::uint64_t topic =
      count_or_zero("purge_topic_messages", storage_->purge_topic_messages(now, kTopicPurgeBatch));
  if (sat_add_u(sat_add_u(sat_add_u(completed, dead), sat_add_u(errors, metrics)), sat_add_u(logs, topic)) > 0) {
    KESTAL_INFO(kMaint, "auto-cleanup: purged {} completed, {} dead, {} errors, {} metrics, {} logs, {} topic messages",
                completed, dead, errors, metrics, logs, topic);
  }
}

void Scheduler::dlq_auto_retry_group() {
  const std::int64_t now = this->now();
  const std::int64_t cutoff = sat_sub(now, *config_.dlq_auto_retry_delay_ms);
  const auto active = refresh_paused_queues();
  const auto max_dlq_retries =
      static_cast<std::int32_t>(std::min<std::uint32_t>(config_.dlq_auto_retry_max, INT32_MAX));
  auto entries =
      storage_->dead_letters_for_auto_retry(cutoff, max_dlq_retries, namespace_, active, kAutoRetryScan);
  if (!entries) {
    KESTAL_LOG_FAILURE(LogLevel::Error, kTarget, entries.error(), "dlq auto-retry error: {}", entries.error().message());
    return;
  }
  std::uint64_t retried = 0;
  for (const auto& entry : *entries) {
    const std::string_view error = entry.error ? std::string_view(*entry.error) : std::string_view();
    // Entries shed by admission control are left alone.
    if (error.starts_with("codel:") || error.starts_with("rate_limit:")) continue;
    auto new_id = storage_->retry_dead(entry.id, namespace_);
    if (!new_id) {
      KESTAL_WARN(kMaint, "dlq auto-retry failed for {}: {}", entry.id, new_id.error().message());
      continue;
    }
    KESTAL_INFO(kMaint, "dlq auto-retry: {} -> {} (attempt {}/{})", entry.id, *new_id,
                static_cast<std::int64_t>(entry.dlq_retry_count) + 1, config_.dlq_auto_retry_max);
    ++retried;
  }
  if (retried > 0) KESTAL_INFO(kMaint, "dlq auto-retry: retried {} entries", retried);
}

}  // namespace kestal::scheduler
