// History of jobs beside the live table: bulk archiving of finished jobs, the
// bounded purges of the history tables with their retention counts, task log
// lines, task metrics and replay records. One family of the Storage seam
// (storage.hpp). Times are Unix milliseconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/model/error.hpp"
#include "kestal/model/history_documents.hpp"
#include "kestal/model/job.hpp"
#include "kestal/model/metric_documents.hpp"

namespace kestal {

// Retention cut-offs per history table; an absent one means the table has no
// age window.
struct RetentionCutoffs {
  std::optional<std::int64_t> archived_jobs;
  std::optional<std::int64_t> dead_letter;
  std::optional<std::int64_t> task_logs;
  std::optional<std::int64_t> task_metrics;
  std::optional<std::int64_t> job_errors;
};

// What a retention pass would remove, per table, in the order of the cut-offs.
struct RetentionCounts {
  std::int64_t archived_jobs = 0;
  std::int64_t dead_letter = 0;
  std::int64_t task_logs = 0;
  std::int64_t task_metrics = 0;
  std::int64_t job_errors = 0;
  bool operator==(const RetentionCounts&) const = default;
};

// The most rows one read of logs or metrics returns, whatever limit is asked.
inline constexpr std::int64_t kMaxHistoryReadRows = 10000;

class HistoryStore {
 public:
  virtual ~HistoryStore() = default;

  // Moves the jobs that finished (Complete, Failed, Dead, Cancelled) before
  // `cutoff` from the live table to the archive in one transaction; returns
  // how many were copied (an id already archived leaves the live table
  // uncounted).
  virtual Result<std::uint64_t> archive_old_jobs(std::int64_t cutoff) = 0;

  // One purge batch each: at most 500 rows of one table in one transaction;
  // the number of rows of that table removed. The _ttl_ batches take the
  // current time and remove rows whose own time to live has run out.
  virtual Result<std::uint64_t> purge_dead_batch(std::int64_t cutoff) = 0;
  virtual Result<std::uint64_t> purge_dead_no_ttl_batch(std::int64_t cutoff) = 0;
  virtual Result<std::uint64_t> purge_dead_ttl_batch(std::int64_t now) = 0;
  virtual Result<std::uint64_t> purge_task_logs_batch(std::int64_t cutoff) = 0;
  virtual Result<std::uint64_t> purge_metrics_batch(std::int64_t cutoff) = 0;
  virtual Result<std::uint64_t> purge_job_errors_batch(std::int64_t cutoff) = 0;
  // Complete archived jobs, with their errors, logs and metrics.
  virtual Result<std::uint64_t> purge_completed_batch(std::int64_t cutoff) = 0;
  // Archived jobs of any status, without their errors, logs and metrics.
  virtual Result<std::uint64_t> purge_completed_no_ttl_batch(std::int64_t cutoff) = 0;
  virtual Result<std::uint64_t> purge_completed_ttl_batch(std::int64_t now) = 0;

  // Counts what the retention purges would remove at these cut-offs, rows
  // whose own time to live has run out at `now` included; deletes nothing.
  virtual Result<RetentionCounts> dry_run_retention(const RetentionCutoffs& cutoffs, std::int64_t now) = 0;

  // Task log lines: stored with a new id and logged_at = now.
  virtual Result<void> write_task_log(std::string_view job_id, std::string_view task_name, std::string_view level,
                                      std::string_view message, const std::optional<std::string>& extra,
                                      const std::optional<std::string>& ns) = 0;
  // One job's lines, oldest first, at most min(limit, kMaxHistoryReadRows).
  virtual Result<std::vector<LogEntry>> get_task_logs(std::string_view job_id, const std::optional<std::string>& ns,
                                                      std::int64_t limit) = 0;
  // Lines since `since` (inclusive), newest first, at most
  // min(limit, kMaxHistoryReadRows); a negative limit reads nothing.
  virtual Result<std::vector<LogEntry>> query_task_logs(const std::optional<std::string>& task_name,
                                                        const std::optional<std::string>& level, std::int64_t since,
                                                        std::int64_t limit, const std::optional<std::string>& ns) = 0;

  // Task metrics: stored with a new id and recorded_at = now.
  virtual Result<void> record_metric(std::string_view task_name, std::string_view job_id, std::int64_t wall_time_ns,
                                     std::int64_t memory_bytes, bool succeeded,
                                     const std::optional<std::string>& ns) = 0;
  // Metrics since `since` (inclusive), newest first, at most
  // min(limit, kMaxHistoryReadRows).
  virtual Result<std::vector<MetricEntry>> get_metrics(const std::optional<std::string>& task_name,
                                                       std::int64_t since, const std::optional<std::string>& ns,
                                                       std::int64_t limit) = 0;

  // Replays of a job: stored with a new id and replayed_at = now.
  virtual Result<void> record_replay_history(std::string_view original_job_id, std::string_view replay_job_id,
                                             const std::optional<Bytes>& original_result,
                                             const std::optional<Bytes>& replay_result,
                                             const std::optional<std::string>& original_error,
                                             const std::optional<std::string>& replay_error) = 0;
  // Newest first.
  virtual Result<std::vector<ReplayHistoryEntry>> get_replay_history(std::string_view original_job_id) = 0;
};

// The purge loops: a batch runs again while it removed 500 rows, at most 200
// batches per call; the rows removed in all. The first failing batch ends the
// loop with its error (earlier batches stay committed).
Result<std::uint64_t> purge_dead(HistoryStore& store, std::int64_t cutoff);
Result<std::uint64_t> purge_completed(HistoryStore& store, std::int64_t cutoff);
Result<std::uint64_t> purge_task_logs(HistoryStore& store, std::int64_t cutoff);
Result<std::uint64_t> purge_metrics(HistoryStore& store, std::int64_t cutoff);
Result<std::uint64_t> purge_job_errors(HistoryStore& store, std::int64_t cutoff);
// Retention of dead letters and archived jobs: rows without their own time to
// live older than `cutoff` (only when there is one), then always the rows whose
// own time to live has run out at `now`.
Result<std::uint64_t> purge_dead_retention(HistoryStore& store, std::optional<std::int64_t> cutoff,
                                           std::int64_t now);
Result<std::uint64_t> purge_archived_retention(HistoryStore& store, std::optional<std::int64_t> cutoff,
                                               std::int64_t now);

}  // namespace kestal
