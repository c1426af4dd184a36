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
#include "kestal/common/process_mark.hpp"
#include "kestal/common/saturating.hpp"
#include "kestal/common/uuid.hpp"
#include "kestal/db/stop_check.hpp"
#include "kestal/db/transaction.hpp"
#include "kestal/model/job.hpp"
#include "kestal/statements/archive.hpp"
#include "kestal/statements/dependencies.hpp"
#include "kestal/statements/jobs_listings.hpp"
#include "kestal/statements/jobs_queries.hpp"
#include "kestal/statements/jobs_rows.hpp"
#include "kestal/storage/sql_common/archive.hpp"
#include "kestal/storage/sql_common/bulk_steps.hpp"
#include "kestal/storage/sql_common/cancellation.hpp"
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

// Calls `edge(target, waiting)` for each edge of rows read by select_edges_to.
template <class Edge>
Result<void> read_edges(const db::Rows& rows, Edge&& edge) {
  for (const auto& r : rows) {
    RowReader rd;
    auto target = rd(r.text(0));
    auto waiting = rd(r.text(1));
    if (rd.failed()) return std::unexpected(rd.error());
    edge(std::move(target), std::move(waiting));
  }
  return {};
}

// Calls `edge(target, waiting)` for every edge into one of `ids`, a list of
// ids at a time (one statement on PostgreSQL).
template <class Edge>
Result<void> for_each_edge_to(SqlConn c, std::span<const std::string> ids, Edge&& edge) {
  for (auto& list : id_lists(c, ids)) {
    const std::size_t n = list.size();
    KESTAL_TRY_ASSIGN(auto rows, c.query(kept_prepared(c, st::select_edges_to(c.dialect(), std::move(list)), n)));
    KESTAL_TRY(read_edges(rows, edge));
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

namespace {

bool admits(const std::optional<std::string>& scope, const Job& job) { return !scope || job.namespace_ == scope; }

// The process the lease statements write as the holder (PostgreSQL's write
// the connection's backend before it).
std::string_view process_of(SqlConn) { return this_process_mark(); }

std::int64_t lease_end() { return sat_add(now_ms(), kCascadeLeaseMs); }

// The `set_by` of a cascade's row.
constexpr std::string_view kSetByQueue = "queue";
constexpr std::string_view kSetByTask = "task";

}  // namespace

// A cascade under way. Its roots are walked one after the other, each
// breadth first: the jobs reached wait in `todo_` to be looked at, and once
// looked at (ended, or passed because they were not Pending or not of the
// root's namespace) in `frontier_` for the jobs waiting on them to be read.
// The jobs waiting on a job are read only once that job is ended in the
// transaction that reads them, or was not Pending when looked at: no enqueue
// can then add one more, since an ended dependency is refused and the step
// holds the row while it ends it. A root's are final (it has ended), and are
// read ahead for many roots in one statement. One step looks at up to its
// bound of jobs over as many levels and roots as it takes; the next root's
// walk begins only when the current one is through, so that it passes over
// what this one reached.
class CascadeWalk {
 public:
  // `known`: the jobs waiting on some of its roots, read before.
  CascadeWalk(const HeldCascade& cascade, std::int64_t now, DependentsOf known = {})
      : id_(cascade.id),
        reason_(cascade.reason),
        lease_(cascade.lease),
        roots_(cascade.roots),
        set_(cascade.set),
        now_(now),
        known_edges_(std::move(known)) {}

  bool done() const { return next_root_ >= roots_.size() && todo_.empty() && frontier_.empty(); }

  // Inside the caller's write transaction: looks at up to `budget` jobs,
  // ending and archiving the Pending ones their roots take. Returns how many
  // it ended; rows other transactions hold (PostgreSQL) wait for the next
  // step.
  Result<std::uint64_t> step_in(SqlConn tx, std::size_t budget) {
    std::vector<Job> ended;
    std::vector<Reached> again;
    ended_here_.clear();
    KESTAL_TRY_ASSIGN(looked_, look(tx, budget, true, ended, again));
    held_back_ = again.size();
    todo_.insert(todo_.begin(), std::make_move_iterator(again.begin()), std::make_move_iterator(again.end()));
    // Archived in key order, which keeps the writes to each table's pages together.
    std::sort(ended.begin(), ended.end(), [](const Job& a, const Job& b) { return a.id < b.id; });
    KESTAL_TRY(archive_jobs(tx, ended));
    last_ended_nothing_ = ended.empty();
    return static_cast<std::uint64_t>(ended.size());
  }

  enum class Left : std::uint8_t { More, Done, Taken };
  struct Step {
    std::uint64_t ended = 0;
    Left left = Left::More;
    std::size_t looked = 0;                   // the jobs its transaction looked at
    std::chrono::steady_clock::duration held{};  // ... and how long it held the write lock
  };

  // One step in a write transaction of its own, which first checks and
  // renews this call's lease on the row (Taken, nothing done, when another
  // call has taken it over) and removes the row once the walk is through.
  Result<Step> step(SqlConn c, std::size_t budget) {
    // A walk taken up again passes what it ended before: while steps end
    // nothing, the next one looks before it locks, and locks only for a
    // batch that holds a Pending job.
    if (last_ended_nothing_ && !done()) {
      std::vector<Job> none;
      std::vector<Reached> again;
      KESTAL_TRY_ASSIGN(const std::size_t looked, look(c, budget, false, none, again));
      if (looked >= budget) return Step{};
    }
    KESTAL_TRY(check_before_step("cascade"));
    bool taken = false;
    bool finished = false;
    std::chrono::steady_clock::duration lock_held{};
    auto ended = step_transaction(c, lock_held, [&](SqlConn tx) -> Result<std::uint64_t> {
      KESTAL_TRY_ASSIGN(const auto held, tx.execute(st::renew_cascades(tx.dialect(), {id_}, lease_, lease_end(),
                                                                       process_of(tx))));
      if (held == 0) {
        taken = true;
        return std::unexpected(CoreError::storage("the cascade was taken over"));
      }
      KESTAL_TRY_ASSIGN(const auto n, step_in(tx, budget));
      inside_step("cascade", looked_);
      if (done()) {
        KESTAL_TRY(tx.execute(st::delete_cascade(tx.dialect(), id_, lease_)));
        finished = true;
      }
      return n;
    });
    if (taken) return Step{0, Left::Taken};
    if (!ended) return std::unexpected(ended.error());
    KESTAL_TRY(wait_for_held_rows());
    return Step{*ended, finished ? Left::Done : Left::More, looked_, lock_held};
  }

 private:
  struct Reached {
    std::string id;
    std::uint32_t root;       // index in roots_
    bool read_ahead = false;  // the jobs waiting on it are in the walk already, as read before it was held
  };

  // Rows another transaction held are looked at again by the next step,
  // once their holder (a claim, an enqueue naming them) has had a moment; as
  // long as a step could do nothing else, for at most kHeldRowWait.
  Result<void> wait_for_held_rows() {
    if (held_back_ == 0) {
      blocked_since_.reset();
      return {};
    }
    if (looked_ > 0) {
      blocked_since_.reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return {};
    }
    const auto now = std::chrono::steady_clock::now();
    if (!blocked_since_) blocked_since_ = now;
    if (now - *blocked_since_ >= kHeldRowWait)
      return std::unexpected(CoreError::storage(
          fmt::format("the cascade of {} waited {} s for job {}, which another transaction holds", id_,
                      std::chrono::duration_cast<std::chrono::seconds>(kHeldRowWait).count(), todo_.front().id)));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return {};
  }

  // Looks at up to `budget` jobs, level after level and root after root;
  // returns how many. Locked (inside a write transaction): holds the Pending
  // ones and ends those their roots take (into `ended`), passing over rows
  // others hold (into `again`). Unlocked: stops before a batch that holds a
  // Pending job.
  Result<std::size_t> look(SqlConn c, std::size_t budget, bool locked, std::vector<Job>& ended,
                           std::vector<Reached>& again) {
    std::size_t looked = 0;
    while (looked < budget) {
      KESTAL_TRY(fill(c, budget - looked, !again.empty()));
      if (todo_.empty()) break;
      const std::size_t n = std::min(budget - looked, todo_.size());
      std::vector<Reached> batch(todo_.begin(), todo_.begin() + static_cast<std::ptrdiff_t>(n));
      std::vector<Reached> passed;
      if (locked) {
        KESTAL_TRY(end_batch(c, batch, passed, again, ended));
      } else {
        KESTAL_TRY_ASSIGN(const bool any_pending, has_pending(c, batch));
        if (any_pending) break;
        passed = std::move(batch);
      }
      todo_.erase(todo_.begin(), todo_.begin() + static_cast<std::ptrdiff_t>(n));
      looked += passed.size();
      const bool none = passed.empty();
      for (auto& e : passed) {
        // Read ahead before it was held: what waits on it now (read with
        // the hold) may hold a job more.
        if (auto edges = e.read_ahead ? known_edges_.extract(e.id) : decltype(known_edges_)::node_type()) {
          for (auto& waiting : edges.mapped()) reach(std::move(waiting), e.root);
          continue;
        }
        frontier_.push_back(std::move(e));
      }
      if (none) break;
    }
    // A step that used its bound reads what waits on the jobs it looked at
    // last, so that it knows whether the walk is through: the last step ends
    // it, with no step after it that only finds nothing.
    if (locked && todo_.empty()) KESTAL_TRY(fill(c, 1, !again.empty()));
    return looked;
  }

  // Reads until `todo_` holds `want` jobs or the current root's walk has
  // nothing more until what `todo_` holds is looked at; the next root's walk
  // begins when the current one is through, unless `hold_roots`.
  Result<void> fill(SqlConn c, std::size_t want, bool hold_roots) {
    if (todo_.size() >= want) narrow_ = false;
    while (todo_.size() < want) {
      if (!frontier_.empty()) {
        KESTAL_TRY(expand(c));
        continue;
      }
      // A second narrow level in a row: the walk reads ahead.
      if (!todo_.empty() && std::exchange(narrow_, true)) {
        KESTAL_TRY_ASSIGN(const bool more, read_ahead(c, want - todo_.size()));
        if (more) continue;
      }
      if (!todo_.empty() || hold_roots || next_root_ >= roots_.size()) break;
      const auto r = static_cast<std::uint32_t>(next_root_++);
      const CascadeRoot& root = roots_[r];
      if (!seen_[root.ns].insert(root.id).second) {
        known_edges_.erase(root.id);
        continue;
      }
      if (!known_edges_.contains(root.id)) KESTAL_TRY(read_ahead_roots(c, r));
      frontier_.push_back(Reached{root.id, r});
    }
    return {};
  }

  // The jobs waiting on the roots from `first` on, a list of ids at a time.
  Result<void> read_ahead_roots(SqlConn c, std::size_t first) {
    std::vector<std::string> ids;
    for (std::size_t i = first; i < roots_.size() && ids.size() < kIdChunk; ++i)
      if (known_edges_.try_emplace(roots_[i].id).second) ids.push_back(roots_[i].id);
    return for_each_edge_to(c, ids, [&](std::string target, std::string waiting) {
      known_edges_[std::move(target)].push_back(std::move(waiting));
    });
  }

  // A job reached from root `r`, new to its namespace, goes to `todo_`.
  void reach(std::string id, std::uint32_t r) {
    if (seen_[roots_[r].ns].insert(id).second) todo_.push_back(Reached{std::move(id), r});
  }

  // While the jobs to look at are fewer than a step's bound, level after
  // level (a narrow walk: a chain, say), the jobs waiting on them are read
  // ahead, as deep as `room` jobs go, in one statement: a step then holds
  // many levels at once. Each job read ahead is read again once held (with
  // the hold), and a job added to wait on it meanwhile joins the walk then.
  // False when there was nothing to read ahead.
  Result<bool> read_ahead(SqlConn c, std::size_t room) {
    std::unordered_map<std::string, std::vector<std::uint32_t>> roots_of;
    std::vector<std::string> ids;
    for (auto& e : todo_) {
      if (e.read_ahead) continue;
      e.read_ahead = true;
      auto [at, fresh] = roots_of.try_emplace(e.id);
      at->second.push_back(e.root);
      if (fresh) ids.push_back(e.id);
      if (ids.size() >= kIdChunk) break;
    }
    if (ids.empty()) return false;
    const std::size_t before = todo_.size();
    // A job reached below is marked read ahead once its own waiting jobs
    // come (the rows come a level after another).
    std::unordered_map<std::string, std::size_t> at_todo;
    const std::size_t n = ids.size();
    KESTAL_TRY_ASSIGN(auto rows, c.query(kept_prepared(c, st::select_edges_below(c.dialect(), std::move(ids),
                                                                                 static_cast<std::int64_t>(room)),
                                                       n)));
    KESTAL_TRY(read_edges(rows, [&](const std::string& target, std::string waiting) {
      auto from = roots_of.find(target);
      if (from == roots_of.end()) return;
      if (auto t = at_todo.find(target); t != at_todo.end()) todo_[t->second].read_ahead = true;
      const auto found_roots = from->second;
      for (const std::uint32_t r : found_roots) {
        if (!seen_[roots_[r].ns].insert(waiting).second) continue;
        at_todo[waiting] = todo_.size();
        roots_of[waiting].push_back(r);
        todo_.push_back(Reached{waiting, r});
      }
    }));
    return todo_.size() > before;
  }

  // The jobs waiting on the first jobs of `frontier_`, new to their root's
  // namespace, go to `todo_`.
  Result<void> expand(SqlConn c) {
    const std::size_t n = std::min(frontier_.size(), kIdChunk);
    std::unordered_map<std::string, std::vector<std::uint32_t>> roots_of;
    std::vector<std::string> unread;
    auto reached = [&](const std::string& target, const std::string& waiting) {
      auto from = roots_of.find(target);
      if (from == roots_of.end()) return;
      for (const std::uint32_t r : from->second)
        if (seen_[roots_[r].ns].insert(waiting).second) todo_.push_back(Reached{waiting, r});
    };
    std::vector<std::string> known;
    for (std::size_t i = 0; i < n; ++i) {
      auto& e = frontier_.front();
      auto [at, fresh] = roots_of.try_emplace(e.id);
      at->second.push_back(e.root);
      if (fresh) (known_edges_.contains(e.id) ? known : unread).push_back(std::move(e.id));
      frontier_.pop_front();
    }
    for (const auto& id : known) {
      auto edges = known_edges_.extract(id);
      for (const auto& waiting : edges.mapped()) reached(id, waiting);
    }
    return for_each_edge_to(c, unread, reached);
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

  // Inside the step's transaction: holds the Pending jobs of `batch` and ends
  // those their roots take, in the batch's order; every job looked at goes to
  // `passed`, those another transaction held (PostgreSQL) to `again`.
  Result<void> end_batch(SqlConn tx, const std::vector<Reached>& batch, std::vector<Reached>& passed,
                         std::vector<Reached>& again, std::vector<Job>& ended) {
    std::vector<std::string> ids;
    ids.reserve(batch.size());
    for (const auto& e : batch)
      if (!ended_here_.contains(e.id)) ids.push_back(e.id);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    // Held (PostgreSQL) in id order, passing over rows others hold: a step
    // never waits for a row, so no step is ever part of a deadlock.
    std::unordered_map<std::string, Job> pending;
    std::unordered_set<std::string> held_elsewhere;
    for (auto& list : id_lists(tx, ids)) {
      // What waits on them is read with them (one round trip on
      // PostgreSQL), after the rows are held: kept for those looked at.
      const std::size_t n = list.size();
      const sql::Statement reads[] = {
          kept_prepared(tx, st::select_pending_jobs_to_cascade(tx.dialect(), list), n),
          kept_prepared(tx, st::select_edges_to(tx.dialect(), list), n)};
      KESTAL_TRY_ASSIGN(auto answers, tx.run_together(reads));
      for (const auto& id : list) known_edges_.try_emplace(id);
      KESTAL_TRY(read_edges(answers[1].rows, [&](std::string target, std::string waiting) {
        known_edges_[std::move(target)].push_back(std::move(waiting));
      }));
      KESTAL_TRY_ASSIGN(auto jobs, st::read_jobs(answers[0].rows));
      const std::size_t locked = jobs.size();
      for (auto& j : jobs) pending.emplace(j.id, std::move(j));
      // Every job of the list held: none passed over.
      if (!tx.postgres() || locked == list.size()) continue;
      KESTAL_TRY_ASSIGN(auto still, query_ids(tx, kept_prepared(tx, st::select_pending_ids(tx.dialect(), list),
                                                                list.size())));
      if (still.size() == locked) continue;
      for (auto& id : still)
        if (!pending.contains(id)) held_elsewhere.insert(std::move(id));
    }
    for (const auto& e : batch) {
      if (held_elsewhere.contains(e.id)) {
        // Another transaction may be adding a job that waits on it.
        known_edges_.erase(e.id);
        again.push_back(e);
        continue;
      }
      passed.push_back(e);
      auto job = pending.find(e.id);
      const CascadeRoot& root = roots_[e.root];
      if (job == pending.end() || !admits(root.ns, job->second)) continue;
      Job& j = job->second;
      j.status = JobStatus::Cancelled;
      j.completed_at = now_;
      j.error = set_ && set_->holds(j) ? set_->error : cascade_error_text(reason_, root.id);
      ended_here_.insert(j.id);
      ended.push_back(std::move(j));
      pending.erase(job);
    }
    return {};
  }

  // How long a cascade waits for rows other transactions hold when it has
  // nothing else to do (a transaction left open holds them, say).
  static constexpr auto kHeldRowWait = std::chrono::seconds(30);

  const std::string id_;
  const std::string reason_;
  const std::string lease_;
  const std::vector<CascadeRoot> roots_;
  const std::optional<CascadeSet> set_;
  const std::int64_t now_;
  std::optional<std::chrono::steady_clock::time_point> blocked_since_;
  bool last_ended_nothing_ = true;
  std::size_t looked_ = 0;     // by the last step
  std::size_t held_back_ = 0;  // rows the last step found held elsewhere
  std::size_t next_root_ = 0;
  bool narrow_ = false;  // a level had fewer jobs than a step's bound
  std::deque<Reached> todo_;
  std::deque<Reached> frontier_;
  std::map<std::optional<std::string>, std::unordered_set<std::string>> seen_;
  // The jobs waiting on jobs that no enqueue can add one to any more, read
  // ahead: roots (they have ended) and the jobs a step held and looked at
  // (read in its transaction).
  DependentsOf known_edges_;
  // The jobs the current step ended (archived at its end).
  std::unordered_set<std::string> ended_here_;
};

std::string new_cascade_lease() { return new_uuid(); }

namespace {

// The row of a cascade: its holder when it has one.
Result<std::optional<HeldCascade>> write_cascade(SqlConn tx, HeldCascade held) {
  st::CascadeRow row{held.id, held.reason, encode_cascade_roots(held.roots), lease_end(), held.lease};
  if (held.set) {
    row.set_by = held.set->by == CascadeSet::By::Queue ? kSetByQueue : kSetByTask;
    row.set_name = held.set->name;
    row.set_error = held.set->error;
  }
  KESTAL_TRY(tx.execute(st::insert_cascade(tx.dialect(), row, process_of(tx))));
  return std::optional<HeldCascade>(std::move(held));
}

}  // namespace

Result<std::optional<HeldCascade>> hold_cascade_in_tx(SqlConn tx, std::span<const CascadeRoot> roots,
                                                      std::string_view reason, std::int64_t now, std::string lease,
                                                      std::optional<CascadeSet> set) {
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
  held.lease = lease.empty() ? new_cascade_lease() : std::move(lease);
  held.set = std::move(set);
  return write_cascade(tx, std::move(held));
}

Result<void> hold_cascade_of(SqlConn tx, CascadeRoot root, std::string_view reason, std::int64_t now,
                             HeldCascades& held, FirstStep first, std::uint64_t* ended) {
  if (first == FirstStep::AfterCommit) {
    KESTAL_TRY_ASSIGN(auto cascade, hold_cascade_in_tx(tx, std::span<const CascadeRoot>(&root, 1), reason, now));
    if (cascade) held.push_back(std::move(*cascade));
    return {};
  }
  // What waits on the job, read first: most jobs that end so have nothing
  // waiting, and their cascade then makes nothing at all. A walk begun takes
  // the read over.
  DependentsOf waiting;
  KESTAL_TRY(for_each_edge_to(tx, std::span<const std::string>(&root.id, 1), [&](std::string target, std::string id) {
    waiting[std::move(target)].push_back(std::move(id));
  }));
  if (waiting.empty()) return {};
  HeldCascade cascade;
  cascade.id = root.id;
  cascade.reason = std::string(reason);
  cascade.roots.push_back(std::move(root));
  cascade.lease = new_cascade_lease();
  auto walk = std::make_shared<CascadeWalk>(cascade, now, std::move(waiting));
  KESTAL_TRY_ASSIGN(const std::uint64_t n, walk->step_in(tx, bulk_step_jobs()));
  if (ended) *ended += n;
  if (walk->done()) return {};
  // More than a step: the rest goes on after the commit, and the row keeps
  // it for whoever comes should this call not finish it.
  cascade.walk = std::move(walk);
  KESTAL_TRY_ASSIGN(auto written, write_cascade(tx, std::move(cascade)));
  held.push_back(std::move(*written));
  return {};
}

bool CascadeBudget::spent() const {
  return (steps && *steps == 0) || (until && std::chrono::steady_clock::now() >= *until);
}

namespace {

// A row of job_cascades: (id, reason, roots, held_until, holder, lease,
// set_by, set_name, set_error).
Result<CascadeRead> cascade_from_row(const db::Row& r) {
  RowReader rd;
  CascadeRead out;
  out.held.id = rd(r.text(0));
  out.held.reason = rd(r.text(1));
  auto roots = rd(r.text(2));
  out.holder = rd(r.opt_text(4));
  auto lease = rd(r.opt_text(5));
  auto set_by = rd(r.opt_text(6));
  auto set_name = rd(r.opt_text(7));
  auto set_error = rd(r.opt_text(8));
  if (rd.failed()) return std::unexpected(rd.error());
  out.held.lease = lease.value_or(std::string());
  if (set_by && set_name && set_error) {
    if (*set_by != kSetByQueue && *set_by != kSetByTask)
      return std::unexpected(CoreError::storage("a cascade's set could not be read"));
    out.held.set = CascadeSet{*set_by == kSetByQueue ? CascadeSet::By::Queue : CascadeSet::By::Task,
                              std::move(*set_name), std::move(*set_error)};
  }
  KESTAL_TRY_ASSIGN(out.held.roots, decode_cascade_roots(roots));
  return out;
}

// SQLite: the holders whose process has ended, among those of the cascades
// whose lease has not run out. PostgreSQL's statements look for themselves.
Result<std::vector<std::string>> gone_holders(SqlConn c, std::int64_t now) {
  if (c.postgres()) return std::vector<std::string>{};
  KESTAL_TRY_ASSIGN(auto holders, query_ids(c, st::select_cascade_holders(c.dialect(), now)));
  std::erase_if(holders, [](const std::string& h) { return process_state(h) != ProcessState::Gone; });
  return holders;
}

// Takes the cascade of a row read just before over for the call of mark
// `lease`: true when taken.
Result<bool> take_row(SqlConn c, const CascadeRead& row, const std::string& lease, bool holder_gone) {
  const std::int64_t wall = now_ms();
  const std::optional<std::string> gone = holder_gone ? row.holder : std::nullopt;
  KESTAL_TRY_ASSIGN(const auto n, c.execute(st::take_cascade(c.dialect(), row.held.id, wall,
                                                             sat_add(wall, kCascadeLeaseMs), lease, process_of(c),
                                                             gone)));
  return n > 0;
}

}  // namespace

Result<bool> run_cascade(SqlConn c, HeldCascade& cascade, std::int64_t now, std::uint64_t& cancelled,
                         CascadeBudget* budget) {
  // A walk begun before (in the ending's transaction, or by an earlier run)
  // has had a step.
  std::optional<std::chrono::steady_clock::duration> held;
  if (cascade.walk)
    held = std::chrono::steady_clock::duration::zero();
  else
    cascade.walk = std::make_shared<CascadeWalk>(cascade, now);
  CascadeWalk* walk = cascade.walk.get();
  for (;;) {
    if (budget && budget->spent()) return false;
    if (held) between_steps(c, *held);
    KESTAL_TRY_ASSIGN(const auto step, walk->step(c, step_jobs(c, StepKind::Cascade)));
    step_took(c, StepKind::Cascade, step.looked, step.held);
    held = step.ended ? std::optional(step.held) : std::nullopt;
    cancelled += step.ended;
    // Only steps that end jobs count: a walk taken up again passes what it
    // ended before at the cost of reads.
    if (budget && budget->steps && step.ended) --*budget->steps;
    if (step.left != CascadeWalk::Left::More) return true;
  }
}

Result<void> run_cascades(SqlConn c, HeldCascades& cascades, std::int64_t now, std::uint64_t& cancelled) {
  for (auto& cascade : cascades) KESTAL_TRY(run_cascade(c, cascade, now, cancelled));
  return {};
}

void leave_cascades(SqlConn c, const HeldCascades& cascades) {
  // Most often the store is away and this fails too: the leases then run out.
  for (const auto& cascade : cascades)
    if (!renew_cascades(c, std::span<const std::string>(&cascade.id, 1), cascade.lease, 0)) return;
}

void run_cascades_or_leave_them(SqlConn c, HeldCascades& cascades, std::int64_t now) {
  std::uint64_t cancelled = 0;
  for (auto& cascade : cascades) {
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

Result<std::optional<CascadeRead>> cascade_by_id(SqlConn c, std::string_view id) {
  KESTAL_TRY_ASSIGN(auto rows, c.query(st::select_cascade(c.dialect(), id)));
  const db::Row* r = first_row(rows);
  if (!r) return std::optional<CascadeRead>{};
  KESTAL_TRY_ASSIGN(auto row, cascade_from_row(*r));
  return std::optional<CascadeRead>(std::move(row));
}

namespace {

// The process a PostgreSQL holder names after its backend ("<pid>/<start>/
// <process>"); empty when it names none.
std::string_view client_of(std::string_view holder) {
  const auto first = holder.find('/');
  if (first == std::string_view::npos) return {};
  const auto second = holder.find('/', first + 1);
  if (second == std::string_view::npos) return {};
  return holder.substr(second + 1);
}

}  // namespace

Result<void> wait_for_gone_callers(SqlConn c, const std::optional<std::string>& id) {
  if (!c.postgres()) return {};
  // A cascade is watched while its holder's backend is connected and either
  // its client is known gone (a process of this host that has ended), or
  // its client cannot be seen from here and the backend is busy in one
  // statement: a live client goes on to another statement, or leaves the
  // backend idle; a gone one's backend ends once that statement does.
  struct Watch {
    std::string holder;
    bool client_gone = false;
    std::optional<std::int64_t> statement;
  };
  std::unordered_map<std::string, Watch> watched;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCascadeLeaseMs);
  for (bool first = true;; first = false) {
    KESTAL_TRY_ASSIGN(auto rows, c.query(st::select_held_cascade_backends(c.dialect(), now_ms(), id)));
    std::unordered_set<std::string> still;
    for (const auto& r : rows) {
      RowReader rd;
      auto cascade = rd(r.text(0));
      auto holder = rd(r.text(1));
      auto state = rd(r.opt_text(2));
      auto statement = rd(r.opt_i64(3));
      if (rd.failed()) return std::unexpected(rd.error());
      const bool busy = state == "active";
      if (first) {
        const auto client = process_state(client_of(holder));
        if (client == ProcessState::Alive || (client == ProcessState::Unknown && !busy)) continue;
        watched.emplace(std::move(cascade), Watch{std::move(holder), client == ProcessState::Gone, statement});
        continue;
      }
      auto w = watched.find(cascade);
      if (w == watched.end() || w->second.holder != holder) continue;
      if (w->second.client_gone || (busy && statement == w->second.statement)) still.insert(std::move(cascade));
    }
    if (!first) std::erase_if(watched, [&](const auto& w) { return !still.contains(w.first); });
    if (watched.empty() || std::chrono::steady_clock::now() >= end) return {};
    if (db::stop_requested()) return std::unexpected(db::stopped_error().core());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Result<std::optional<HeldCascade>> take_cascade(SqlConn c, CascadeRead row, const std::string& lease) {
  const bool gone = !c.postgres() && row.holder && process_state(*row.holder) == ProcessState::Gone;
  KESTAL_TRY_ASSIGN(bool taken, take_row(c, row, lease, gone));
  if (!taken && c.postgres()) {
    // Its holder's backend may outlive a client that has gone.
    KESTAL_TRY(wait_for_gone_callers(c, row.held.id));
    KESTAL_TRY_ASSIGN(taken, take_row(c, row, lease, false));
  }
  if (!taken) return std::optional<HeldCascade>{};
  row.held.lease = lease;
  return std::optional<HeldCascade>(std::move(row.held));
}

Result<void> finish_cascades_left(SqlConn c, std::int64_t now, std::uint64_t& cancelled, const std::string& lease,
                                  CascadeBudget* budget, HeldCascades* unfinished) {
  // A call (no budget) first waits for the backends of holders whose
  // client has gone (PostgreSQL), so that it finishes their cascades too.
  if (!budget) KESTAL_TRY(wait_for_gone_callers(c, std::nullopt));
  // A page of them at a time; each taken over before it runs, so that two
  // calls do not both run it.
  constexpr std::int64_t kPage = 20;
  for (;;) {
    const std::int64_t wall = now_ms();
    KESTAL_TRY_ASSIGN(auto gone, gone_holders(c, wall));
    KESTAL_TRY_ASSIGN(auto rows, c.query(st::select_cascades_left(c.dialect(), wall, gone, kPage)));
    bool ran = false;
    for (const auto& r : rows) {
      if (budget && budget->spent()) return {};
      KESTAL_TRY_ASSIGN(auto row, cascade_from_row(r));
      const bool holder_gone = row.holder && std::find(gone.begin(), gone.end(), *row.holder) != gone.end();
      KESTAL_TRY_ASSIGN(const bool taken, take_row(c, row, lease, holder_gone));
      if (!taken) continue;
      row.held.lease = lease;
      KESTAL_TRY_ASSIGN(const bool done, run_cascade(c, row.held, now, cancelled, budget));
      if (!done) {
        if (!unfinished) return renew_cascades(c, std::span<const std::string>(&row.held.id, 1), lease, 0);
        unfinished->push_back(std::move(row.held));
        return {};
      }
      ran = true;
    }
    if (!ran || rows.size() < static_cast<std::size_t>(kPage)) return {};
  }
}

namespace {

// The reason and the root a cascade's error text names, when `error` is one.
std::optional<std::pair<std::string_view, std::string>> cascade_named_in(std::string_view error) {
  for (const std::string_view reason : {kDependencyCancelled, kDependencyFailed}) {
    if (error.size() > reason.size() + 2 && error.starts_with(reason) && error.substr(reason.size(), 2) == ": ")
      return std::pair(reason, std::string(error.substr(reason.size() + 2)));
  }
  return std::nullopt;
}

// The cascades a sweep starts: one per reason and set, each with its roots.
struct SweptCascade {
  std::string_view reason;
  std::optional<CascadeSet> set;
  std::vector<CascadeRoot> roots;
  std::unordered_set<std::string> ids;

  bool same(std::string_view r, const std::optional<CascadeSet>& s) const {
    if (reason != r || set.has_value() != s.has_value()) return false;
    return !set || (set->by == s->by && set->name == s->name && set->error == s->error);
  }
};

}  // namespace

Result<HeldCascades> sweep_orphans(SqlConn c, std::string& after, std::int64_t now, std::size_t page) {
  HeldCascades out;
  KESTAL_TRY_ASSIGN(auto under_way, query_ids(c, st::select_any_cascade(c.dialect())));
  if (!under_way.empty()) return out;
  KESTAL_TRY_ASSIGN(auto ids, query_ids(c, st::select_waiting_ids_after(c.dialect(), after,
                                                                        static_cast<std::int64_t>(page))));
  after = ids.size() < page ? std::string() : ids.back();
  std::vector<SweptCascade> cascades;
  auto start = [&](std::string_view reason, std::optional<CascadeSet> set, CascadeRoot root) {
    auto it = std::find_if(cascades.begin(), cascades.end(), [&](const auto& s) { return s.same(reason, set); });
    if (it == cascades.end()) it = cascades.insert(cascades.end(), SweptCascade{reason, std::move(set), {}, {}});
    if (it->ids.insert(root.id).second) it->roots.push_back(std::move(root));
  };
  for (auto& list : id_lists(c, ids)) {
    const std::size_t n = list.size();
    KESTAL_TRY_ASSIGN(auto rows, c.query(kept_prepared(c, st::select_waiting_on_ended(c.dialect(), std::move(list)), n)));
    for (const auto& r : rows) {
      RowReader rd;
      auto waiting_ns = rd(r.opt_text(1));
      auto on = rd(r.text(2));
      auto status = rd(r.i32(3));
      auto error = rd(r.opt_text(4));
      auto queue = rd(r.text(5));
      auto task = rd(r.text(6));
      auto ns = rd(r.opt_text(7));
      if (rd.failed()) return std::unexpected(rd.error());
      if (waiting_ns != ns) continue;
      const std::string_view text = error ? std::string_view(*error) : std::string_view();
      if (status == job_status_code(JobStatus::Dead)) {
        start(kDependencyFailed, std::nullopt, CascadeRoot{std::move(on), ns});
      } else if (auto named = cascade_named_in(text)) {
        start(named->first, std::nullopt, CascadeRoot{std::move(named->second), ns});
        start(named->first, std::nullopt, CascadeRoot{std::move(on), ns});
      } else if (text == kPurged) {
        start(kDependencyCancelled, CascadeSet{CascadeSet::By::Queue, std::move(queue), std::string(kPurged)},
              CascadeRoot{std::move(on), ns});
      } else if (text == kRevoked) {
        start(kDependencyCancelled, CascadeSet{CascadeSet::By::Task, std::move(task), std::string(kRevoked)},
              CascadeRoot{std::move(on), ns});
      } else {
        start(kDependencyCancelled, std::nullopt, CascadeRoot{std::move(on), ns});
      }
    }
  }
  if (cascades.empty()) return out;
  KESTAL_TRY_ASSIGN(out, c.write_transaction(db::TxMode::Immediate, [&](SqlConn tx) -> Result<HeldCascades> {
    HeldCascades held;
    // A call that ended a job since the read above has its own cascade.
    KESTAL_TRY_ASSIGN(auto begun, query_ids(tx, st::select_any_cascade(tx.dialect())));
    if (!begun.empty()) return held;
    for (auto& s : cascades) {
      KESTAL_TRY_ASSIGN(auto cascade, hold_cascade_in_tx(tx, s.roots, s.reason, now, {}, std::move(s.set)));
      if (cascade) held.push_back(std::move(*cascade));
    }
    return held;
  }));
  for (const auto& h : out)
    KESTAL_WARN("kestal_core::storage", "jobs were left waiting on job {} with no cascade under way; its cascade starts again",
                escaped(h.roots.empty() ? h.id : h.roots.front().id));
  return out;
}

Result<void> renew_cascades(SqlConn c, std::span<const std::string> ids, const std::string& lease,
                            std::int64_t held_until) {
  for (auto& list : id_lists(c, ids))
    KESTAL_TRY(c.execute(st::renew_cascades(c.dialect(), std::move(list), lease, held_until, process_of(c))));
  return {};
}

}  // namespace kestal::storage::sql_common
