// Execution claims on either SQL backend: taking, taking over, releasing and
// purging the lease a worker holds on a running job, and the fence an attempt
// must pass before it writes anything for the job.
//
// `now` is the operation's one clock reading (kestal::now_ms()); every claim
// row written afresh gets its own epoch from new_claim_epoch().
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestal/model/error.hpp"
#include "kestal/model/job.hpp"
#include "kestal/statements/claims.hpp"
#include "kestal/storage/execution_claim_store.hpp"
#include "kestal/storage/sql_common/sql_conn.hpp"

namespace kestal::storage::sql_common {

// 63 random bits from the process's random source: 0 ..= INT64_MAX.
std::int64_t new_claim_epoch();

// Takes the claim of one job for `owner`: its epoch, or none when the job
// already holds a claim (an existing claim is never overwritten). SQLite tells
// "already claimed" by the unique violation of the insert; PostgreSQL by ON
// CONFLICT DO NOTHING.
Result<std::optional<std::int64_t>> claim_execution(SqlConn c, std::string_view job_id, std::string_view owner,
                                                    std::int64_t now);

// Claims of a batch in one transaction, one answer per job id in input order
// (the epoch, or none for a job already claimed). An empty list answers empty
// without touching the connection. Any other failure rolls every claim of the
// batch back. PostgreSQL inserts them all with one statement.
Result<std::vector<std::optional<std::int64_t>>> claim_executions(SqlConn c, std::span<const std::string> job_ids,
                                                                  std::string_view owner, std::int64_t now);

// The same inside a write transaction the caller holds: a failure other
// than "already claimed" is returned and the caller's transaction rolls back.
Result<std::vector<std::optional<std::int64_t>>> claim_executions_in_tx(SqlConn tx,
                                                                        std::span<const std::string> job_ids,
                                                                        std::string_view owner, std::int64_t now);

// PostgreSQL: the insert of the claims of `job_ids` for `owner`, each with
// an epoch of its own, in one statement for the caller to send (alone or in a
// pipeline); `claims_won` reads its answer.
sql::Statement postgres_claim_insert(std::span<const std::string> job_ids, std::string_view owner,
                                     std::int64_t now);
// The epoch each of `job_ids` won, in input order, from the rows that insert
// answered: none for a job another claim already held.
Result<std::vector<std::optional<std::int64_t>>> claims_won(std::span<const std::string> job_ids,
                                                            const db::Rows& answered);

// Takes the claim over for `new_owner` only while `expected_owner` holds it:
// the new epoch, or none (the claim is then left as it was).
Result<std::optional<std::int64_t>> reclaim_execution(SqlConn c, std::string_view job_id,
                                                      std::string_view expected_owner, std::string_view new_owner,
                                                      std::int64_t now);

// Releases the claim. With a namespace, a job not visible under it (live or
// archived) keeps its claim, and that is no error.
Result<void> clear_execution_claim(SqlConn c, std::string_view job_id, const std::optional<std::string>& ns);

// Deletes the claims taken before `cutoff` (strictly) whose job is not Running.
Result<std::uint64_t> purge_execution_claims(SqlConn c, std::int64_t cutoff);

// What an attempt presents at the fence.
struct Fence {
  std::string job_id;
  std::string owner;
  std::int32_t attempt = 0;              // the retry_count the attempt ran at
  std::optional<std::int64_t> epoch;     // compared only when the claim row has one too
  std::optional<std::string> ns;         // compared only when given
};

struct FenceMode {
  // Re-create a missing claim for the attempt (step commits).
  bool recreate = false;
  // PostgreSQL: read the job row FOR UPDATE, so that it stays as judged until
  // the caller's transaction ends. Every transaction that writes for the
  // attempt (finishing, retrying, dead-lettering, step commits) sets it.
  bool lock = false;
};

// The fence, on the caller's connection or inside its transaction: the job
// must be Running at the attempt (and in the namespace, when given), and a
// claim row must belong to the owner with a matching epoch (when both sides
// have one). A missing claim row passes; with `recreate` it is written again
// for the owner (a failing insert is a storage error). Returns the job's
// namespace; CoreError::ClaimLost for the job when the fence fails.
Result<std::optional<std::string>> check_fence_in_tx(SqlConn c, const Fence& f, FenceMode mode, std::int64_t now);

// The claim row's part of the fence (statements/claims.hpp, where its SQL
// form stands beside it).
using statements::claim_admits;

// Advisory fence outside any transaction: true when the attempt no longer
// holds the job. Anything that writes for the attempt must check the fence
// again inside its own write transaction (check_fence_in_tx with lock).
Result<bool> check_fence(SqlConn c, const Fence& f);

// Claims whose owner is not live, paired with their Running live job (in the
// order of the job rows), filtered by the namespace when one is given. An
// empty live list reports nothing.
Result<std::vector<std::pair<Job, std::string>>> list_orphaned_claims(SqlConn c,
                                                                      std::span<const std::string> live_worker_ids,
                                                                      const std::optional<std::string>& ns);

// The Running jobs (in the namespace, when one is given) whose claim `owner`
// took at or after `since`, at most `limit`, in one read.
Result<std::vector<OwnedClaim>> list_claims_of(SqlConn c, std::string_view owner, std::int64_t since,
                                               const std::optional<std::string>& ns, std::size_t limit);

// The ids among `ids` that hold a claim.
Result<std::vector<std::string>> claimed_job_ids(SqlConn c, std::span<const std::string> ids);

}  // namespace kestal::storage::sql_common
