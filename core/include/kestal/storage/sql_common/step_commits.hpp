// Step commits of a running attempt on either SQL backend, each one write
// transaction: the fence on the attempt (restoring a claim row that went
// missing while the attempt holds the job), then the step rules of steps.hpp;
// a sleep also parks the job until the deadline in force.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kestal/model/error.hpp"
#include "kestal/step/limits.hpp"
#include "kestal/step/store.hpp"
#include "kestal/step/stored_step.hpp"
#include "kestal/storage/attempt.hpp"
#include "kestal/storage/sql_common/sql_conn.hpp"

namespace kestal::storage::sql_common {

// The per-step byte limit, checked before any storage access: a result of
// exactly the limit passes.
Result<void> check_step_bytes(const StepWrite& write, const StepLimits& limits);

// True when this very run step was already stored, false when stored now.
Result<bool> record_step(SqlConn c, const StepWrite& write, const Attempt& attempt, const StepLimits& limits,
                         const std::optional<std::string>& ns, std::int64_t now);

// Stores the sleep (or finds it stored, whose deadline then wins), releases
// the claim and moves the job Running -> Pending at that deadline with its
// retry count kept. A job no longer Running at the end: ClaimLost.
Result<SleepCommit> record_sleep_step(SqlConn c, const StepWrite& write, const Attempt& attempt,
                                      std::int64_t wake_at, const StepLimits& limits,
                                      const std::optional<std::string>& ns, std::int64_t now);

}  // namespace kestal::storage::sql_common
