#include "kestal/storage/sql_common/dependencies.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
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

namespace {

// The edges out of every job reachable from `roots` over "waits for" edges:
// each job's dependents as stored. Read a level at a time, one statement per
// level (a list of ids at a time on SQLite) whatever the level's width; every
// job is expanded once, so cycles and repeated edges end the walk.
using DependentsOf = std::unordered_map<std::string, std::vector<std::string>>;

// Reads the edges out of the jobs of `level` (again, for those read before)
// and out of every job they reach that `reached` does not hold yet, into
// `graph`.
Result<void> read_dependents_into(SqlConn c, DependentsOf& graph, std::unordered_set<std::string>& reached,
                                  std::vector<std::string> level) {
  while (!level.empty()) {
    std::vector<std::string> next;
    for (auto& list : id_lists(c, level)) {
      for (const auto& id : list) graph.erase(id);
      const std::size_t n = list.size();
      KESTAL_TRY_ASSIGN(auto rows, c.query(kept_prepared(c, st::select_edges_to(c.dialect(), std::move(list)), n)));
      for (const auto& r : rows) {
        RowReader rd;
        auto target = rd(r.text(0));
        auto waiting = rd(r.text(1));
        if (rd.failed()) return std::unexpected(rd.error());
        if (reached.insert(waiting).second) next.push_back(waiting);
        graph[std::move(target)].push_back(std::move(waiting));
      }
    }
    level = std::move(next);
  }
  return {};
}

Result<DependentsOf> read_dependents(SqlConn c, std::span<const std::string> roots) {
  DependentsOf graph;
  std::unordered_set<std::string> reached(roots.begin(), roots.end());
  KESTAL_TRY(read_dependents_into(c, graph, reached, std::vector<std::string>(reached.begin(), reached.end())));
  return graph;
}

// Breadth first from `root` over `graph`, without the root; `visit` is called
// once per job reached, in order, unless `seen` holds it already (it is then
// passed over with everything behind it, which the walk that saw it reached).
template <class Visit>
void walk(const DependentsOf& graph, const std::string& root, std::unordered_set<std::string>& seen, Visit&& visit) {
  if (!seen.insert(root).second) return;
  std::vector<const std::string*> order{&root};
  for (std::size_t i = 0; i < order.size(); ++i) {
    auto edges = graph.find(*order[i]);
    if (edges == graph.end()) continue;
    for (const auto& id : edges->second) {
      if (!seen.insert(id).second) continue;
      order.push_back(&id);
      visit(id);
    }
  }
}

bool admits(const std::optional<std::string>& scope, const Job& job) { return !scope || job.namespace_ == scope; }

}  // namespace

Result<std::vector<std::string>> collect_dependents(SqlConn c, std::string_view root_id) {
  const std::string root(root_id);
  KESTAL_TRY_ASSIGN(auto graph, read_dependents(c, std::span<const std::string>(&root, 1)));
  std::vector<std::string> order;
  std::unordered_set<std::string> seen;
  walk(graph, root, seen, [&](const std::string& id) { order.push_back(id); });
  return order;
}

std::string cascade_error_text(std::string_view reason, std::string_view root_id) {
  return fmt::format("{}: {}", reason, root_id);
}

Result<std::vector<std::string>> cascade_from_roots_in_tx(SqlConn tx, std::span<const CascadeRoot> roots,
                                                          std::string_view reason, std::int64_t now) {
  std::vector<std::string> cancelled;
  if (roots.empty()) return cancelled;
  std::vector<std::string> root_ids;
  root_ids.reserve(roots.size());
  for (const auto& r : roots) root_ids.push_back(r.id);
  DependentsOf graph;
  std::unordered_set<std::string> expanded(root_ids.begin(), root_ids.end());
  KESTAL_TRY(read_dependents_into(tx, graph, expanded, root_ids));

  // Every job the walks reach, the roots aside (their callers end them), read
  // if Pending and locked until the commit. One namespace for all roots is
  // applied in the read; roots of several are told apart below.
  const bool one_scope =
      std::all_of(roots.begin(), roots.end(), [&](const CascadeRoot& r) { return r.ns == roots[0].ns; });
  const std::optional<std::string> read_scope = one_scope ? roots[0].ns : std::nullopt;
  std::unordered_map<std::string, Job> pending;
  std::unordered_set<std::string> locked(root_ids.begin(), root_ids.end());
  for (;;) {
    std::vector<std::string> reached;
    for (const auto& [_, dependents] : graph)
      for (const auto& id : dependents)
        if (!locked.contains(id)) reached.push_back(id);
    std::sort(reached.begin(), reached.end());
    reached.erase(std::unique(reached.begin(), reached.end()), reached.end());
    if (reached.empty()) break;
    std::vector<std::string> taken;
    for (const auto& list : id_lists(tx, reached)) {
      KESTAL_TRY_ASSIGN(auto rows, tx.query(kept_prepared(
                                       tx, st::select_pending_dependents(tx.dialect(), list, read_scope, true), list.size())));
      KESTAL_TRY_ASSIGN(auto jobs, st::read_jobs(rows));
      for (auto& j : jobs) {
        taken.push_back(j.id);
        pending.emplace(j.id, std::move(j));
      }
    }
    locked.insert(reached.begin(), reached.end());
    // On PostgreSQL an enqueue that accepted one of these jobs as its
    // dependency holds its row share-locked until it commits: the lock taken
    // above waited for it, and the edges it wrote were not there when the
    // walk read them. They are read again (SQLite writes one at a time).
    if (!tx.postgres() || taken.empty()) break;
    KESTAL_TRY(read_dependents_into(tx, graph, expanded, std::move(taken)));
  }
  if (pending.empty()) return cancelled;

  // Each root in turn takes the Pending jobs of its namespace that its walk
  // reaches and no root before it took, as if each cascade ran after the one
  // before. A walk passes over what an earlier walk of the same namespace
  // reached: whatever lies behind it is taken already or not to be taken.
  std::vector<Job> ended;
  std::map<std::optional<std::string>, std::unordered_set<std::string>> seen;
  for (const auto& root : roots) {
    if (pending.empty()) break;
    const std::string error = cascade_error_text(reason, root.id);
    walk(graph, root.id, seen[root.ns], [&](const std::string& id) {
      auto job = pending.find(id);
      if (job == pending.end() || !admits(root.ns, job->second)) return;
      Job& j = job->second;
      j.status = JobStatus::Cancelled;
      j.completed_at = now;
      j.error = error;
      ended.push_back(std::move(j));
      pending.erase(job);
    });
  }
  // Archived in key order, which keeps the writes to each table's pages together.
  std::sort(ended.begin(), ended.end(), [](const Job& a, const Job& b) { return a.id < b.id; });
  KESTAL_TRY(archive_jobs(tx, ended));
  cancelled.reserve(ended.size());
  for (auto& j : ended) cancelled.push_back(std::move(j.id));
  return cancelled;
}

Result<std::vector<std::string>> cascade_dependents_in_tx(SqlConn tx, std::string_view root_id,
                                                          std::string_view reason,
                                                          const std::optional<std::string>& ns, std::int64_t now) {
  const CascadeRoot root{std::string(root_id), ns};
  return cascade_from_roots_in_tx(tx, std::span<const CascadeRoot>(&root, 1), reason, now);
}

}  // namespace kestal::storage::sql_common
