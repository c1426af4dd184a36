#include "cascades.hpp"

#include <hiredis/hiredis.h>

#include <algorithm>

#include <fmt/format.h>

#include "job_scripts.hpp"
#include "kestal/common/clock.hpp"
#include "kestal/common/log.hpp"
#include "kestal/common/log_text.hpp"
#include "kestal/common/saturating.hpp"
#include "kestal/db/stop_check.hpp"

namespace kestal::storage::redis {

namespace {

struct Step {
  std::string id;  // "" when no cascade was due
  bool done = true;
};

// One step of the cascade `id` (or, for "", of the first whose lease ran out
// before `now`), held by the caller until `lease_until`.
Result<Step> step(Connection& c, const Keys& keys, const std::string& id, std::int64_t now, std::int64_t lease_until,
                  CascadeProgress& progress) {
  KESTAL_TRY_ASSIGN(auto r, eval(c, cascade_step_script(), {},
                                 {keys.prefix(), id, fmt::format("{}", now), fmt::format("{}", lease_until),
                                  fmt::format("{}", std::max<std::size_t>(cascade_tuning().step, 1))}));
  if (r->type != REDIS_REPLY_ARRAY || r->elements != 4 || r->element[3]->type != REDIS_REPLY_ARRAY)
    return std::unexpected(CoreError::redis("a cascade step answered an unexpected reply"));
  Step s;
  KESTAL_TRY_ASSIGN(s.id, text_of(*r->element[0]));
  KESTAL_TRY_ASSIGN(auto cancelled, integer_of(*r->element[1]));
  KESTAL_TRY_ASSIGN(auto done, integer_of(*r->element[2]));
  KESTAL_TRY_ASSIGN(auto problems, strings_of(*r->element[3]));
  progress.cancelled += static_cast<std::uint64_t>(cancelled);
  for (std::size_t i = 0; i + 1 < problems.size(); i += 2) progress.passed_over.emplace_back(problems[i], problems[i + 1]);
  s.done = done == 1;
  if (cascade_tuning().after_step) cascade_tuning().after_step();
  return s;
}

}  // namespace

CascadeTuning& cascade_tuning() {
  static CascadeTuning tuning;
  return tuning;
}

std::int64_t cascade_lease_until(std::int64_t now) { return sat_add(now, cascade_tuning().lease.count()); }

Result<void> finish_cascade(Connection& c, const Keys& keys, const std::string& id, CascadeProgress& progress) {
  for (;;) {
    // A stop of the caller's ends the cascade between two steps.
    if (db::stop_requested()) return std::unexpected(db::stopped_error().core());
    const std::int64_t now = now_ms();
    KESTAL_TRY_ASSIGN(auto s, step(c, keys, id, now, cascade_lease_until(now), progress));
    if (s.done) return {};
  }
}

Result<bool> finish_abandoned_cascades(Connection& c, const Keys& keys, std::int64_t now,
                                       std::chrono::milliseconds budget, CascadeProgress& progress) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + budget;
  // The maintenance takes no lease of its own: a cascade it steps stays due
  // (its score no later than `now`), for its next pass or another worker's,
  // while the other cascades due before it come first for those. A lease of
  // the caller's length would keep every pass off it until it ran out.
  // A cascade taken up is stepped on until it is done, then the next.
  std::string current;
  do {
    KESTAL_TRY_ASSIGN(auto s, step(c, keys, current, now, now, progress));
    if (s.id.empty()) return false;
    current = s.done ? std::string() : s.id;
  } while (Clock::now() < until);
  return true;
}

Result<bool> sweep_orphans(Connection& c, const Keys& keys, std::string& cursor, std::int64_t now) {
  // Some 200 Pending jobs a page: a read of each one's dependencies, and of
  // the few jobs they wait on.
  constexpr std::string_view kPage = "200";
  KESTAL_TRY_ASSIGN(auto r, eval(c, orphan_sweep_script(), {},
                                 {keys.prefix(), cursor.empty() ? std::string("0") : cursor, std::string(kPage),
                                  fmt::format("{}", now)}));
  if (r->type != REDIS_REPLY_ARRAY || r->elements != 2)
    return std::unexpected(CoreError::redis("the sweep for jobs left waiting answered an unexpected reply"));
  KESTAL_TRY_ASSIGN(cursor, text_of(*r->element[0]));
  KESTAL_TRY_ASSIGN(auto roots, integer_of(*r->element[1]));
  if (roots > 0)
    KESTAL_WARN("kestal_core::storage",
                "jobs were left waiting on ended jobs with no cascade under way; their cascades start again ({} roots)",
                roots);
  return roots > 0;
}

void warn_passed_over(const CascadeProgress& progress) {
  for (const auto& [id, why] : progress.passed_over)
    KESTAL_WARN("kestal_core::storage", "job {} waits on a job that ended without success, but could not be cancelled: {}",
                escaped(id), escaped(why));
}

}  // namespace kestal::storage::redis
