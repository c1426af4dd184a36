// Claiming due jobs on either SQL backend: the claim transaction of one queue.
//
// Candidates are the queue's Pending jobs due by `now` whose dependencies are
// all met (blocked jobs never fill the scan window), best first. PostgreSQL
// locks them FOR UPDATE SKIP LOCKED, so concurrent claimers take disjoint
// sets; SQLite runs the transaction under BEGIN IMMEDIATE, the database's one
// write lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/model/error.hpp"
#include "kestal/model/job.hpp"
#include "kestal/storage/sql_common/sql_conn.hpp"

namespace kestal::storage::sql_common {

inline constexpr std::string_view kExpiredBeforeExecution = "expired before execution";

struct QueueClaim {
  std::string queue;
  std::int64_t now = 0;
  std::optional<std::string> ns;  // none: only jobs without a namespace
  std::int64_t scan_limit = 0;
  std::uint64_t wanted = 0;
  bool lifo = false;
};

// Opens its own write transaction on `c` and walks the candidates in order,
// stopping before a candidate once `wanted` jobs are claimed: a job whose
// expires_at lies before now (strictly) is cancelled with "expired before
// execution" and archived; the others are moved Pending -> Running together
// (started_at = now, guarded by status) and read back in full, in candidate
// order. Any error rolls the whole walk back, expirations included.
Result<std::vector<Job>> claim_queue(SqlConn c, const QueueClaim& claim);

// The claimed jobs of a queue with the execution claim each took for `owner`
// in the same transaction (none where another claim was already there).
struct LeasedQueueClaim {
  std::vector<Job> jobs;
  std::vector<std::optional<std::int64_t>> epochs;  // one per job, in order
};
// claim_queue, then the execution claims of the claimed jobs, in one write
// transaction: either both are written or neither. The claims are dated
// `claimed_at`.
Result<LeasedQueueClaim> claim_queue_leased(SqlConn c, const QueueClaim& claim, std::string_view owner,
                                            std::int64_t claimed_at);

// SQLite: whether the queue has a due, claimable job at all, read without
// taking the write lock (an idle poll then stays a reader).
Result<bool> has_due_job(SqlConn c, std::string_view queue, std::int64_t now, const std::optional<std::string>& ns);

}  // namespace kestal::storage::sql_common
