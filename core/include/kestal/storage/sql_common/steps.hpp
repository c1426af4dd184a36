// The durable-step rows of jobs on either SQL backend: the commit rules of a
// run step and of a sleep step, the replay read and the delete at archiving.
//
// The two commits run inside the caller's write transaction, after its fence
// check of the job's execution claim and (for a sleep) before it parks the job:
//
//   tx.write_transaction(db::TxMode::Immediate, [&](sql_common::SqlConn tx) -> Result<bool> {
//     ... fence check, which yields the job's namespace ...
//     return sql_common::commit_run_step(tx, write, ns, limits, now);
//   });
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/model/error.hpp"
#include "kestal/step/limits.hpp"
#include "kestal/step/store.hpp"
#include "kestal/step/stored_step.hpp"
#include "kestal/storage/sql_common/sql_conn.hpp"

namespace kestal::storage::sql_common {

// Records a run step, in this order: the result against the step-bytes limit;
// the row stored at the write's position (the same key, kind "run" and the same
// bytes, an absent stored result counting as empty, is a repeat: nothing is
// written and the answer is true; anything else there is StepDivergence); then
// the stored count and bytes, the key stored at another position or a position
// other than the count (StepDivergence), the step count (count + 1 <= limit)
// and the total bytes (sum + length <= limit), and the insert (answer false).
Result<bool> commit_run_step(SqlConn tx, const StepWrite& write, const std::optional<std::string>& namespace_,
                             const StepLimits& limits, std::int64_t now);

// Records a sleep step. A sleep already stored at the position with the same
// key and a deadline is a repeat: nothing is written and the stored deadline is
// the one in force. Otherwise the same sequence and limit checks as a run step
// (a sleep adds no bytes) and the insert with `deadline` as wake_at.
Result<SleepCommit> commit_sleep_step(SqlConn tx, const StepWrite& write,
                                      const std::optional<std::string>& namespace_, const StepLimits& limits,
                                      std::int64_t deadline, std::int64_t now);

// The job's rows in ascending position; a namespace keeps only rows with
// exactly that namespace.
Result<std::vector<StoredStep>> load_steps(SqlConn c, std::string_view job_id,
                                           const std::optional<std::string>& namespace_);

// Removes every row of the job (when it leaves the live table).
Result<std::uint64_t> delete_job_steps(SqlConn c, std::string_view job_id);

}  // namespace kestal::storage::sql_common
