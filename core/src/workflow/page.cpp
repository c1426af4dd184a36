/*
 * Holds the paging arithmetic and the guarded close of a run, shared through the store interface.
 */
#include "kestal/common/saturating.hpp"
#include "kestal/common/try.hpp"
#include "kestal/workflow/store.hpp"

namespace kestal::workflow {

// Saturates instead of overflowing: an offset near the int64 maximum plus a limit of 100 gives the
// maximum, not a negative end.
std::int64_t PageBounds::end() const { return sat_add(offset, limit); }

PageBounds page_bounds(std::int64_t limit, std::int64_t offset) {
  return PageBounds{limit < 0 ? 0 : limit, offset < 0 ? 0 : offset};
}

bool is_live_for_finalisation(WorkflowState s) {
  return s == WorkflowState::Pending || s == WorkflowState::Running || s == WorkflowState::Paused;
}

// Returns false, writing nothing, when the run is missing or no longer live.
Result<bool> WorkflowStore::finalize_run(std::string_view run_id, WorkflowState state,
                                         std::optional<std::string_view> error, std::int64_t completed_at) {
  KESTAL_TRY_ASSIGN(auto run, get_run(run_id));
  if (!run || !is_live_for_finalisation(run->state)) return false;
  KESTAL_TRY(set_run_state(run_id, state, error));
  KESTAL_TRY(set_run_completed_at(run_id, completed_at));
  return true;
}

}  // namespace kestal::workflow
