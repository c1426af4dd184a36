// Rows read from `jobs` and how they become `Job`s.
//
// The readers are templates over the row type (anything with the accessors
// text/opt_text/i32/opt_i32/i64/opt_i64/bytes/opt_bytes/boolean by position,
// each returning Result<...>), read with db::RowReader and db::read_all, so the
// statements stay free of any connection code.
#pragma once

#include <cstdint>
#include <cstddef>
#include <climits>
#include <string_view>
#include <vector>
#include <optional>
#include <string>

#include "kestal/db/rows.hpp"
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
  SharedBytes payload;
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
void read_summary_values(const Row& r, JobSummaryRow& j, At at, db::RowReader& rd) {
  j.id = rd(r.text(at(0)));
  j.queue = rd(r.text(at(1)));
  j.task_name = rd(r.text(at(2)));
  j.status = rd(read_status_code(r, at(3)));
  j.priority = rd(r.i32(at(4)));
  j.created_at = rd(r.i64(at(5)));
  j.scheduled_at = rd(r.i64(at(6)));
  j.started_at = rd(r.opt_i64(at(7)));
  j.completed_at = rd(r.opt_i64(at(8)));
  j.retry_count = rd(r.i32(at(9)));
  j.max_retries = rd(r.i32(at(10)));
  j.error = rd(r.opt_text(at(11)));
  j.timeout_ms = rd(r.i64(at(12)));
  j.unique_key = rd(r.opt_text(at(13)));
  j.progress = rd(r.opt_i32(at(14)));
  j.metadata = rd(r.opt_text(at(15)));
  j.notes = rd(r.opt_text(at(16)));
  j.cancel_requested = rd(r.i64(at(17)));
  j.expires_at = rd(r.opt_i64(at(18)));
  j.result_ttl_ms = rd(r.opt_i64(at(19)));
  j.namespace_ = rd(r.opt_text(at(20)));
  j.has_deps = rd(r.boolean(at(21)));
  j.debounce_key = rd(r.opt_text(at(22)));
}

}  // namespace detail

template <class Row>
Result<JobSummaryRow> read_job_summary_row(const Row& r) {
  JobSummaryRow j;
  db::RowReader rd;
  detail::read_summary_values(r, j, [](std::size_t i) { return i; }, rd);
  if (rd.failed()) return std::unexpected(rd.error());
  return j;
}

template <class Row>
Result<JobRow> read_job_row(const Row& r) {
  JobRow j;
  db::RowReader rd;
  // payload sits at 3 and result at 12 among the record columns.
  auto at = [](std::size_t i) -> std::size_t { return i < 3 ? i : i < 11 ? i + 1 : i + 2; };
  detail::read_summary_values(r, j, at, rd);
  j.payload = rd(r.shared_bytes(3));
  j.result = rd(r.opt_bytes(12));
  if (rd.failed()) return std::unexpected(rd.error());
  return j;
}

// Every row of a record-column read, as jobs.
template <class Rows>
Result<std::vector<Job>> read_jobs(const Rows& rows) {
  return db::read_all<Job>(rows, [](const auto& r) -> Result<Job> {
    KESTAL_TRY_ASSIGN(auto j, read_job_row(r));
    return to_job(std::move(j));
  });
}

// Every row of a summary-column read, as jobs (empty payloads, no results).
template <class Rows>
Result<std::vector<Job>> read_job_summaries(const Rows& rows) {
  return db::read_all<Job>(rows, [](const auto& r) -> Result<Job> {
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
  db::RowReader rd;
  JobAttemptState s{rd(rows[0].i32(0)), rd(rows[0].i32(1)), rd(rows[0].opt_text(2))};
  if (rd.failed()) return std::unexpected(rd.error());
  return std::optional<JobAttemptState>(std::move(s));
}

template <class Rows>
Result<std::optional<JobCancelState>> read_cancel_state(const Rows& rows) {
  if (rows.empty()) return std::optional<JobCancelState>{};
  db::RowReader rd;
  JobCancelState s{rd(rows[0].boolean(0)), rd(rows[0].opt_text(1))};
  if (rd.failed()) return std::unexpected(rd.error());
  return std::optional<JobCancelState>(std::move(s));
}

// The COUNT(*) of a read that always yields exactly one row: no row at all is
// a storage error (db::count_or_zero is the lenient reading).
template <class Rows>
Result<std::int64_t> read_required_count(const Rows& rows) {
  if (rows.empty()) return std::unexpected(CoreError::storage("count query returned no row"));
  return rows[0].i64(0);
}

// Rows of (status, count).
template <class Rows>
Result<std::vector<JobStatusCount>> read_status_counts(const Rows& rows) {
  return db::read_all<JobStatusCount>(rows, [](const auto& r) -> Result<JobStatusCount> {
    db::RowReader rd;
    JobStatusCount c{rd(r.i32(0)), rd(r.i64(1))};
    if (rd.failed()) return std::unexpected(rd.error());
    return c;
  });
}

// Rows of (queue, status, count).
template <class Rows>
Result<std::vector<JobQueueStatusCount>> read_queue_status_counts(const Rows& rows) {
  return db::read_all<JobQueueStatusCount>(rows, [](const auto& r) -> Result<JobQueueStatusCount> {
    db::RowReader rd;
    JobQueueStatusCount c{rd(r.text(0)), rd(r.i32(1)), rd(r.i64(2))};
    if (rd.failed()) return std::unexpected(rd.error());
    return c;
  });
}

// Rows of (topic, subscription_name, min(created_at)).
template <class Rows>
Result<std::vector<SubscriptionBacklogAge>> read_backlog_ages(const Rows& rows) {
  return db::read_all<SubscriptionBacklogAge>(rows, [](const auto& r) -> Result<SubscriptionBacklogAge> {
    db::RowReader rd;
    SubscriptionBacklogAge a{rd(r.opt_text(0)), rd(r.text(1)), rd(r.opt_i64(2))};
    if (rd.failed()) return std::unexpected(rd.error());
    return a;
  });
}

// Rows of (topic, subscription_name, status, count).
template <class Rows>
Result<std::vector<SubscriptionStatusCount>> read_subscription_status_counts(const Rows& rows) {
  return db::read_all<SubscriptionStatusCount>(rows, [](const auto& r) -> Result<SubscriptionStatusCount> {
    db::RowReader rd;
    SubscriptionStatusCount c{rd(r.opt_text(0)), rd(r.text(1)), rd(r.i32(2)), rd(r.i64(3))};
    if (rd.failed()) return std::unexpected(rd.error());
    return c;
  });
}

}  // namespace kestal::statements
