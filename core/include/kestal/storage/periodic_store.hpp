// Periodic (cron) schedules. One family of the Storage seam (storage.hpp).
// Times are Unix milliseconds.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "kestal/model/error.hpp"
#include "kestal/model/topic_documents.hpp"

namespace kestal {

// The due schedules of one read, and the errors of the schedules that could
// not be read but left the others readable: each names the schedule's key
// and what it holds (CoreError::wrong_type_key) on a store that another
// program shares. Those schedules are not due; nothing of them was written.
struct DueSchedules {
  std::vector<PeriodicEntry> entries;
  std::vector<CoreError> unreadable;
};

class PeriodicStore {
 public:
  virtual ~PeriodicStore() = default;

  // Stores the schedule whole; last_run is not written (a re-registration
  // clears it).
  virtual Result<void> register_periodic(const PeriodicEntry& entry) = 0;
  virtual Result<std::vector<PeriodicEntry>> list_periodic() = 0;
  // True when a row was deleted / changed.
  virtual Result<bool> delete_periodic(std::string_view name) = 0;
  virtual Result<bool> set_periodic_enabled(std::string_view name, bool enabled) = 0;
  // Enabled schedules whose next_run <= now.
  virtual Result<DueSchedules> due_periodic_tasks(std::int64_t now) = 0;
  // Unconditional move of the schedule; an unknown name is no error.
  virtual Result<void> update_periodic_schedule(std::string_view name, std::int64_t last_run,
                                                std::int64_t next_run) = 0;
  // Claims the run due at `due_next_run`: moves the schedule only while its
  // next_run still equals `due_next_run`. Of several schedulers that read the
  // same due schedule exactly one gets true; the others must not enqueue it.
  virtual Result<bool> claim_periodic_run(std::string_view name, std::int64_t due_next_run, std::int64_t last_run,
                                          std::int64_t next_run) = 0;
};

}  // namespace kestal
