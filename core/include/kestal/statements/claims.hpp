// Statements over `execution_claims`: the lease a worker holds on a job it
// runs (owner, time taken, and a random fence epoch).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/model/error.hpp"
#include "kestal/sql/sql.hpp"

namespace kestal::statements {

inline constexpr std::string_view kClaimsTable = "execution_claims";

// The values of one claim row. An absent epoch stores NULL (PostgreSQL writes
// DEFAULT, SQLite leaves the column out).
struct ClaimValues {
  std::string job_id;
  std::string worker_id;
  std::int64_t claimed_at = 0;
  std::optional<std::int64_t> epoch;
};

// The claim fence, one rule in its two forms: a claim row admits an attempt
// when it names the attempt's owner, and its epoch equals the attempt's when
// both have one (a claim without an epoch, or a caller without one, is told
// by its owner alone). claim_admits() judges a row read; claim_refuses() is
// the same judgement inside a statement: EXISTS a claim row of `job_id` that
// does not admit (`owner`, `epoch`).
bool claim_admits(std::string_view claim_owner, const std::optional<std::int64_t>& claim_epoch,
                  std::string_view owner, const std::optional<std::int64_t>& epoch);
sql::Expr claim_refuses(std::string_view job_id, std::string_view owner, const std::optional<std::int64_t>& epoch);

// INSERT INTO execution_claims (job_id, worker_id, claimed_at, epoch) VALUES (...).
// A second claim of a job fails with a unique violation.
Result<sql::Statement> insert_execution_claim(sql::Dialect d, const ClaimValues& v);
// PostgreSQL only: the same with ON CONFLICT (job_id) DO NOTHING (1 row: taken, 0: held).
Result<sql::Statement> insert_execution_claim_if_absent(const ClaimValues& v);
// PostgreSQL only: a claim of `owner` at `claimed_at` for each of `job_ids`,
// with the epoch at the same place in `epochs` (as long), in one insert, ON
// CONFLICT (job_id) DO NOTHING RETURNING (job_id, epoch) of the rows inserted.
sql::Statement insert_execution_claims_returning(std::vector<std::string> job_ids, std::string_view owner,
                                                 std::int64_t claimed_at, std::vector<std::int64_t> epochs);

// Takes the claim over from `expected_owner` only (compare-and-set on the owner).
Result<sql::Statement> reclaim_execution_claim(sql::Dialect d, std::string_view new_owner, std::int64_t now,
                                               std::int64_t epoch, std::string_view job_id,
                                               std::string_view expected_owner);

sql::Statement delete_execution_claim(sql::Dialect d, std::string_view job_id);
// The claims of any of `job_ids` (a list test; not cacheable on SQLite).
sql::Statement delete_execution_claims_for_jobs(sql::Dialect d, std::vector<std::string> job_ids);
// The claims `owner` holds among those of `job_ids`.
sql::Statement delete_execution_claims_of_owner(sql::Dialect d, std::vector<std::string> job_ids,
                                                std::string_view owner);

// Claims taken before `cutoff` whose job is not Running in `jobs`. A Running
// job keeps its lease however long it runs: its attempt still needs the claim
// to pass the fence.
sql::Statement delete_stale_execution_claims(sql::Dialect d, std::int64_t cutoff);

// Which of the listed jobs hold a claim (job_id rows).
sql::Statement select_claimed_job_ids(sql::Dialect d, std::vector<std::string> ids);
// (job_id, worker_id) of the claims whose owner is not among the live workers;
// an empty list matches every claim.
sql::Statement select_claims_not_held_by(sql::Dialect d, std::vector<std::string> live_worker_ids);
// (job_id, epoch, retry_count) of the claims `owner` took at or after `since`
// whose job is Running (in the namespace, when one is given), at most `limit`.
sql::Statement select_claims_of_owner(sql::Dialect d, std::string_view owner, std::int64_t since,
                                      const std::optional<std::string>& ns, std::int64_t limit);
// (worker_id, epoch) of one job's claim, LIMIT 1.
sql::Statement select_execution_claim(sql::Dialect d, std::string_view job_id);
// (job_id, worker_id, epoch) of the claims of the listed jobs.
sql::Statement select_execution_claims(sql::Dialect d, std::vector<std::string> ids);

}  // namespace kestal::statements
