// The scheduler of one worker run. Three parties share it: the loop on the
// worker's background thread (run: poll passes and maintenance), the result
// loop (handle_results) and the run itself (configuration before the loop
// starts, is_idle while draining). It reaches storage only through Storage.
//
// Configuration (set_worker_id, set_queue_config, set_codel_config,
// add_lifo_queue, register_task, set_clock) happens before the loop starts and
// is read without locks afterwards.
//
// Locks: the in-flight registry, the CoDel state and the paused-queue cache
// each have their own mutex; none is held together with another, across a
// wait, or while the lease registry is touched. Outside them all, the
// hand-over lock makes the admissions and hand-overs of claims made side by
// side (ClaimLanes) one at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kestal/common/bounded_channel.hpp"
#include "kestal/model/job.hpp"
#include "kestal/scheduler/codel.hpp"
#include "kestal/scheduler/config.hpp"
#include "kestal/scheduler/in_flight.hpp"
#include "kestal/scheduler/job_result.hpp"
#include "kestal/scheduler/kept_results.hpp"
#include "kestal/scheduler/key_notices.hpp"
#include "kestal/scheduler/lease_registry.hpp"
#include "kestal/scheduler/loop_signals.hpp"
#include "kestal/storage/attempt.hpp"
#include "kestal/storage/storage.hpp"

namespace kestal::scheduler {

// Scheduler to executor pool: whole jobs; the lease travels through the
// lease registry.
using WorkerChannel = BoundedChannel<Job>;

struct AdmissionDecision {
  enum class Kind : unsigned char { Allow, Delay, Shed };
  Kind kind = Kind::Allow;
  std::int64_t delay_ms = 0;  // Delay
  std::string message;        // Shed

  static AdmissionDecision allow() { return {}; }
  static AdmissionDecision delay(std::int64_t ms) { return {Kind::Delay, ms, {}}; }
  static AdmissionDecision shed(std::string m) { return {Kind::Shed, 0, std::move(m)}; }
  bool operator==(const AdmissionDecision&) const = default;
};

// Shed with the rate-limit message when `drop`, else Delay 1000.
AdmissionDecision on_excess_decision(bool drop, std::string_view subject);

// The store's own refusal of a write fenced on a claim of this worker's (a
// hand-back, a put-back): the claim was lost or the job is gone, so another
// attempt holds the job, or nobody needs to. Nothing is left to give back.
bool held_elsewhere(const CoreError& e);

// The loop's four maintenance pass counters; each tick advances all four.
struct PassCounters {
  std::uint32_t reap = 0;
  std::uint32_t periodic = 0;
  std::uint32_t cleanup = 0;
  std::uint32_t dlq = 0;
};

// Running counts read once per pass and then kept, less the jobs put back.
class DispatchCounts {
 public:
  std::optional<std::int64_t> queue(const std::string& q) const;
  std::optional<std::int64_t> task(const std::string& t) const;
  void set_queue(const std::string& q, std::int64_t n) { queues_[q] = n; }
  void set_task(const std::string& t, std::int64_t n) { tasks_[t] = n; }
  // One job of this task and queue no longer runs.
  void forget(const Job& job);

 private:
  std::unordered_map<std::string, std::int64_t> queues_;
  std::unordered_map<std::string, std::int64_t> tasks_;
};

class Scheduler {
 public:
  using WallClock = std::function<std::int64_t()>;
  using MonoClock = std::function<std::chrono::steady_clock::time_point()>;

  Scheduler(std::shared_ptr<Storage> storage, std::vector<std::string> queues, SchedulerConfig config,
            std::optional<std::string> namespace_);
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // ---- configuration, before the loop starts ---------------------------------
  void set_worker_id(std::string id) { worker_id_ = std::move(id); }
  void set_queue_config(const std::string& queue, QueueConfig c) { queue_configs_[queue] = std::move(c); }
  void set_codel_config(const std::string& queue, CodelConfig c) { codel_configs_[queue] = c; }
  void add_lifo_queue(const std::string& queue) { lifo_queues_.insert(queue); }
  // Registers the task's breaker in storage (a failure is logged) and keeps
  // the policy, replacing an earlier one of the same name.
  void register_task(const std::string& task_name, TaskPolicy policy);
  // Wall clock of the passes and ticks and the monotonic clock of the
  // paused-queue cache (tests fix them).
  void set_clock(WallClock wall, MonoClock mono);

  // How many more jobs the executor pool could start at once, not counting
  // those in the worker channel. Claims never exceed it, so the jobs a worker
  // holds are (almost) only jobs that start at once. Unset, or answering
  // none: the in-flight limit alone bounds claims.
  void set_room(std::function<std::optional<std::size_t>()> room) { room_ = std::move(room); }
  // Called, on the thread that saw it, each time the loop's claims stop
  // finding jobs (see claims_finding): a party that waits for more results
  // meanwhile (the worker's result writer) can stop waiting at once.
  void set_on_dry(std::function<void()> dried) { on_dry_ = std::move(dried); }

  const std::string& worker_id() const { return worker_id_; }
  const std::optional<std::string>& ns() const { return namespace_; }
  const SchedulerConfig& config() const { return config_; }
  Storage& storage() const { return *storage_; }
  // Shared with the executor pools, which read the lease of a job they run.
  const std::shared_ptr<LeaseRegistry>& leases() const { return leases_; }

  // ---- the loop ----------------------------------------------------------------
  // Runs passes until stop() is observed. Each pass: poll_once until it finds
  // no more work or the scheduler is stopped, then one maintenance tick. The
  // wait between passes returns to the poll interval (at least 1 ms) after a
  // pass that did work and doubles up to 200 ms after one that did not.
  void run(WorkerChannel& channel);
  // Ends the loop, and for good the hand-overs: a job a pass under way still
  // claims goes back to Pending instead of to the pool.
  void stop() {
    stopped_.store(true, std::memory_order_release);
    signals_.raise_stop();
    if (on_dry_) on_dry_();
  }
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }
  // Whether jobs are flowing: the loop's last claim handed a job over, and
  // the scheduler is not stopped. False from a claim that found none or
  // failed (or found every queue paused) until one finds a job again.
  bool claims_finding() const { return claims_finding_.load(std::memory_order_acquire) && !stopped(); }
  void wake() { signals_.raise_wake(); }
  LoopSignals& signals() { return signals_; }

  // A pass of a claim lane: the paused-queue filter and a single-job claim,
  // nothing else (no search for the jobs of claims whose answers were lost,
  // which must not run while another lane's claim is on its way to its
  // hand-over).
  bool poll_lane(WorkerChannel& channel);
  // How many claim lanes the loop runs beside its own passes: one fewer than
  // the single-job claims the store serves side by side, within the
  // in-flight limit; none for batch claims.
  std::size_t claim_lanes() const;

  // One poll pass; true when it handed over or shed a job. Never fails: an
  // error is logged and answers false, after putting back every job the pass
  // claimed and did not hand over. A stopped scheduler claims nothing.
  bool poll_once(WorkerChannel& channel);
  // Advances the counters and runs the duty groups that are due; true when
  // the periodic group ran and listed the due tasks, or cut cascades were
  // stepped.
  bool maintenance_tick(PassCounters& counters);

  // Rate admission, then the execution claim, then dispatch (a claimed job
  // that the pass took without one): true when handed over or shed.
  Result<bool> admit_and_dispatch(Job& job, std::int64_t now, DispatchCounts& counts, WorkerChannel& channel);
  // A job claimed under `epoch`: the concurrency limits, then the hand-over;
  // true when handed over. A job that may not go now is put back.
  Result<bool> dispatch(Job& job, std::int64_t now, std::int64_t epoch, DispatchCounts& counts,
                        WorkerChannel& channel);

  // The configured queues, in order, without the paused ones. The paused list
  // is read on first use and then at most once a second.
  std::vector<std::string> refresh_paused_queues();

  // ---- in-flight bookkeeping ------------------------------------------------------
  // Nothing in flight and no result kept for a later write.
  bool is_idle() const;
  void register_in_flight(const std::string& job_id, const std::string& task_name, std::int32_t attempt,
                          std::uint64_t epoch);
  std::optional<InFlightEntry> take_in_flight(const std::string& job_id);
  void unregister_in_flight(const std::string& job_id);
  // A runner is about to begin the job's attempt: from now on it counts as
  // run. False when the job is no longer held here (given back by
  // hand_back_unstarted, or answered): the runner must not begin it.
  bool mark_started(const std::string& job_id) { return registry_.mark_started(job_id); }

  // What hand_back_unstarted did with the jobs held and not begun, and with
  // those of claims whose answers were lost (give_back_lost_claims).
  struct HandedBack {
    std::size_t handed_back = 0;     // Pending again, no attempt spent
    std::size_t kept_elsewhere = 0;  // already held by another attempt, or gone
    // The jobs the store would not take back (with its answer): still
    // Running under this worker's claim, for the reaper.
    std::vector<std::pair<std::string, std::string>> refused;
  };
  // Every job held and not begun goes back to Pending without costing an
  // attempt; one a runner begins meanwhile is left to run. Safe to call
  // while the pool still takes jobs: a job given back is never begun
  // afterwards (mark_started answers false). Then the jobs of claims whose
  // answers were lost go back too; when the store cannot be asked for them,
  // a warning says so (warn_lost_claims_left).
  HandedBack hand_back_unstarted();

  // ---- claims whose answers were lost ----------------------------------------------
  // What give_back_lost_claims did.
  struct LostClaims {
    std::size_t handed_back = 0;     // Pending again, no attempt spent
    std::size_t kept_elsewhere = 0;  // held by a newer attempt, or ended, meanwhile
    // Found and not taken back, with the store's answer: still Running under
    // this worker's claim.
    std::vector<std::pair<std::string, std::string>> refused;
    // Why the store could not be asked for them; none when it answered, or
    // when there was nothing to look for.
    std::optional<std::string> unasked;
  };
  // A claim whose answer was lost (a claim call that failed once its request
  // may have reached the store, or a put-back that failed) may leave jobs
  // Running under this worker's claim that no runner of it will begin. This
  // finds the Running jobs whose claim names this worker, taken since its run
  // began, that it does not hold, and gives each back to Pending without
  // costing an attempt, fenced on its claim (owner and epoch: a claim that a
  // newer attempt holds is never touched). Until such a claim happens it
  // does nothing and asks the store nothing; after one, it looks again at
  // each call until the store has answered for all of it. Each poll pass
  // calls it first; so does the end of a run.
  LostClaims give_back_lost_claims();
  // Whether a claim's answer may have been lost and its jobs are not all found.
  bool claims_unsettled() const;
  // When claims_unsettled(): one warning, beginning with `why`, that the jobs
  // such a claim may have taken are left to the reaper; said once in the
  // scheduler's life, whoever calls it first.
  void warn_lost_claims_left(std::string_view why) const;

  // What settle_held did with the jobs still in flight.
  struct Settled {
    std::size_t handed_back = 0;  // never started: Pending again, no attempt spent
    std::size_t kept_elsewhere = 0;  // already held by another attempt, or gone
    // Started and cut short: finished as failures, one answer each.
    std::vector<Result<JobOutcome>> cut_short;
    // Jobs the store would not settle (a hand-back refused for another
    // reason, a cut-short failure it did not take): left to the reaper, each
    // named in a warning.
    std::size_t failed_writes = 0;
  };
  // The end of a run: every job still in flight is settled now rather than
  // left to the reaper. One that never started goes back to Pending without
  // costing an attempt; one whose attempt was cut short fails with "worker
  // <id> stopped during the attempt" and is retried (or dead-lettered) by its
  // policy. Call once the pool runs nothing more and its results are in.
  Settled settle_held();
  const InFlightRegistry& registry() const { return registry_; }

  // ---- admission ------------------------------------------------------------------
  // The admitted jobs in order. On an error, `jobs` holds on return the jobs
  // that were neither admitted nor shed (the caller puts them back).
  Result<std::vector<Job>> codel_admit(std::vector<Job>& jobs, std::int64_t now);
  Result<AdmissionDecision> check_rate_limit(const Job& job);
  CodelState codel_state_of(const std::string& queue) const;

  // ---- result handling -----------------------------------------------------------
  // One answer per result, in order; successes are completed together after
  // every other result. A result whose write failed on an error that may pass
  // is kept (answer Kept) and written again by write_kept. An error names the
  // job of its result, and what becomes of that result.
  std::vector<Result<JobOutcome>> handle_results(std::vector<JobResult> results);
  // Writes again the kept results that are due, earliest first: one answer
  // for each that is settled (written, or refused for good). While the store
  // still fails, the rest wait for the next try. A write refused by the fence
  // after an earlier failed try may have landed the first time: the job is
  // read, and a try that landed answers the outcome it wrote; otherwise the
  // result is superseded. An error names its job.
  std::vector<Result<JobOutcome>> write_kept();
  // The results kept for a later write, their jobs, and when the first is due.
  std::size_t kept_count() const { return kept_.size(); }
  std::optional<KeptClock::time_point> next_kept_due() const { return kept_.next_due(); }
  bool keeps_result_of(std::string_view job_id) const { return kept_.holds(job_id); }
  std::vector<std::string> kept_jobs() const { return kept_.jobs(); }
  // The end of a run: the results still kept are given up, with one warning
  // naming their jobs, which stay Running under this worker's claim for the
  // reaper. Answers how many there were.
  std::size_t give_up_kept();
  Result<JobOutcome> handle_result(const JobResult& result);
  // True: handle the result; false: it belongs to an attempt that no longer
  // holds the job. `attempt` is the result's own attempt when known.
  bool check_fence(const std::string& job_id, std::optional<std::int32_t> attempt);

 private:
  std::int64_t now() const { return wall_clock_(); }
  // The entry a take answered, its lease dropped; wakes the loop when the
  // take made room under the in-flight limit.
  std::optional<InFlightEntry> taken(const std::string& job_id, InFlightRegistry::Taken taken);

  // Keeps whether the last claim found a job; tells on_dry_ when it stops.
  void note_claim(bool found);
  // How many jobs a pass may claim for the pool's room; SIZE_MAX unbounded.
  std::size_t claim_room(const WorkerChannel& channel) const;

  // Poll passes (poller.cpp). A pass's claim on the queues not paused, of one
  // job or of a batch by the configuration: poll_once's and poll_lane's own.
  bool claim_pass(WorkerChannel& channel);
  bool poll_single(WorkerChannel& channel, std::int64_t now, const std::vector<std::string>& active);
  bool poll_batch(WorkerChannel& channel, std::int64_t now, const std::vector<std::string>& active);
  // The admitted jobs of a pass with the answers of their execution claims:
  // each claimed one is checked against the rate limits and handed over; when
  // the claims failed as a whole, each job is claimed and dispatched alone.
  bool dispatch_claimed(WorkerChannel& channel, std::int64_t now, std::vector<Job>& jobs,
                        Result<std::vector<std::optional<std::int64_t>>> claims);
  Result<bool> over_concurrency_limit(const Job& job, DispatchCounts& counts);
  // Back to Pending at `run_at` without spending an attempt. A job whose
  // execution claim this worker took (`claimed`; `epoch` when known) is
  // handed back with the claim released in one write, fenced on the claim;
  // a failure leaves it Running under the claim, for give_back_lost_claims.
  Result<void> put_back(const Job& job, std::int64_t run_at, bool claimed,
                        std::optional<std::int64_t> epoch = std::nullopt);
  // The answer of a claim: its jobs through CoDel, when configured, then
  // dispatch_claimed.
  bool take_claimed(WorkerChannel& channel, std::int64_t now, Result<LeasedJobs>& got);
  // A claim call failed: unless nothing of it reached the store, it may have
  // stored jobs for this worker that it never heard of.
  void claim_failed(const CoreError& e);
  // A put-back of a claimed job failed without the store's refusal: the job
  // may stay Running under this worker's claim.
  void put_back_failed(const CoreError& e);
  // Moves a job a rate limit refused to the dead letters, its execution
  // claim (if any) released by the move.
  Result<void> shed_to_dead_letter(const Job& job, const std::string& message);

  // Result handling (result_handler.cpp). `attempt` is what the
  // fence judged, handed to the writes so that they fence themselves again
  // inside their own transaction; none for a result nothing fences.
  struct Fenced {
    bool handle = true;
    std::optional<Attempt> attempt;
  };
  Fenced fence(const std::string& job_id, std::optional<std::int32_t> attempt);
  // The attempt a result is judged by, without asking storage: the in-flight
  // entry of the dispatch it answers (taken), else the result's own attempt
  // under this scheduler's id; none when nothing is known.
  std::optional<Attempt> attempt_for(const std::string& job_id, std::optional<std::int32_t> attempt);
  Result<JobOutcome> handle_fenced(const JobResult& result, const std::optional<Attempt>& attempt);
  Result<JobOutcome> finalize_success(const result::Success& s, const std::optional<Attempt>& attempt);
  Result<JobOutcome> handle_failure(const result::Failure& f, const std::optional<Attempt>& attempt);
  // Stores the failed attempt's error row and moves the job to the dead
  // letters in one storage write; a job read as gone gets its error row and
  // loses its claim only.
  Result<void> dead_letter_failed(const result::Failure& f, const std::optional<Job>& job,
                                  const std::optional<std::string>& metadata, const std::optional<Attempt>& attempt);
  // handle_results, while its results count as in hand.
  std::vector<Result<JobOutcome>> handle_batch(const std::vector<JobResult>& results);
  // A transient failure of a result's write keeps the result (answer Kept);
  // any other answer passes through.
  Result<JobOutcome> keep_on_transient(const JobResult& result, const std::optional<Attempt>& attempt,
                                       Result<JobOutcome> handled);
  // A kept result's write was refused (`refusal`: the claim is gone, or the
  // job) after an earlier try failed: reads the job to tell an earlier try
  // that landed with its answer lost (its outcome) from an attempt that no
  // longer holds the job (Superseded, logged).
  Result<JobOutcome> settle_refused(const JobResult& result, const std::optional<Attempt>& attempt,
                                    const CoreError& refusal);
  Result<JobOutcome> superseded_on_claim_lost(const std::string& job_id,
                                              const std::optional<Attempt>& attempt,
                                              Result<JobOutcome> handled);
  void log_superseded(const std::string& job_id, std::int32_t attempt) const;
  Result<void> record_metric(const std::string& task_name, const std::string& job_id, std::int64_t wall_time_ns,
                             bool succeeded);
  const TaskPolicy* policy_of(const std::string& task_name) const;

  // Maintenance groups (maintenance.cpp).
  void reap_group();
  void recover_orphans(std::int64_t now);
  // A slice of the cascades that calls cut short left part way (their
  // callers gone); true when it found any.
  bool cut_cascades_slice();
  // Takes the claim of a timed-out job over for this scheduler: the new epoch,
  // or none when another live holder has it.
  Result<std::optional<std::uint64_t>> take_over_timed_out(const Job& job);
  bool periodic_group();
  // "periodic check error: {}"; one about a key of another type, which stays
  // so until someone removes it, once a window per key (KeyNotices).
  void log_periodic_check_error(const CoreError& e);
  void retention_group();
  void dlq_auto_retry_group();

  std::shared_ptr<Storage> storage_;
  std::vector<std::string> queues_;
  SchedulerConfig config_;
  std::optional<std::string> namespace_;
  std::string worker_id_;
  std::map<std::string, TaskPolicy> task_policies_;
  std::map<std::string, QueueConfig> queue_configs_;
  std::map<std::string, CodelConfig> codel_configs_;
  LifoQueues lifo_queues_;
  WallClock wall_clock_;
  MonoClock mono_clock_;
  std::function<std::optional<std::size_t>()> room_;
  std::function<void()> on_dry_;

  // Guards codel_state_.
  mutable std::mutex codel_mutex_;
  std::unordered_map<std::string, CodelState> codel_state_;

  // Guards paused_ and paused_refreshed_at_.
  std::mutex paused_mutex_;
  std::unordered_set<std::string> paused_;
  std::optional<std::chrono::steady_clock::time_point> paused_refreshed_at_;

  InFlightRegistry registry_;  // has its own mutex
  KeptResults kept_;           // has its own mutex
  std::shared_ptr<LeaseRegistry> leases_;
  LoopSignals signals_;
  std::atomic<bool> stopped_{false};
  // Single-job claims under way (the loop's and its lanes'), each counted
  // against the room it needs until its job is handed over.
  std::atomic<std::size_t> claims_under_way_{0};
  std::mutex hand_over_mutex_;
  std::atomic<bool> claims_finding_{false};
  // Claims whose answers may have been lost: each one counts in unsure_;
  // settled_ is the count a give-back found every job of.
  std::atomic<std::uint64_t> unsure_claims_{0};
  std::atomic<std::uint64_t> settled_claims_{0};
  // Set once warn_lost_claims_left has spoken.
  mutable std::atomic<bool> lost_claims_told_{false};
  // The wall clock when the run began: a claim of this worker's id older than
  // that is not this run's (a worker of the same id before it).
  std::int64_t run_start_ms_ = 0;
  bool banner_once_ = false;  // loop thread only
  // Whether the last slice left cut cascades to step; loop thread only.
  bool cut_cascades_left_ = false;
  KeyNotices key_notices_;     // loop thread only
};

}  // namespace kestal::scheduler
