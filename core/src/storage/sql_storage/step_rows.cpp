// Durable-step rows of SqlStorage: the replay read and the two fenced commits.
#include "sql_storage.hpp"

#include "kestal/common/clock.hpp"
#include "kestal/storage/sql_common/step_commits.hpp"
#include "kestal/storage/sql_common/steps.hpp"

namespace kestal::storage {

using sql_common::SqlConn;

Result<std::vector<StoredStep>> SqlStorage::load_steps(std::string_view job_id, const std::optional<std::string>& ns) {
  return with_conn([&](SqlConn c) { return sql_common::load_steps(c, job_id, ns); });
}

Result<bool> SqlStorage::record_step(const StepWrite& write, const Attempt& attempt, const StepLimits& limits,
                                     const std::optional<std::string>& ns) {
  // Oversized step bytes fail here, before the clock is read or a connection is asked for, so a
  // refused write never reaches the tables.
  KESTAL_TRY(sql_common::check_step_bytes(write, limits));
  // Read outside the callback, so the time passed down is that of the call and does not include
  // any wait for a connection.
  const auto now = now_ms();
  return with_conn([&](SqlConn c) { return sql_common::record_step(c, write, attempt, limits, ns, now); });
}

Result<SleepCommit> SqlStorage::record_sleep_step(const StepWrite& write, const Attempt& attempt,
                                                  std::int64_t wake_at, const StepLimits& limits,
                                                  const std::optional<std::string>& ns) {
  // Taken before with_conn, as in record_step. This value is the current time and wake_at is the
  // caller's; both are integers and go down separately, so keep their order in the call.
  const auto now = now_ms();
  return with_conn(
      [&](SqlConn c) { return sql_common::record_sleep_step(c, write, attempt, wake_at, limits, ns, now); });
}

}  // namespace kestal::storage
