// SqlStorage: bulk archiving, history purges, task logs, metrics and replay records.
#include "sql_storage.hpp"

#include <algorithm>

#include "kestal/common/clock.hpp"
#include "kestal/storage/sql_common/archive_old_jobs.hpp"
#include "kestal/storage/sql_common/metrics.hpp"
#include "kestal/storage/sql_common/purge.hpp"
#include "kestal/storage/sql_common/replay.hpp"
#include "kestal/storage/sql_common/task_logs.hpp"

namespace kestal::storage {

using sql_common::PurgeKind;
using sql_common::SqlConn;

namespace {

// This bounds the upper side alone: a limit above kMaxHistoryReadRows comes back as
// kMaxHistoryReadRows, while zero and negative values pass through unchanged. That is why
// query_task_logs and get_metrics answer a limit below 1 before they call it.
std::int64_t read_limit(std::int64_t limit) { return std::min(limit, kMaxHistoryReadRows); }

}  // namespace

// The sql_common:: prefix in these bodies is required. Inside a member function the bare name
// would find the member itself, not the shared SQL function of the same name.
Result<std::uint64_t> SqlStorage::archive_old_jobs(std::int64_t cutoff) {
  return with_conn([&](SqlConn c) { return sql_common::archive_old_jobs(c, cutoff); });
}

// One call makes one purge_batch call on one connection and returns its count as it stands. There
// is no loop here, so a caller that wants to go on calls again, and the connection is back in the
// pool between the calls.
Result<std::uint64_t> SqlStorage::purge_dead_batch(std::int64_t cutoff) {
  return with_conn([&](SqlConn c) { return sql_common::purge_batch(c, PurgeKind::DeadByAge, cutoff); });
}

Result<std::uint64_t> SqlStorage::purge_dead_no_ttl_batch(std::int64_t cutoff) {
  return with_conn([&](SqlConn c) { return sql_common::purge_batch(c, PurgeKind::DeadNoTtl, cutoff); });
}

// The last argument of purge_batch changes its meaning with the kind: this one and ArchivedTtl get
// the current time, the other kinds get a cutoff. Both are plain 64-bit integers, so the compiler
// will not notice a mix-up.
Result<std::uint64_t> SqlStorage::purge_dead_ttl_batch(std::int64_t now) {
  return with_conn([&](SqlConn c) { return sql_common::purge_batch(c, PurgeKind::DeadTtl, now); });
}

Result<std::uint64_t> SqlStorage::purge_task_logs_batch(std::int64_t cutoff) {
  return with_conn([&](SqlConn c) { return sql_common::purge_batch(c, PurgeKind::TaskLogsByAge, cutoff); });
}

Result<std::uint64_t> SqlStorage::purge_metrics_batch(std::int64_t cutoff) {
  return with_conn([&](SqlConn c) { return sql_common::purge_batch(c, PurgeKind::MetricsByAge, cutoff); });
}

Result<std::uint64_t> SqlStorage::purge_job_errors_batch(std::int64_t cutoff) {
  return with_conn([&](SqlConn c) { return sql_common::purge_batch(c, PurgeKind::JobErrorsByAge, cutoff); });
}

Result<std::uint64_t> SqlStorage::purge_completed_batch(std::int64_t cutoff) {
  return with_conn([&](SqlConn c) { return sql_common::purge_batch(c, PurgeKind::CompletedByAge, cutoff); });
}

// The two TTL variants use the Archived kinds, while purge_completed_batch above uses
// CompletedByAge; the kind, not the method name, decides what is purged.
Result<std::uint64_t> SqlStorage::purge_completed_no_ttl_batch(std::int64_t cutoff) {
  return with_conn([&](SqlConn c) { return sql_common::purge_batch(c, PurgeKind::ArchivedNoTtl, cutoff); });
}

Result<std::uint64_t> SqlStorage::purge_completed_ttl_batch(std::int64_t now) {
  return with_conn([&](SqlConn c) { return sql_common::purge_batch(c, PurgeKind::ArchivedTtl, now); });
}

// Takes the cutoffs and the current time together, because the purges it stands beside need one or
// the other depending on their kind.
Result<RetentionCounts> SqlStorage::dry_run_retention(const RetentionCutoffs& cutoffs, std::int64_t now) {
  return with_conn([&](SqlConn c) { return sql_common::dry_run_retention(c, cutoffs, now); });
}

Result<void> SqlStorage::write_task_log(std::string_view job_id, std::string_view task_name, std::string_view level,
                                        std::string_view message, const std::optional<std::string>& extra,
                                        const std::optional<std::string>& ns) {
  // The views are copied into owned strings before a connection is checked out, so the copying
  // does not lengthen the time the connection is held. The fields are filled by position, and the
  // first four have the same type, so their order must follow NewTaskLog.
  const sql_common::NewTaskLog line{std::string(job_id), std::string(task_name), std::string(level),
                                    std::string(message), extra, ns};
  // The clock is read inside the lambda, after any wait for the pool, so the line carries the time
  // of the write rather than the time of the call.
  return with_conn([&](SqlConn c) { return sql_common::write_task_log(c, line, now_ms()); });
}

Result<std::vector<LogEntry>> SqlStorage::get_task_logs(std::string_view job_id, const std::optional<std::string>& ns,
                                                        std::int64_t limit) {
  return with_conn([&](SqlConn c) { return sql_common::get_task_logs(c, job_id, ns, read_limit(limit)); });
}

Result<std::vector<LogEntry>> SqlStorage::query_task_logs(const std::optional<std::string>& task_name,
                                                          const std::optional<std::string>& level, std::int64_t since,
                                                          std::int64_t limit, const std::optional<std::string>& ns) {
  // A limit of 0 or less is answered with an empty list, as a success and without touching the
  // pool.
  if (limit < 1) return std::vector<LogEntry>{};
  // The fields are in the query's order, not that of the parameters: since comes first here but
  // third in the signature. task_name, level and ns share a type, so swapping them would compile
  // and filter on the wrong column.
  const statements::TaskLogQuery q{since, task_name, level, ns, read_limit(limit)};
  return with_conn([&](SqlConn c) { return sql_common::query_task_logs(c, q); });
}

Result<void> SqlStorage::record_metric(std::string_view task_name, std::string_view job_id, std::int64_t wall_time_ns,
                                       std::int64_t memory_bytes, bool succeeded,
                                       const std::optional<std::string>& ns) {
  // wall_time_ns and memory_bytes are neighbours of the same type; keep them in this order.
  const sql_common::NewMetric m{std::string(task_name), std::string(job_id), wall_time_ns, memory_bytes, succeeded,
                                ns};
  return with_conn([&](SqlConn c) { return sql_common::record_metric(c, m, now_ms()); });
}

Result<std::vector<MetricEntry>> SqlStorage::get_metrics(const std::optional<std::string>& task_name,
                                                         std::int64_t since, const std::optional<std::string>& ns,
                                                         std::int64_t limit) {
  if (limit < 1) return std::vector<MetricEntry>{};
  const statements::TaskMetricQuery q{since, task_name, ns, read_limit(limit)};
  return with_conn([&](SqlConn c) { return sql_common::get_metrics(c, q); });
}

Result<void> SqlStorage::record_replay_history(std::string_view original_job_id, std::string_view replay_job_id,
                                               const std::optional<Bytes>& original_result,
                                               const std::optional<Bytes>& replay_result,
                                               const std::optional<std::string>& original_error,
                                               const std::optional<std::string>& replay_error) {
  // The fields go in as two pairs, the results and then the errors, with the original before the
  // replay in each pair. A swap within a pair would still compile.
  const sql_common::NewReplay r{std::string(original_job_id), std::string(replay_job_id), original_result,
                                replay_result, original_error, replay_error};
  return with_conn([&](SqlConn c) { return sql_common::record_replay_history(c, r, now_ms()); });
}

// Takes no limit, so unlike the log and metric reads it does not go through read_limit.
Result<std::vector<ReplayHistoryEntry>> SqlStorage::get_replay_history(std::string_view original_job_id) {
  return with_conn([&](SqlConn c) { return sql_common::get_replay_history(c, original_job_id); });
}

}  // namespace kestal::storage
