// Lookups, statistics and counts of SqlStorage: reads only, each on one
// connection, none in a transaction.
#include "sql_storage.hpp"

#include "kestal/storage/sql_common/archive.hpp"
#include "kestal/storage/sql_common/dependencies.hpp"
#include "kestal/storage/sql_common/job_errors.hpp"
#include "kestal/storage/sql_common/job_listings.hpp"

namespace kestal::storage {

using sql_common::SqlConn;

namespace {

// Copies by position: counts 0 to 5 become the first six members of QueueStats in declaration
// order. Counts of {3, 1, 0, 0, 0, 0} put 3 in the first member and 1 in the second, so a
// reordering of either type has to be matched in the other or the numbers land under the wrong
// status.
QueueStats to_queue_stats(const sql_common::StatusCounts& c) {
  return QueueStats{c[0], c[1], c[2], c[3], c[4], c[5]};
}

}  // namespace

// Both the id and the namespace go into the query itself; nothing is filtered here afterwards.
Result<std::optional<Job>> SqlStorage::get_job(std::string_view id, const std::optional<std::string>& ns) {
  return with_conn([&](SqlConn c) { return sql_common::get_job(c, id, ns); });
}

Result<QueueStats> SqlStorage::stats(const std::optional<std::string>& ns) {
  // On a failure the macro returns the error from this method, so the conversion below sees real
  // counts. By then the connection has already been given back.
  KESTAL_TRY_ASSIGN(auto counts, with_conn([&](SqlConn c) { return sql_common::job_stats(c, ns); }));
  return to_queue_stats(counts);
}

Result<QueueStats> SqlStorage::stats_by_queue(std::string_view queue, const std::optional<std::string>& ns) {
  KESTAL_TRY_ASSIGN(auto counts, with_conn([&](SqlConn c) { return sql_common::job_stats_by_queue(c, queue, ns); }));
  return to_queue_stats(counts);
}

Result<std::map<std::string, QueueStats>> SqlStorage::stats_all_queues(const std::optional<std::string>& ns) {
  KESTAL_TRY_ASSIGN(auto per_queue, with_conn([&](SqlConn c) { return sql_common::job_stats_all_queues(c, ns); }));
  std::map<std::string, QueueStats> out;
  // A queue that has no entry in per_queue is missing from the result rather than listed with
  // zeros, so a caller looking up one queue must allow for its absence. The map hands the queues
  // out in order of name.
  for (auto& [queue, counts] : per_queue) out.emplace(queue, to_queue_stats(counts));
  return out;
}

Result<std::uint64_t> SqlStorage::count_running_by_task(std::string_view task_name,
                                                        const std::optional<std::string>& ns) {
  return with_conn([&](SqlConn c) { return sql_common::count_running_by_task(c, task_name, ns); });
}

// Takes no namespace, unlike count_running_by_task above, so a caller cannot narrow this count to
// one.
Result<std::uint64_t> SqlStorage::count_pending_by_queue(std::string_view queue) {
  return with_conn([&](SqlConn c) { return sql_common::count_pending_by_queue(c, queue); });
}

Result<std::vector<std::string>> SqlStorage::get_dependencies(std::string_view job_id,
                                                              const std::optional<std::string>& ns) {
  // An absent namespace is passed on as an empty optional, which remains distinct from a namespace
  // whose name is the empty string.
  return with_conn([&](SqlConn c) { return sql_common::get_dependencies(c, job_id, ns); });
}

Result<std::vector<std::string>> SqlStorage::get_dependents(std::string_view job_id,
                                                            const std::optional<std::string>& ns) {
  return with_conn([&](SqlConn c) { return sql_common::get_dependents(c, job_id, ns); });
}

Result<std::vector<JobError>> SqlStorage::get_job_errors(std::string_view job_id,
                                                         const std::optional<std::string>& ns) {
  return with_conn([&](SqlConn c) { return sql_common::get_job_errors(c, job_id, ns); });
}

}  // namespace kestal::storage
