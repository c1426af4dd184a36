// Execution claims, the fence and the cancel flag of SqlStorage: each a
// statement or a short transaction on one connection.
#include "sql_storage.hpp"

#include "kestal/common/clock.hpp"
#include "kestal/statements/jobs_listings.hpp"
#include "kestal/statements/jobs_rows.hpp"
#include "kestal/storage/sql_common/cancellation.hpp"
#include "kestal/storage/sql_common/claims.hpp"
#include "kestal/storage/sql_common/finish.hpp"

namespace kestal::storage {

using sql_common::SqlConn;

// The answer has two layers: the Result carries a failed call, while an empty optional is a
// successful answer without a number. Callers must test both before using the value.
Result<std::optional<std::int64_t>> SqlStorage::claim_execution(std::string_view job_id, std::string_view owner) {
  const auto now = now_ms();
  return with_conn([&](SqlConn c) { return sql_common::claim_execution(c, job_id, owner, now); });
}

Result<std::vector<std::optional<std::int64_t>>> SqlStorage::claim_executions(std::span<const std::string> job_ids,
                                                                              std::string_view owner) {
  // No ids means no connection and an empty list.
  if (job_ids.empty()) return std::vector<std::optional<std::int64_t>>{};
  // One clock reading serves the whole batch, so three ids passed together are all claimed with
  // the same time.
  const auto now = now_ms();
  return with_conn([&](SqlConn c) { return sql_common::claim_executions(c, job_ids, owner, now); });
}

// Both owners are string views side by side, so swapping them would still compile; the expected
// owner comes first, here and in the helper.
Result<std::optional<std::int64_t>> SqlStorage::reclaim_execution(std::string_view job_id,
                                                                  std::string_view expected_owner,
                                                                  std::string_view new_owner) {
  const auto now = now_ms();
  return with_conn(
      [&](SqlConn c) { return sql_common::reclaim_execution(c, job_id, expected_owner, new_owner, now); });
}

Result<void> SqlStorage::clear_execution_claim(std::string_view job_id, const std::optional<std::string>& ns) {
  return with_conn([&](SqlConn c) { return sql_common::clear_execution_claim(c, job_id, ns); });
}

// The cutoff is the caller's; no clock is read here, so the caller decides how old a claim must
// be.
Result<std::uint64_t> SqlStorage::purge_execution_claims(std::int64_t cutoff) {
  return with_conn([&](SqlConn c) { return sql_common::purge_execution_claims(c, cutoff); });
}

Result<bool> SqlStorage::check_fence(std::string_view job_id, const Attempt& attempt,
                                     const std::optional<std::string>& ns) {
  // The fence comes from the same fence_of that move_to_dead_letter uses, so an attempt is
  // described alike in both. Here the namespace is the caller's argument, as there is no job to
  // take it from.
  return with_conn([&](SqlConn c) { return sql_common::check_fence(c, sql_common::fence_of(job_id, attempt, ns)); });
}

Result<std::vector<std::pair<Job, std::string>>> SqlStorage::list_orphaned_claims(
    std::span<const std::string> live_worker_ids, const std::optional<std::string>& ns) {
  // An empty list of live workers gives no orphans, rather than making every claim look orphaned.
  if (live_worker_ids.empty()) return std::vector<std::pair<Job, std::string>>{};
  return with_conn([&](SqlConn c) { return sql_common::list_orphaned_claims(c, live_worker_ids, ns); });
}

Result<std::vector<OwnedClaim>> SqlStorage::list_claims_of(std::string_view owner, std::int64_t since,
                                                           const std::optional<std::string>& ns, std::size_t limit) {
  return with_conn([&](SqlConn c) { return sql_common::list_claims_of(c, owner, since, ns, limit); });
}

// The time to judge by comes from the caller, not from the clock. The page size is the constant
// kTimedOutPage, where list_claims_of lets its caller choose a limit.
Result<std::vector<Job>> SqlStorage::list_timed_out_jobs(std::int64_t now, const std::optional<std::string>& ns) {
  return with_conn([&](SqlConn c) -> Result<std::vector<Job>> {
    // The statement is built inside the lambda because its dialect is known only once there is a
    // connection.
    KESTAL_TRY_ASSIGN(auto rows, c.query(statements::list_timed_out_jobs(c.dialect(), now, ns, kTimedOutPage)));
    // The summary reader must match the columns this statement selects; change the two together.
    return statements::read_job_summaries(rows);
  });
}

// Unlike cancel_job, this hands no time to its helper.
Result<bool> SqlStorage::request_cancel(std::string_view job_id, const std::optional<std::string>& ns) {
  return with_conn([&](SqlConn c) { return sql_common::request_cancel(c, job_id, ns); });
}

// A failed read arrives as an error, not as false, so a caller must check for it before concluding
// that no cancellation was requested.
Result<bool> SqlStorage::is_cancel_requested(std::string_view job_id, const std::optional<std::string>& ns) {
  return with_conn([&](SqlConn c) { return sql_common::is_cancel_requested(c, job_id, ns); });
}

}  // namespace kestal::storage
