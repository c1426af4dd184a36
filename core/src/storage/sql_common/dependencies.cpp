#include "kestal/storage/sql_common/dependencies.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <iterator>
#include <map>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "kestal/common/clock.hpp"
#include "kestal/common/log.hpp"
#include "kestal/common/log_text.hpp"
#include "kestal/common/saturating.hpp"
#include "kestal/common/uuid.hpp"
#include "kestal/db/transaction.hpp"
#include "kestal/model/job.hpp"
#include "kestal/statements/archive.hpp"
#include "kestal/statements/dependencies.hpp"
#include "kestal/statements/jobs_listings.hpp"
#include "kestal/statements/jobs_queries.hpp"
#include "kestal/statements/jobs_rows.hpp"
#include "kestal/storage/sql_common/archive.hpp"
#include "kestal/storage/sql_common/bulk_steps.hpp"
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

// Calls `edge(target, waiting)` for every edge into one of `ids`, a list of
// ids at a time (one statement on PostgreSQL).
template <class Edge>
Result<void> for_each_edge_to(SqlConn c, std::span<const std::string> ids, Edge&& edge) {
  for (auto& list : id_lists(c, ids)) {
    const std::size_t n = list.size();
    KESTAL_TRY_ASSIGN(auto rows, c.query(kept_prepared(c, st::select_edges_to(c.dialect(), std::move(list)), n)));
    for (const auto& r : rows) {
      RowReader rd;
      auto target = rd(r.text(0));
      auto waiting = rd(r.text(1));
      if (rd.failed()) return std::unexpected(rd.error());
      edge(std::move(target), std::move(waiting));
    }
  }
  return {};
}

// Reads the edges out of the jobs of `level` and out of every job they reach
// that `reached` does not hold yet, into `graph`.
Result<void> read_dependents_into(SqlConn c, DependentsOf& graph, std::unordered_set<std::string>& reached,
                                  std::vector<std::string> level) {
  while (!level.empty()) {
    std::vector<std::string> next;
    KESTAL_TRY(for_each_edge_to(c, level, [&](std::string target, std::string waiting) {
      if (reached.insert(waiting).second) next.push_back(waiting);
      graph[std::move(target)].push_back(std::move(waiting));
    }));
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

std::string encode_cascade_roots(std::span<const CascadeRoot> roots) {
  // Each root: "<length>:<id>", then "-" (any namespace) or "<length>:<namespace>".
  std::string out;
  for (const auto& r : roots) {
    fmt::format_to(std::back_inserter(out), "{}:{}", r.id.size(), r.id);
    if (r.ns)
      fmt::format_to(std::back_inserter(out), "{}:{}", r.ns->size(), *r.ns);
    else
      out.push_back('-');
  }
  return out;
}

Result<std::vector<CascadeRoot>> decode_cascade_roots(std::string_view text) {
  auto bad = [&] { return std::unexpected(CoreError::storage("a cascade's roots could not be read")); };
  auto field = [&](std::string_view& rest) -> std::optional<std::string> {
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon > 9) return std::nullopt;
    std::size_t n = 0;
    for (char ch : rest.substr(0, colon)) {
      if (ch < '0' || ch > '9') return std::nullopt;
      n = n * 10 + static_cast<std::size_t>(ch - '0');
    }
    if (rest.size() - colon - 1 < n) return std::nullopt;
    std::string value(rest.substr(colon + 1, n));
    rest.remove_prefix(colon + 1 + n);
    return value;
  };
  std::vector<CascadeRoot> roots;
  while (!text.empty()) {
    auto id = field(text);
    if (!id || text.empty()) return bad();
    CascadeRoot r{std::move(*id), std::nullopt};
    if (text.front() == '-') {
      text.remove_prefix(1);
    } else {
      r.ns = field(text);
      if (!r.ns) return bad();
    }
    roots.push_back(std::move(r));
  }
  return roots;
}

Result<std::optional<HeldCascade>> hold_cascade_in_tx(SqlConn tx, std::span<const CascadeRoot> roots,
                                                      std::string_view reason, std::int64_t now) {
  if (roots.empty()) return std::optional<HeldCascade>{};
  std::vector<std::string> ids;
  ids.reserve(roots.size());
  for (const auto& r : roots) ids.push_back(r.id);
  std::unordered_set<std::string> waited_for;
  for (auto& list : id_lists(tx, ids)) {
    const std::size_t n = list.size();
    KESTAL_TRY_ASSIGN(auto found,
                      query_ids(tx, kept_prepared(tx, st::select_ids_waited_for(tx.dialect(), std::move(list)), n)));
    waited_for.insert(found.begin(), found.end());
  }
  if (waited_for.empty()) return std::optional<HeldCascade>{};
  HeldCascade held;
  held.reason = std::string(reason);
  for (const auto& r : roots)
    if (waited_for.contains(r.id)) held.roots.push_back(r);
  held.id = held.roots.size() == 1 ? held.roots[0].id : new_uuid_at(now);
  const st::CascadeRow row{held.id, held.reason, encode_cascade_roots(held.roots), sat_add(now, kCascadeLeaseMs)};
  KESTAL_TRY(tx.execute(st::insert_cascade(tx.dialect(), row)));
  return std::optional<HeldCascade>(std::move(held));
}

Result<void> hold_cascade_of(SqlConn tx, CascadeRoot root, std::string_view reason, std::int64_t now,
                             HeldCascades& held) {
  KESTAL_TRY_ASSIGN(auto cascade, hold_cascade_in_tx(tx, std::span<const CascadeRoot>(&root, 1), reason, now));
  if (cascade) held.push_back(std::move(*cascade));
  return {};
}

namespace {

bool admits(const std::optional<std::string>& scope, const Job& job) { return !scope || job.namespace_ == scope; }

// A cascade under way. Its roots are walked one after the other, each breadth
// first: the jobs reached wait in `todo_` to be looked at by a step, and once
// looked at (ended, or passed because they were not Pending or not of the
// root's namespace) in `frontier_` for the jobs waiting on them to be read.
// The jobs waiting on a job are read only once that job is archived (or was
// not Pending when its step looked): no enqueue can then add one more, since
// an ended dependency is refused and the step held the row while it ended it.
class CascadeWalk {
 public:
  CascadeWalk(const HeldCascade& cascade, std::int64_t now) : cascade_(cascade), now_(now) {}

  bool done() const { return next_root_ >= cascade_.roots.size() && todo_.empty() && frontier_.empty(); }

  // One step: reads what the step needs, then ends at most `budget` jobs in
  // one write transaction. Returns how many it ended.
  Result<std::uint64_t> step(SqlConn c, std::size_t budget) {
    KESTAL_TRY(fill(c, budget));
    if (todo_.empty()) return 0;
    const std::size_t n = std::min(budget, todo_.size());
    std::vector<Reached> batch(todo_.begin(), todo_.begin() + static_cast<std::ptrdiff_t>(n));
    std::vector<Reached> passed, again;
    KESTAL_TRY(check_before_step("cascade"));
    // A step over jobs none of which is Pending (a walk taken up again passes
    // what it ended before) writes nothing and takes no lock: after a step
    // that ended nothing, the next one looks before it locks.
    bool any_pending = true;
    if (last_ended_nothing_) {
      KESTAL_TRY_ASSIGN(any_pending, has_pending(c, batch));
    }
    std::uint64_t ended = 0;
    if (any_pending) {
      KESTAL_TRY_ASSIGN(ended, c.write_transaction(db::TxMode::Immediate, [&](SqlConn tx) -> Result<std::uint64_t> {
        passed.clear();
        again.clear();
        return end_batch(tx, batch, passed, again);
      }));
    } else {
      passed = batch;
    }
    todo_.erase(todo_.begin(), todo_.begin() + static_cast<std::ptrdiff_t>(n));
    todo_.insert(todo_.begin(), again.begin(), again.end());
    frontier_.insert(frontier_.end(), std::make_move_iterator(passed.begin()), std::make_move_iterator(passed.end()));
    // Rows another transaction held are looked at again by the next step,
    // once their holder (a claim, an enqueue naming them) has had a moment;
    // as long as a step could do nothing else, for at most kHeldRowWait.
    if (again.empty() || ended > 0 || passed.size() > 0) {
      blocked_since_.reset();
    } else {
      const auto now = std::chrono::steady_clock::now();
      if (!blocked_since_) blocked_since_ = now;
      if (now - *blocked_since_ >= kHeldRowWait)
        return std::unexpected(CoreError::storage(fmt::format(
            "the cascade of {} waited {} s for job {}, which another transaction holds", cascade_.id,
            std::chrono::duration_cast<std::chrono::seconds>(kHeldRowWait).count(), again.front().id)));
    }
    if (!again.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    last_ended_nothing_ = ended == 0;
    return ended;
  }

 private:
  struct Reached {
    std::string id;
    std::uint32_t root;  // index in cascade_.roots
  };

  // Reads until `todo_` holds `want` jobs or the current root's walk has
  // nothing more until a step looks at what it holds. The next root's walk
  // begins only when the current one is through, so that it passes over
  // what this one reached.
  Result<void> fill(SqlConn c, std::size_t want) {
    while (todo_.size() < want) {
      if (!frontier_.empty()) {
        KESTAL_TRY(expand(c));
        continue;
      }
      if (!todo_.empty() || next_root_ >= cascade_.roots.size()) break;
      const auto r = static_cast<std::uint32_t>(next_root_++);
      const CascadeRoot& root = cascade_.roots[r];
      if (seen_[root.ns].insert(root.id).second) frontier_.push_back(Reached{root.id, r});
    }
    return {};
  }

  // The jobs waiting on the first jobs of `frontier_`, new to their root's
  // namespace, go to `todo_`.
  Result<void> expand(SqlConn c) {
    const std::size_t n = std::min(frontier_.size(), kIdChunk);
    std::unordered_map<std::string, std::vector<std::uint32_t>> roots_of;
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < n; ++i) {
      auto& e = frontier_.front();
      auto [at, fresh] = roots_of.try_emplace(e.id);
      at->second.push_back(e.root);
      if (fresh) ids.push_back(std::move(e.id));
      frontier_.pop_front();
    }
    return for_each_edge_to(c, ids, [&](const std::string& target, const std::string& waiting) {
      auto from = roots_of.find(target);
      if (from == roots_of.end()) return;
      for (const std::uint32_t r : from->second)
        if (seen_[cascade_.roots[r].ns].insert(waiting).second) todo_.push_back(Reached{waiting, r});
    });
  }

  static Result<bool> has_pending(SqlConn c, const std::vector<Reached>& batch) {
    std::vector<std::string> ids;
    ids.reserve(batch.size());
    for (const auto& e : batch) ids.push_back(e.id);
    for (const auto& list : id_lists(c, ids)) {
      KESTAL_TRY_ASSIGN(auto found,
                        query_ids(c, kept_prepared(c, st::select_pending_ids(c.dialect(), list), list.size())));
      if (!found.empty()) return true;
    }
    return false;
  }

  // Inside the step's transaction: ends the Pending jobs of `batch` that their
  // roots take, in the batch's order; every job looked at goes to `passed`,
  // those another transaction held (PostgreSQL) to `again`.
  Result<std::uint64_t> end_batch(SqlConn tx, const std::vector<Reached>& batch, std::vector<Reached>& passed,
                                  std::vector<Reached>& again) {
    std::vector<std::string> ids;
    ids.reserve(batch.size());
    for (const auto& e : batch) ids.push_back(e.id);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    // Held (PostgreSQL) in id order, passing over rows others hold: a step
    // never waits for a row, so no step is ever part of a deadlock.
    std::unordered_map<std::string, Job> pending;
    std::unordered_set<std::string> held_elsewhere;
    for (const auto& list : id_lists(tx, ids)) {
      KESTAL_TRY_ASSIGN(auto rows, tx.query(kept_prepared(tx, st::select_pending_jobs_to_cascade(tx.dialect(), list),
                                                          list.size())));
      KESTAL_TRY_ASSIGN(auto jobs, st::read_jobs(rows));
      const std::size_t locked = jobs.size();
      for (auto& j : jobs) pending.emplace(j.id, std::move(j));
      if (!tx.postgres()) continue;
      KESTAL_TRY_ASSIGN(auto still, query_ids(tx, kept_prepared(tx, st::select_pending_ids(tx.dialect(), list),
                                                                list.size())));
      if (still.size() == locked) continue;
      for (auto& id : still)
        if (!pending.contains(id)) held_elsewhere.insert(std::move(id));
    }
    std::vector<Job> ended;
    for (const auto& e : batch) {
      if (held_elsewhere.contains(e.id)) {
        again.push_back(e);
        continue;
      }
      passed.push_back(e);
      auto job = pending.find(e.id);
      const CascadeRoot& root = cascade_.roots[e.root];
      if (job == pending.end() || !admits(root.ns, job->second)) continue;
      Job& j = job->second;
      j.status = JobStatus::Cancelled;
      j.completed_at = now_;
      j.error = cascade_error_text(cascade_.reason, root.id);
      ended.push_back(std::move(j));
      pending.erase(job);
    }
    // Archived in key order, which keeps the writes to each table's pages together.
    std::sort(ended.begin(), ended.end(), [](const Job& a, const Job& b) { return a.id < b.id; });
    KESTAL_TRY(archive_jobs(tx, ended));
    if (const auto wall = now_ms(); wall - renewed_ >= kCascadeLeaseMs / 3) {
      KESTAL_TRY(tx.execute(st::set_cascades_held_until(tx.dialect(), {cascade_.id}, sat_add(wall, kCascadeLeaseMs))));
      renewed_ = wall;
    }
    return static_cast<std::uint64_t>(ended.size());
  }

  // How long a cascade waits for rows other transactions hold when it has
  // nothing else to do (a transaction left open holds them, say).
  static constexpr auto kHeldRowWait = std::chrono::seconds(30);

  const HeldCascade& cascade_;
  const std::int64_t now_;
  std::optional<std::chrono::steady_clock::time_point> blocked_since_;
  bool last_ended_nothing_ = true;
  std::int64_t renewed_ = now_ms();
  std::size_t next_root_ = 0;
  std::deque<Reached> todo_;
  std::deque<Reached> frontier_;
  std::map<std::optional<std::string>, std::unordered_set<std::string>> seen_;
};

// A row of job_cascades: (id, reason, roots, ...).
Result<HeldCascade> cascade_from_row(const db::Row& r) {
  RowReader rd;
  HeldCascade held;
  held.id = rd(r.text(0));
  held.reason = rd(r.text(1));
  auto roots = rd(r.text(2));
  if (rd.failed()) return std::unexpected(rd.error());
  KESTAL_TRY_ASSIGN(held.roots, decode_cascade_roots(roots));
  return held;
}

}  // namespace

Result<bool> run_cascade(SqlConn c, const HeldCascade& cascade, std::int64_t now, std::uint64_t& cancelled,
                         std::size_t* steps_left) {
  CascadeWalk walk(cascade, now);
  const std::size_t budget = bulk_step_jobs();
  std::optional<std::chrono::steady_clock::duration> held;
  while (!walk.done()) {
    // Only steps that end jobs count: a walk taken up again passes what it
    // ended before at the cost of reads.
    if (steps_left && *steps_left == 0) return false;
    if (held) between_steps(c, *held);
    const auto began = std::chrono::steady_clock::now();
    KESTAL_TRY_ASSIGN(const std::uint64_t n, walk.step(c, budget));
    held = n ? std::optional(std::chrono::steady_clock::now() - began) : std::nullopt;
    if (steps_left && n) --*steps_left;
    cancelled += n;
  }
  KESTAL_TRY(c.execute(st::delete_cascade(c.dialect(), cascade.id)));
  return true;
}

Result<void> run_cascades(SqlConn c, const HeldCascades& cascades, std::int64_t now, std::uint64_t& cancelled) {
  for (const auto& cascade : cascades) KESTAL_TRY(run_cascade(c, cascade, now, cancelled));
  return {};
}

void leave_cascades(SqlConn c, const HeldCascades& cascades) {
  std::vector<std::string> ids;
  for (const auto& cascade : cascades) ids.push_back(cascade.id);
  // Most often the store is away and this fails too: the leases then run out.
  (void)hold_cascades_until(c, ids, 0);
}

void run_cascades_or_leave_them(SqlConn c, const HeldCascades& cascades, std::int64_t now) {
  std::uint64_t cancelled = 0;
  for (const auto& cascade : cascades) {
    if (auto r = run_cascade(c, cascade, now, cancelled); !r) {
      KESTAL_WARN("kestal_core::storage",
                  "the cascade of {} stopped part way, after {} jobs; the workers' maintenance finishes it: {}",
                  escaped(cascade.roots.empty() ? cascade.id : cascade.roots[0].id), cancelled,
                  r.error().message());
      leave_cascades(c, cascades);
      return;
    }
  }
}

Result<std::optional<HeldCascade>> cascade_by_id(SqlConn c, std::string_view id) {
  KESTAL_TRY_ASSIGN(auto rows, c.query(st::select_cascade(c.dialect(), id)));
  const db::Row* r = first_row(rows);
  if (!r) return std::optional<HeldCascade>{};
  KESTAL_TRY_ASSIGN(auto held, cascade_from_row(*r));
  return std::optional<HeldCascade>(std::move(held));
}

Result<void> finish_cascades_left(SqlConn c, std::int64_t now, std::uint64_t& cancelled, std::size_t* steps_left) {
  // A page of them at a time; each taken over before it runs, so that two
  // workers' passes do not both run it.
  constexpr std::int64_t kPage = 20;
  for (;;) {
    KESTAL_TRY_ASSIGN(auto rows, c.query(st::select_cascades_left(c.dialect(), now_ms(), kPage)));
    if (rows.empty()) return {};
    for (const auto& row : rows) {
      if (steps_left && *steps_left == 0) return {};
      KESTAL_TRY_ASSIGN(auto held, cascade_from_row(row));
      const std::int64_t wall = now_ms();
      KESTAL_TRY_ASSIGN(auto taken,
                        c.execute(st::take_cascade(c.dialect(), held.id, wall, sat_add(wall, kCascadeLeaseMs))));
      if (taken == 0) continue;
      KESTAL_TRY_ASSIGN(const bool done, run_cascade(c, held, now, cancelled, steps_left));
      if (!done) {
        const std::string id = held.id;
        KESTAL_TRY(hold_cascades_until(c, std::span<const std::string>(&id, 1), 0));
        return {};
      }
    }
    if (rows.size() < static_cast<std::size_t>(kPage)) return {};
  }
}

Result<void> hold_cascades_until(SqlConn c, std::span<const std::string> ids, std::int64_t held_until) {
  for (auto& list : id_lists(c, ids))
    KESTAL_TRY(c.execute(st::set_cascades_held_until(c.dialect(), std::move(list), held_until)));
  return {};
}

}  // namespace kestal::storage::sql_common
