#include "kestal/statements/jobs_queries.hpp"

#include <algorithm>
#include <bit>

#include "kestal/common/saturating.hpp"
#include "kestal/statements/jobs_columns.hpp"
#include "kestal/statements/jobs_predicates.hpp"

namespace kestal::statements {

namespace {

std::int32_t code(JobStatus s) { return job_status_code(s); }

sql::Select jobs_select(std::vector<sql::Expr> columns) { return sql::Select(std::string(kJobsTable), std::move(columns)); }

sql::Statement record_read(sql::Dialect d, sql::Expr where, std::int64_t limit, bool lock = false) {
  return jobs_select(jobs_record_columns())
      .where(std::move(where))
      .limit(limit)
      .lock(lock ? sql::Lock::ForUpdate : sql::Lock::None)
      .render(d);
}

}  // namespace

sql::Statement select_job_by_id(sql::Dialect d, std::string_view id, bool lock) {
  return record_read(d, jobs_pred_id(id), 1, lock);
}

sql::Statement select_job_by_id_for_share(sql::Dialect d, std::string_view id) {
  return jobs_select(jobs_record_columns()).where(jobs_pred_id(id)).limit(1).lock(sql::Lock::ForShare).render(d);
}

sql::Statement select_jobs_by_ids(sql::Dialect d, std::span<const std::string> ids) {
  return jobs_select(jobs_record_columns()).where(jobs_pred_ids(ids)).render(d);
}

sql::Statement select_job_by_id_and_status(sql::Dialect d, std::string_view id, JobStatus status, bool lock) {
  return record_read(d, jobs_pred_id_and_status(id, code(status)), 1, lock);
}

sql::Statement select_expired_pending_jobs(sql::Dialect d, std::int64_t now, bool lock) {
  return record_read(d,
                     sql::and_(jobs_pred_status_and_expires_set(code(JobStatus::Pending)), jobs_pred_expires_before(now)),
                     kJobMaintenanceBatch, lock);
}

sql::Statement select_jobs_in_queue_with_status(sql::Dialect d, std::string_view queue, JobStatus status,
                                                bool lock) {
  return record_read(d, sql::and_(jobs_pred_status(status), jobs_pred_queue(queue)), kJobMaintenanceBatch, lock);
}

sql::Statement select_jobs_of_task_with_status(sql::Dialect d, std::string_view task_name, JobStatus status,
                                                bool lock) {
  return record_read(d, sql::and_(jobs_pred_status(status), jobs_pred_task_name(task_name)), kJobMaintenanceBatch,
                     lock);
}

sql::Statement select_cancel_requested(sql::Dialect d, std::string_view id) {
  return jobs_select({jobs_col("cancel_requested"), jobs_col("namespace")}).where(jobs_pred_id(id)).limit(1).render(d);
}

sql::Statement count_jobs_in_queue_with_status(sql::Dialect d, std::string_view queue, JobStatus status) {
  return jobs_select({sql::count_all()}).where(jobs_pred_queue_and_status(queue, code(status))).render(d);
}

sql::Statement count_unfinished_dependencies(sql::Dialect d, std::span<const std::string> ids) {
  return jobs_select({sql::count_all()})
      .where(jobs_pred_ids_and_status_not(ids, code(JobStatus::Complete)))
      .render(d);
}

sql::Statement select_subscription_backlog_age(sql::Dialect d) {
  return jobs_select({jobs_col("topic"), jobs_col("subscription_name"), sql::min_of(jobs_col("created_at"))})
      .where(jobs_pred_subscribed_with_status(code(JobStatus::Pending)))
      .group_by({jobs_col("topic"), jobs_col("subscription_name")})
      .render(d);
}

sql::Statement count_subscription_jobs_by_status(sql::Dialect d, std::vector<std::int32_t> statuses) {
  return jobs_select({jobs_col("topic"), jobs_col("subscription_name"), jobs_col("status"),
                      sql::count_of(jobs_col("id"))})
      .where(jobs_pred_subscribed_with_statuses(std::move(statuses)))
      .group_by({jobs_col("topic"), jobs_col("subscription_name"), jobs_col("status")})
      .render(d);
}

sql::Statement count_jobs_by_queue_and_status(sql::Dialect d, const std::optional<std::string>& ns) {
  auto s = jobs_select({jobs_col("queue"), jobs_col("status"), sql::count_of(jobs_col("id"))});
  if (ns) s.where(jobs_pred_namespace(*ns));
  return s.group_by({jobs_col("queue"), jobs_col("status")}).render(d);
}

sql::Statement count_jobs_by_status_in_queue(sql::Dialect d, std::string_view queue,
                                             const std::optional<std::string>& ns) {
  auto s = jobs_select({jobs_col("status"), sql::count_of(jobs_col("id"))});
  s.where(jobs_pred_queue(queue));
  if (ns) s.where(jobs_pred_namespace(*ns));
  return s.group_by({jobs_col("status")}).render(d);
}

sql::Statement count_jobs_by_status(sql::Dialect d, const std::optional<std::string>& ns) {
  auto s = jobs_select({jobs_col("status"), sql::count_of(jobs_col("id"))});
  if (ns) s.where(jobs_pred_namespace(*ns));
  return s.group_by({jobs_col("status")}).render(d);
}

std::int64_t claim_scan_limit(std::uint64_t wanted) {
  constexpr std::uint64_t cap = 400;
  if (wanted == 0) return 0;
  // 4 × wanted exceeds the cap as soon as wanted does cap / 4: no product needed.
  return static_cast<std::int64_t>(wanted >= cap / 4 ? cap : wanted * 4);
}

namespace {

sql::Expr claimable_where(const ClaimScan& scan) {
  std::optional<sql::Expr> where = jobs_pred_claimable(scan.queue, code(JobStatus::Pending), scan.now);
  scope_namespace_exact(where, scan.ns);
  // Only a job enqueued with dependencies has edges: testing the flag first
  // keeps the dependency test off every other row, and lets the planner walk
  // the claim index in claim order instead of sorting the whole queue.
  sql::and_where(where, sql::or_(sql::not_(jobs_col("has_deps")), jobs_pred_dependencies_met()));
  return std::move(*where);
}

}  // namespace

sql::Statement select_pending_jobs_for_claim(sql::Dialect d, const ClaimScan& scan) {
  return jobs_select(jobs_summary_columns())
      .where(claimable_where(scan))
      .order_by(scan.lifo ? claim_order_lifo() : claim_order_fifo())
      .limit(scan.scan_limit)
      .lock(sql::Lock::ForUpdateSkipLocked)
      .render(d);
}

sql::Statement select_due_job_probe(sql::Dialect d, std::string_view queue, std::int64_t now,
                                    const std::optional<std::string>& ns) {
  const ClaimScan scan{std::string(queue), now, ns, 1, false};
  return jobs_select({sql::lit(sql::int4(1))}).where(claimable_where(scan)).limit(1).render(d);
}

sql::Statement select_debounce_target(sql::Dialect d, std::string_view debounce_key,
                                      const std::optional<std::string>& ns) {
  std::optional<sql::Expr> where = jobs_pred_debounce_candidate(debounce_key, code(JobStatus::Pending));
  scope_namespace_exact(where, ns);
  return jobs_select(jobs_summary_columns())
      .where(std::move(*where))
      .order_by(jobs_order_oldest_first())
      .limit(kDebounceScanLimit)
      .lock(sql::Lock::ForUpdate)
      .render(d);
}

std::int64_t debounce_lock_key(std::string_view debounce_key, const std::optional<std::string>& ns) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  auto feed = [&h](unsigned char b) {
    h ^= b;
    h *= 0x100000001b3ULL;
  };
  feed(ns ? 1 : 0);
  if (ns)
    for (char c : *ns) feed(static_cast<unsigned char>(c));
  feed(0);
  for (char c : debounce_key) feed(static_cast<unsigned char>(c));
  return std::bit_cast<std::int64_t>(h);
}

sql::Statement advisory_xact_lock(std::int64_t key) {
  return sql::Statement{"SELECT pg_advisory_xact_lock($1)", {sql::int8(key)}, true};
}

std::int64_t debounce_due(std::int64_t target_created_at, std::int64_t max_wait_ms, std::int64_t new_scheduled_at) {
  return std::min(sat_add(target_created_at, max_wait_ms), new_scheduled_at);
}

sql::Statement select_job_attempt_state(sql::Dialect d, std::string_view id, bool lock) {
  return jobs_select({jobs_col("status"), jobs_col("retry_count"), jobs_col("namespace")})
      .where(jobs_pred_id(id))
      .limit(1)
      .lock(lock ? sql::Lock::ForUpdate : sql::Lock::None)
      .render(d);
}

}  // namespace kestal::statements
