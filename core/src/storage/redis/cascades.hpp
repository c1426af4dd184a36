// The cascades of jobs that ended without success, in bounded steps (their
// keys and their walk: scripts/job_lib.lua). A script call that ends jobs
// makes them the roots of a cascade kept in the store, and may give it a
// step's work; the rest is stepped by the caller, one script call a step, so
// that no call holds the server for long. A cascade whose caller stopped
// stepping it (its process gone, the server lost between two steps) is
// finished by the next call that steps it: its caller called again, or the
// workers' maintenance once the caller's lease on it ran out. Each step is
// one script call, so two callers that step one cascade at once share its
// work: no job is cancelled twice, and the jobs their answers count add up
// to those the cascade cancelled.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "kestal/model/error.hpp"
#include "kestal/storage/redis/connection.hpp"
#include "kestal/storage/redis/keys.hpp"

namespace kestal::storage::redis {

struct CascadeTuning {
  // Units of work per script call (a dependent looked at, a read of
  // dependents, a root taken up): some 5 ms of the server's time at most.
  std::size_t step = 100;
  // Jobs per script call of a purge, a revocation or an expiry pass, each
  // call a round trip of its own: about a millisecond of the server's time.
  std::size_t bulk_moves = 25;
  // How long after each of its steps a caller holds its cascade: past that,
  // the cascade is the maintenance's to finish.
  std::chrono::milliseconds lease{30000};
  // Called after each step a caller makes, a step of a cascade or a call of
  // a bulk cancellation's moves (tests watch the steps with it).
  std::function<void()> after_step;
};

// The process's settings; tests change them.
CascadeTuning& cascade_tuning();

// The lease of a caller that steps a cascade at `now`.
std::int64_t cascade_lease_until(std::int64_t now);

// How the cascades started by a call of run_job_moves run.
// The jobs a bulk cancellation ends (a queue's, a task's) and the text it
// writes for them: the cascade it starts ends a job of them it reaches with
// that text, whoever steps it, as the call would have had its own read come
// to the job first.
struct CascadeSet {
  std::string field;  // the job document's field that names the set ("queue", "task_name")
  std::string name;
  std::string error;
};

struct CascadeCall {
  std::string id;              // "": each archived job starts its own, named by its id
  std::size_t budget = 0;      // the work each script call gives them; 0 none
  std::int64_t lease_until = 0;
  CascadeSet set;              // of the cascade `id`; an empty field for none
};

// What the cascades of a call did.
struct CascadeProgress {
  std::uint64_t cancelled = 0;
  std::vector<std::string> left;                                  // cascades still to step
  std::vector<std::pair<std::string, std::string>> passed_over;  // dependent, why
};

// Steps the cascade `id` until it is done (at once when there is none);
// `progress` counts the jobs its steps cancel. A stop of the caller's
// (db::StopCheck) ends it between two steps.
Result<void> finish_cascade(Connection& c, const Keys& keys, const std::string& id, CascadeProgress& progress);

// Steps the cascades whose lease ran out before `now` (their callers gone)
// for about `budget`, one after the other, without a lease of its own, so
// that the next pass takes them up at once; `progress` counts the jobs they
// cancel. Answers whether any is left (the budget ran out first).
Result<bool> finish_abandoned_cascades(Connection& c, const Keys& keys, std::int64_t now,
                                       std::chrono::milliseconds budget, CascadeProgress& progress);

// One page of the maintenance's sweep for Pending jobs left waiting on a job
// that ended without success with no cascade under way (scripts/
// orphan_sweep.lua): only while no cascade is under way at all, it reads the
// next page of the Pending set from `cursor` ("0": from its start; moved on)
// and starts again, due at once, the cascades those jobs waited for, which
// finish_abandoned_cascades() then steps. Answers whether it started any.
Result<bool> sweep_orphans(Connection& c, const Keys& keys, std::string& cursor, std::int64_t now);

// Logs the dependents a cascade passed over (their documents unreadable).
void warn_passed_over(const CascadeProgress& progress);

}  // namespace kestal::storage::redis
