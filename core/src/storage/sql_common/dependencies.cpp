#include "kestal/storage/sql_common/dependencies.hpp"

#include <deque>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "kestal/model/job.hpp"
#include "kestal/common/uuid.hpp"
#include "kestal/statements/archive.hpp"
#include "kestal/statements/dependencies.hpp"
#include "kestal/statements/jobs_listings.hpp"
#include "kestal/statements/jobs_rows.hpp"
#include "kestal/storage/sql_common/archive.hpp"
#include "kestal/storage/sql_common/purge.hpp"

namespace kestal::storage::sql_common {

namespace st = kestal::statements;

namespace {

Result<std::vector<std::string>> query_ids(SqlConn c, const sql::Statement& stmt) {
  KESTAL_TRY_ASSIGN(auto rows, c.query(stmt));
  return read_texts(rows);
}

// Without a namespace there is no lookup; with one the job must be visible.
Result<bool> visible(SqlConn c, std::string_view job_id, const std::optional<std::string>& ns) {
  if (!ns) return true;
  KESTAL_TRY_ASSIGN(auto job, get_job(c, job_id, ns));
  return job.has_value();
}

}  // namespace

Result<void> check_new_dependencies(SqlConn tx, std::span<const std::string> depends_on,
                                    const std::optional<std::string>& ns) {
  // One order for every enqueue: an accepted archived dependency stays locked
  // until the enqueue ends, and two enqueues that lock the same rows in
  // different orders would deadlock.
  const std::set<std::string> ordered(depends_on.begin(), depends_on.end());
  for (const auto& dep : ordered) {
    KESTAL_TRY_ASSIGN(auto ok, lookup_job(tx, dep, ns));
    if (!ok) return std::unexpected(CoreError::dependency_not_found(std::string(kDependencyRefused)));
  }
  return {};
}

Result<void> insert_dependencies(SqlConn tx, std::string_view job_id, std::span<const std::string> depends_on) {
  for (const auto& dep : depends_on) {
    KESTAL_TRY(tx.execute(st::insert_job_dependency(tx.dialect(), new_uuid(), job_id, dep)));
  }
  return {};
}

Result<std::vector<std::string>> get_dependencies(SqlConn c, std::string_view job_id,
                                                  const std::optional<std::string>& ns) {
  KESTAL_TRY_ASSIGN(auto v, visible(c, job_id, ns));
  if (!v) return std::vector<std::string>{};
  return query_ids(c, st::select_dependencies_of(c.dialect(), job_id));
}

Result<std::vector<std::string>> get_dependents(SqlConn c, std::string_view job_id,
                                                const std::optional<std::string>& ns) {
  KESTAL_TRY_ASSIGN(auto v, visible(c, job_id, ns));
  if (!v) return std::vector<std::string>{};
  return query_ids(c, st::select_dependents_of(c.dialect(), job_id));
}

Result<bool> dependencies_satisfied(SqlConn tx, std::string_view job_id) {
  KESTAL_TRY_ASSIGN(auto deps, query_ids(tx, st::select_dependencies_of(tx.dialect(), job_id)));
  std::set<std::string> unmet(deps.begin(), deps.end());
  const std::vector<std::string> distinct(unmet.begin(), unmet.end());
  const auto complete = job_status_code(JobStatus::Complete);
  for (const auto& chunk : chunk_ids(distinct, kIdChunk)) {
    for (const auto& stmt : {st::select_complete_live_ids(tx.dialect(), chunk),
                             st::select_archived_ids_in_status(tx.dialect(), chunk, complete)}) {
      KESTAL_TRY_ASSIGN(auto done, query_ids(tx, stmt));
      for (const auto& id : done) unmet.erase(id);
    }
  }
  return unmet.empty();
}

Result<std::vector<std::string>> collect_dependents(SqlConn c, std::string_view root_id) {
  std::unordered_set<std::string> seen{std::string(root_id)};
  std::vector<std::string> order;
  std::deque<std::string> queue{std::string(root_id)};
  while (!queue.empty()) {
    const std::string current = std::move(queue.front());
    queue.pop_front();
    KESTAL_TRY_ASSIGN(auto next, query_ids(c, st::select_dependents_of(c.dialect(), current)));
    for (auto& id : next) {
      if (!seen.insert(id).second) continue;
      order.push_back(id);
      queue.push_back(std::move(id));
    }
  }
  return order;
}

std::string cascade_error_text(std::string_view reason, std::string_view root_id) {
  return fmt::format("{}: {}", reason, root_id);
}

Result<std::vector<std::string>> cascade_dependents_in_tx(SqlConn tx, std::string_view root_id,
                                                          std::string_view reason,
                                                          const std::optional<std::string>& ns, std::int64_t now) {
  KESTAL_TRY_ASSIGN(auto ids, collect_dependents(tx, root_id));
  std::vector<std::string> cancelled;
  if (ids.empty()) return cancelled;
  const std::string error = cascade_error_text(reason, root_id);
  for (const auto& chunk : chunk_ids(ids, kIdChunk)) {
    KESTAL_TRY_ASSIGN(auto rows, tx.query(st::select_pending_dependents(tx.dialect(), chunk, ns, true)));
    KESTAL_TRY_ASSIGN(auto jobs, st::read_jobs(rows));
    for (auto& job : jobs) {
      job.status = JobStatus::Cancelled;
      job.completed_at = now;
      job.error = error;
      KESTAL_TRY(archive_job(tx, job));
      cancelled.push_back(job.id);
    }
  }
  return cancelled;
}

}  // namespace kestal::storage::sql_common
