// The maintenance's share of the cascades that calls cut short left part way
// on SqlStorage: those whose holder is gone, or whose lease ran out, taken
// over and run for a slice of time; what a slice does not finish stays leased
// to this process, its walk kept for the next slice. Once none is left, a
// page of the sweep for jobs left waiting on an ended job whose cascade was
// lost, and the cascades it starts in the same slice.
#include "sql_storage.hpp"

#include <chrono>
#include <iterator>
#include <utility>

#include "kestal/common/clock.hpp"
#include "kestal/storage/sql_common/bulk_steps.hpp"
#include "kestal/storage/sql_common/dependencies.hpp"

namespace kestal::storage {

using sql_common::SqlConn;

sql_common::CascadeBudget SqlStorage::maintenance_budget(std::chrono::milliseconds slice) {
  sql_common::CascadeBudget budget;
  if (const std::size_t steps = sql_common::maintenance_steps_hook())
    budget.steps = steps;
  else
    budget.until = std::chrono::steady_clock::now() + slice;
  return budget;
}

Result<std::uint64_t> SqlStorage::run_maintenance_cascades(SqlConn c, std::int64_t now,
                                                           sql_common::HeldCascades& own,
                                                           sql_common::CascadeBudget& budget, bool* left) {
  // Those an earlier slice began first, then the caller's own, then those
  // left to whoever comes (their holders gone, or their leases run out).
  auto held = take_carried_cascades();
  held.insert(held.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
  own.clear();
  sql_common::HeldCascades unfinished;
  std::uint64_t ended = 0;
  auto run = [&]() -> Result<void> {
    for (auto& cascade : held) {
      KESTAL_TRY_ASSIGN(const bool done, sql_common::run_cascade(c, cascade, now, ended, &budget));
      if (!done) unfinished.push_back(std::move(cascade));
    }
    held.clear();
    if (!unfinished.empty()) return {};
    return sql_common::finish_cascades_left(c, now_ms(), ended, sql_common::new_cascade_lease(), &budget,
                                            &unfinished);
  };
  auto r = run();
  if (!r) {
    // Those under way go to whoever comes next, at once.
    unfinished.insert(unfinished.end(), std::make_move_iterator(held.begin()), std::make_move_iterator(held.end()));
    sql_common::leave_cascades(c, unfinished);
    return std::unexpected(r.error());
  }
  if (left) *left = !unfinished.empty() || budget.spent();
  carry_cascades(std::move(unfinished));
  return ended;
}

Result<CutCascades> SqlStorage::finish_cut_cascades(std::int64_t now, std::chrono::milliseconds budget) {
  return with_conn([&](SqlConn c) -> Result<CutCascades> {
    CutCascades out;
    sql_common::HeldCascades none;
    auto spend = maintenance_budget(budget);
    KESTAL_TRY_ASSIGN(out.cancelled, run_maintenance_cascades(c, now, none, spend, &out.left));
    if (out.left) return out;
    KESTAL_TRY_ASSIGN(auto swept, sweep_orphans(c, now_ms()));
    if (swept.empty()) return out;
    KESTAL_TRY_ASSIGN(const auto ended, run_maintenance_cascades(c, now_ms(), swept, spend, &out.left));
    out.cancelled += ended;
    return out;
  });
}

Result<sql_common::HeldCascades> SqlStorage::sweep_orphans(SqlConn c, std::int64_t now) const {
  auto& carried = carried_->get();
  std::string after;
  {
    std::lock_guard lock(carried.mutex);
    after = carried.orphans_after;
  }
  KESTAL_TRY_ASSIGN(auto swept, sql_common::sweep_orphans(c, after, now));
  std::lock_guard lock(carried.mutex);
  carried.orphans_after = std::move(after);
  return swept;
}

sql_common::HeldCascades SqlStorage::take_carried_cascades() const {
  auto& c = carried_->get();
  std::lock_guard lock(c.mutex);
  return std::exchange(c.held, {});
}

void SqlStorage::carry_cascades(sql_common::HeldCascades held) const {
  auto& c = carried_->get();
  std::lock_guard lock(c.mutex);
  for (auto& h : held) c.held.push_back(std::move(h));
}

}  // namespace kestal::storage
