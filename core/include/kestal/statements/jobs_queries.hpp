// Fixed-shape reads of `jobs`: lookups, counts, statistics, the claim and
// debounce candidates and the fence read. Each renders for either dialect.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/model/job.hpp"
#include "kestal/sql/sql.hpp"

namespace kestal::statements {

// ---- whole jobs (record columns; read with read_jobs / read_first_job) ----
//
// With `lock`, PostgreSQL reads FOR UPDATE: a transaction that is about to
// finish the rows it read keeps them as read (a row changed meanwhile by a
// committed writer is re-checked against the condition and dropped when it no
// longer matches). SQLite writes nothing and relies on BEGIN IMMEDIATE.

// LIMIT 1. Also the in-transaction re-read of a claimed or slid job.
sql::Statement select_job_by_id(sql::Dialect d, std::string_view id, bool lock = false);
// The same with FOR SHARE on PostgreSQL (SQLite's write transaction already
// excludes other writers): an enqueue that accepts a live dependency holds the
// row until it commits, so a cancellation of the dependency waits for the new
// edge and its cascade then sees it.
sql::Statement select_job_by_id_for_share(sql::Dialect d, std::string_view id);
// The listed jobs, in no order (the claim's read-back of its claimed jobs).
sql::Statement select_jobs_by_ids(sql::Dialect d, std::span<const std::string> ids);
// LIMIT 1; no row when the job is not in `status`.
sql::Statement select_job_by_id_and_status(sql::Dialect d, std::string_view id, JobStatus status,
                                           bool lock = false);

// Batch bound of the three maintenance reads below (one write transaction each).
inline constexpr std::int64_t kJobMaintenanceBatch = 500;
// How a maintenance read holds its rows on PostgreSQL (SQLite's write lock
// holds everything): not at all; locked, passing over the rows another
// transaction holds (which never waits, so two such reads never deadlock,
// whatever order each meets the rows in); or locked in id order, waiting for
// each (two such reads meet their common rows in the same order, and never
// deadlock either).
enum class BulkLock : std::uint8_t { None, SkipLocked, InIdOrder };
// Pending jobs whose expires_at is set and strictly before `now`.
// At most `limit` rows each.
sql::Statement select_expired_pending_jobs(sql::Dialect d, std::int64_t now, BulkLock lock = BulkLock::None,
                                           std::int64_t limit = kJobMaintenanceBatch);
// Pending jobs of one queue (purge_queue), of one task (revoke_task).
sql::Statement select_jobs_in_queue_with_status(sql::Dialect d, std::string_view queue, JobStatus status,
                                                BulkLock lock = BulkLock::None,
                                                std::int64_t limit = kJobMaintenanceBatch);
sql::Statement select_jobs_of_task_with_status(sql::Dialect d, std::string_view task_name, JobStatus status,
                                               BulkLock lock = BulkLock::None,
                                               std::int64_t limit = kJobMaintenanceBatch);

// The listed jobs that are Pending, in id order: a step of a cascade. On
// PostgreSQL locked, passing over rows that another transaction holds.
sql::Statement select_pending_jobs_to_cascade(sql::Dialect d, std::span<const std::string> ids);
// The ids among `ids` of Pending jobs (no lock, no order).
sql::Statement select_pending_ids(sql::Dialect d, std::span<const std::string> ids);

// ---- narrow reads and counts ------------------------------------------------

// (cancel_requested, namespace), LIMIT 1; judge with cancel_requested_for().
sql::Statement select_cancel_requested(sql::Dialect d, std::string_view id);
// COUNT(*) of one queue in one status. The max_pending cap counts every
// namespace of the queue.
sql::Statement count_jobs_in_queue_with_status(sql::Dialect d, std::string_view queue, JobStatus status);
// COUNT(*) of the listed jobs that are not Complete.
sql::Statement count_unfinished_dependencies(sql::Dialect d, std::span<const std::string> ids);
// (topic, subscription_name, min(created_at)) of pending subscription jobs.
sql::Statement select_subscription_backlog_age(sql::Dialect d);
// (topic, subscription_name, status, count) over the listed statuses.
sql::Statement count_subscription_jobs_by_status(sql::Dialect d, std::vector<std::int32_t> statuses);
// (queue, status, count); without a namespace every job counts.
sql::Statement count_jobs_by_queue_and_status(sql::Dialect d, const std::optional<std::string>& ns);
// (status, count) of one queue.
sql::Statement count_jobs_by_status_in_queue(sql::Dialect d, std::string_view queue,
                                             const std::optional<std::string>& ns);
// (status, count) of the whole table.
sql::Statement count_jobs_by_status(sql::Dialect d, const std::optional<std::string>& ns);

// ---- claim candidates -------------------------------------------------------

// Candidates read per claim of many jobs: min(4 × wanted, 400), the product
// saturating. 0 wanted gives 0: the claim answers empty without a transaction.
std::int64_t claim_scan_limit(std::uint64_t wanted);
// Candidates read by the single-job claim.
inline constexpr std::int64_t kSingleClaimScanLimit = 100;

struct ClaimScan {
  std::string queue;
  std::int64_t now = 0;               // jobs due at exactly now are candidates
  std::optional<std::string> ns;      // none: only jobs without a namespace
  std::int64_t scan_limit = 0;
  bool lifo = false;
};

// Pending, due jobs of the queue whose dependencies are all met, best first,
// summary columns. Exact namespace scope. PostgreSQL locks the rows it returns
// (FOR UPDATE SKIP LOCKED), so concurrent claimers get disjoint candidates;
// SQLite must run it inside BEGIN IMMEDIATE. Blocked jobs are left out by the
// query itself, so they never fill the scan window; the dependency test runs
// only for jobs flagged has_deps (the only ones with edges). Each claimed candidate is
// moved with mark_job_running() and re-read in full with select_job_by_id() in
// the same transaction.
sql::Statement select_pending_jobs_for_claim(sql::Dialect d, const ClaimScan& scan);

// One row (a constant) when the queue has a candidate select_pending_jobs_for_claim
// would return, none otherwise; no lock, no order, no payload read.
sql::Statement select_due_job_probe(sql::Dialect d, std::string_view queue, std::int64_t now,
                                    const std::optional<std::string>& ns);

// ---- debounce target --------------------------------------------------------

inline constexpr std::int64_t kDebounceScanLimit = 8;

// The 8 oldest pending jobs of the debounce group, summary columns, exact
// namespace scope; PostgreSQL: FOR UPDATE (waits for rows held elsewhere), run
// after advisory_xact_lock(debounce_lock_key(...)) in the same transaction;
// SQLite: inside BEGIN IMMEDIATE.
sql::Statement select_debounce_target(sql::Dialect d, std::string_view debounce_key,
                                      const std::optional<std::string>& ns);
// A stable 64-bit key of (namespace, debounce key), the same in every process:
// FNV-1a over a tag byte for the namespace's presence, the namespace, a zero
// byte and the key, read as a signed integer.
std::int64_t debounce_lock_key(std::string_view debounce_key, const std::optional<std::string>& ns);
// PostgreSQL only: SELECT pg_advisory_xact_lock($1).
sql::Statement advisory_xact_lock(std::int64_t key);
// Where a debounced enqueue slides its target: the earlier of created_at +
// max_wait_ms (saturating) and the new job's due time.
std::int64_t debounce_due(std::int64_t target_created_at, std::int64_t max_wait_ms,
                          std::int64_t new_scheduled_at);

// ---- fence read -------------------------------------------------------------

// (status, retry_count, namespace), LIMIT 1; judge with check_attempt_state().
// With `lock`, PostgreSQL adds FOR UPDATE so that the row stays as judged until
// the finishing transaction ends (SQLite: run it inside BEGIN IMMEDIATE).
sql::Statement select_job_attempt_state(sql::Dialect d, std::string_view id, bool lock);

}  // namespace kestal::statements
