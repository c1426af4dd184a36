// Rows read from `jobs` and how they become `Job`s.
//
// The readers are templates over the connection layer's row type (anything with
// the accessors text/opt_text/i32/opt_i32/i64/opt_i64/bytes/opt_bytes/boolean by
// position, each returning Result<...>), so the statements stay free of any
// connection code.
#pragma once

#include <cstdint>
#include <cstddef>
#include <climits>
#include <string_view>
#include <vector>
#include <optional>
#include <string>

#include "kestal/model/error.hpp"
#include "kestal/model/job.hpp"

namespace kestal::statements {

// A row of the summary columns (kJobSummaryColumns), in column types: the job
// without payload and result.
struct JobSummaryRow {
  std::string id;
  std::string queue;
  std::string task_name;
  std::int32_t status = 0;
  std::int32_t priority = 0;
  std::int64_t created_at = 0;
  std::int64_t scheduled_at = 0;
  std::optional<std::int64_t> started_at;
  std::optional<std::int64_t> completed_at;
  std::int32_t retry_count = 0;
  std::int32_t max_retries = 0;
  std::optional<std::string> error;
  std::int64_t timeout_ms = 0;
  std::optional<std::string> unique_key;
  std::optional<std::int32_t> progress;
  std::optional<std::string> metadata;
  std::optional<std::string> notes;
  std::int64_t cancel_requested = 0;
  std::optional<std::int64_t> expires_at;
  std::optional<std::int64_t> result_ttl_ms;
  std::optional<std::string> namespace_;
  bool has_deps = false;
  std::optional<std::string> debounce_key;
};

// A row of the record columns (kJobRecordColumns): the summary values and the
// two byte columns.
struct JobRow : JobSummaryRow {
  Bytes payload;
  std::optional<Bytes> result;
};

// A stored status outside 0..5 reads as Pending.
JobStatus job_status_from_column(std::int64_t code);

// Field by field; a non-zero cancel_requested is true. From a summary row the
// payload is empty and the result absent.
Job to_job(JobRow row);
Job to_job(JobSummaryRow row);

// The fence read (status, retry_count, namespace).
struct JobAttemptState {
  std::int32_t status = 0;
  std::int32_t retry_count = 0;
  std::optional<std::string> namespace_;
};

// The attempt still holds the job when the row exists, is Running, has the
// attempt's retry count and, when the attempt names a namespace, carries that
// namespace. Otherwise ClaimLost for the job.
Result<void> check_attempt_state(const std::optional<JobAttemptState>& row, std::string_view job_id,
                                 std::int32_t attempt, const std::optional<std::string>& ns);

// The cancel-state read (cancel_requested, namespace).
struct JobCancelState {
  bool cancel_requested = false;
  std::optional<std::string> namespace_;
};

// True only for an existing row whose flag is set and, when the caller names a
// namespace, whose namespace is that one (a row without namespace then answers false).
bool cancel_requested_for(const std::optional<JobCancelState>& row, const std::optional<std::string>& ns);

// Statistics rows.
struct JobStatusCount {
  std::int32_t status = 0;
  std::int64_t count = 0;
};
struct JobQueueStatusCount {
  std::string queue;
  std::int32_t status = 0;
  std::int64_t count = 0;
};
struct SubscriptionBacklogAge {
  std::optional<std::string> topic;
  std::string subscription_name;
  std::optional<std::int64_t> oldest_created_at;
};
struct SubscriptionStatusCount {
  std::optional<std::string> topic;
  std::string subscription_name;
  std::int32_t status = 0;
  std::int64_t count = 0;
};

// ---- readers -------------------------------------------------------------

#define KESTAL_JOBS_READ(dst, expr) \
  do {                              \
    auto v_ = (expr);               \
    if (!v_) return std::unexpected(std::move(v_.error())); \
    (dst) = std::move(*v_);         \
  } while (0)

// A status column; a stored number that does not even fit 32 bits reads as -1
// (and so as Pending).
template <class Row>
Result<std::int32_t> read_status_code(const Row& r, std::size_t i) {
  KESTAL_TRY_ASSIGN(auto v, r.i64(i));
  if (v < INT32_MIN || v > INT32_MAX) return -1;
  return static_cast<std::int32_t>(v);
}

namespace detail {

// Reads the summary values of a row; `at(i)` is the row position of summary
// column i (the record columns interleave payload and result).
template <class Row, class At>
Result<void> read_summary_values(const Row& r, JobSummaryRow& j, At at) {
  KESTAL_JOBS_READ(j.id, r.text(at(0)));
  KESTAL_JOBS_READ(j.queue, r.text(at(1)));
  KESTAL_JOBS_READ(j.task_name, r.text(at(2)));
  KESTAL_JOBS_READ(j.status, read_status_code(r, at(3)));
  KESTAL_JOBS_READ(j.priority, r.i32(at(4)));
  KESTAL_JOBS_READ(j.created_at, r.i64(at(5)));
  KESTAL_JOBS_READ(j.scheduled_at, r.i64(at(6)));
  KESTAL_JOBS_READ(j.started_at, r.opt_i64(at(7)));
  KESTAL_JOBS_READ(j.completed_at, r.opt_i64(at(8)));
  KESTAL_JOBS_READ(j.retry_count, r.i32(at(9)));
  KESTAL_JOBS_READ(j.max_retries, r.i32(at(10)));
  KESTAL_JOBS_READ(j.error, r.opt_text(at(11)));
  KESTAL_JOBS_READ(j.timeout_ms, r.i64(at(12)));
  KESTAL_JOBS_READ(j.unique_key, r.opt_text(at(13)));
  KESTAL_JOBS_READ(j.progress, r.opt_i32(at(14)));
  KESTAL_JOBS_READ(j.metadata, r.opt_text(at(15)));
  KESTAL_JOBS_READ(j.notes, r.opt_text(at(16)));
  KESTAL_JOBS_READ(j.cancel_requested, r.i64(at(17)));
  KESTAL_JOBS_READ(j.expires_at, r.opt_i64(at(18)));
  KESTAL_JOBS_READ(j.result_ttl_ms, r.opt_i64(at(19)));
  KESTAL_JOBS_READ(j.namespace_, r.opt_text(at(20)));
  KESTAL_JOBS_READ(j.has_deps, r.boolean(at(21)));
  KESTAL_JOBS_READ(j.debounce_key, r.opt_text(at(22)));
  return {};
}

// Every row read with `read_one` (row -> Result<T>), stopping at the first error.
template <class T, class Rows, class ReadOne>
Result<std::vector<T>> read_each(const Rows& rows, ReadOne read_one) {
  std::vector<T> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    KESTAL_TRY_ASSIGN(auto v, read_one(r));
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace detail

template <class Row>
Result<JobSummaryRow> read_job_summary_row(const Row& r) {
  JobSummaryRow j;
  KESTAL_TRY(detail::read_summary_values(r, j, [](std::size_t i) { return i; }));
  return j;
}

template <class Row>
Result<JobRow> read_job_row(const Row& r) {
  JobRow j;
  // payload sits at 3 and result at 12 among the record columns.
  auto at = [](std::size_t i) -> std::size_t { return i < 3 ? i : i < 11 ? i + 1 : i + 2; };
  KESTAL_TRY(detail::read_summary_values(r, j, at));
  KESTAL_JOBS_READ(j.payload, r.bytes(3));
  KESTAL_JOBS_READ(j.result, r.opt_bytes(12));
  return j;
}

// Every row of a record-column read, as jobs.
template <class Rows>
Result<std::vector<Job>> read_jobs(const Rows& rows) {
  return detail::read_each<Job>(rows, [](const auto& r) -> Result<Job> {
    KESTAL_TRY_ASSIGN(auto j, read_job_row(r));
    return to_job(std::move(j));
  });
}

// Every row of a summary-column read, as jobs (empty payloads, no results).
template <class Rows>
Result<std::vector<Job>> read_job_summaries(const Rows& rows) {
  return detail::read_each<Job>(rows, [](const auto& r) -> Result<Job> {
    KESTAL_TRY_ASSIGN(auto j, read_job_summary_row(r));
    return to_job(std::move(j));
  });
}

// The first row of a record-column read, if any.
template <class Rows>
Result<std::optional<Job>> read_first_job(const Rows& rows) {
  if (rows.empty()) return std::optional<Job>{};
  KESTAL_TRY_ASSIGN(auto j, read_job_row(rows[0]));
  return std::optional<Job>(to_job(std::move(j)));
}

template <class Rows>
Result<std::optional<JobAttemptState>> read_attempt_state(const Rows& rows) {
  if (rows.empty()) return std::optional<JobAttemptState>{};
  JobAttemptState s;
  KESTAL_JOBS_READ(s.status, rows[0].i32(0));
  KESTAL_JOBS_READ(s.retry_count, rows[0].i32(1));
  KESTAL_JOBS_READ(s.namespace_, rows[0].opt_text(2));
  return std::optional<JobAttemptState>(std::move(s));
}

template <class Rows>
Result<std::optional<JobCancelState>> read_cancel_state(const Rows& rows) {
  if (rows.empty()) return std::optional<JobCancelState>{};
  JobCancelState s;
  KESTAL_JOBS_READ(s.cancel_requested, rows[0].boolean(0));
  KESTAL_JOBS_READ(s.namespace_, rows[0].opt_text(1));
  return std::optional<JobCancelState>(std::move(s));
}

// One COUNT(*) row.
template <class Rows>
Result<std::int64_t> read_count(const Rows& rows) {
  if (rows.empty()) return std::unexpected(CoreError::storage("count query returned no row"));
  return rows[0].i64(0);
}

// Rows of (status, count).
template <class Rows>
Result<std::vector<JobStatusCount>> read_status_counts(const Rows& rows) {
  return detail::read_each<JobStatusCount>(rows, [](const auto& r) -> Result<JobStatusCount> {
    JobStatusCount c;
    KESTAL_JOBS_READ(c.status, r.i32(0));
    KESTAL_JOBS_READ(c.count, r.i64(1));
    return c;
  });
}

// Rows of (queue, status, count).
template <class Rows>
Result<std::vector<JobQueueStatusCount>> read_queue_status_counts(const Rows& rows) {
  return detail::read_each<JobQueueStatusCount>(rows, [](const auto& r) -> Result<JobQueueStatusCount> {
    JobQueueStatusCount c;
    KESTAL_JOBS_READ(c.queue, r.text(0));
    KESTAL_JOBS_READ(c.status, r.i32(1));
    KESTAL_JOBS_READ(c.count, r.i64(2));
    return c;
  });
}

// Rows of (topic, subscription_name, min(created_at)).
template <class Rows>
Result<std::vector<SubscriptionBacklogAge>> read_backlog_ages(const Rows& rows) {
  return detail::read_each<SubscriptionBacklogAge>(rows, [](const auto& r) -> Result<SubscriptionBacklogAge> {
    SubscriptionBacklogAge a;
    KESTAL_JOBS_READ(a.topic, r.opt_text(0));
    KESTAL_JOBS_READ(a.subscription_name, r.text(1));
    KESTAL_JOBS_READ(a.oldest_created_at, r.opt_i64(2));
    return a;
  });
}

// Rows of (topic, subscription_name, status, count).
template <class Rows>
Result<std::vector<SubscriptionStatusCount>> read_subscription_status_counts(const Rows& rows) {
  return detail::read_each<SubscriptionStatusCount>(rows, [](const auto& r) -> Result<SubscriptionStatusCount> {
    SubscriptionStatusCount c;
    KESTAL_JOBS_READ(c.topic, r.opt_text(0));
    KESTAL_JOBS_READ(c.subscription_name, r.text(1));
    KESTAL_JOBS_READ(c.status, r.i32(2));
    KESTAL_JOBS_READ(c.count, r.i64(3));
    return c;
  });
}

#undef KESTAL_JOBS_READ

}  // namespace kestal::statements
