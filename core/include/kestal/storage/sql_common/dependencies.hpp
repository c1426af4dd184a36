// Job dependencies on either SQL backend: the edges written with a new job,
// the listings, the claim-time check and the cascade that cancels the jobs
// waiting on a job that ended without success.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/model/error.hpp"
#include "kestal/model/job.hpp"
#include "kestal/storage/sql_common/sql_conn.hpp"

namespace kestal::storage::sql_common {

inline constexpr std::string_view kDependencyFailed = "dependency failed";
inline constexpr std::string_view kDependencyCancelled = "dependency cancelled";
// The text enqueue refuses an unusable dependency with.
inline constexpr std::string_view kDependencyRefused = "dependency not found or already dead/cancelled";

// Inside the enqueue transaction, before anything is inserted: every
// dependency must be acceptable to lookup_job() (archive.hpp), else
// CoreError::DependencyNotFound with kDependencyRefused.
Result<void> check_new_dependencies(SqlConn tx, std::span<const std::string> depends_on,
                                    const std::optional<std::string>& ns);

// Inside the enqueue transaction: one edge (fresh id) per dependency, in order.
Result<void> insert_dependencies(SqlConn tx, std::string_view job_id, std::span<const std::string> depends_on);

// What a job waits for / which jobs wait for it. With a namespace, a job not
// visible under it gives an empty list without reading the edges.
Result<std::vector<std::string>> get_dependencies(SqlConn c, std::string_view job_id,
                                                  const std::optional<std::string>& ns);
Result<std::vector<std::string>> get_dependents(SqlConn c, std::string_view job_id,
                                                const std::optional<std::string>& ns);

// Inside the claim transaction: true when every job the job waits for is found
// Complete, live or archived. A dependency that ended otherwise, or whose row is
// gone while its edge remains, holds the job back.
Result<bool> dependencies_satisfied(SqlConn tx, std::string_view job_id);

// Every job reachable from `root_id` over "waits for" edges, breadth first,
// each once (cycles end the walk), without the root itself. The edges are read
// a level at a time.
Result<std::vector<std::string>> collect_dependents(SqlConn c, std::string_view root_id);

// "{reason}: {root id}", the error every cancelled dependent carries.
std::string cascade_error_text(std::string_view reason, std::string_view root_id);

// A job ended without success whose dependents follow it, and the namespace
// they must be in to be taken (none: any).
struct CascadeRoot {
  std::string id;
  std::optional<std::string> ns;
};

// The cascades that follow jobs ended without success run in steps, each a
// write transaction of at most bulk_step_jobs() jobs (bulk_steps.hpp): a wide
// cascade would hold SQLite's write lock, or a PostgreSQL transaction, for as
// long as it takes, and its caller's memory would follow its size. A cascade
// of one job's end runs its first step inside that end's own transaction; one
// that fits there leaves nothing behind. Any other (more than a step, or the
// cascade of a bulk cancellation's batch) has a row of `job_cascades` naming
// its roots, written by the transaction that ends them; its last step
// removes it. Between the end and the last step the jobs waiting on a root
// are Pending, and no claim takes them: a dependency that ended without
// success holds a job back.
//
// The row is leased to the call that carries the cascade on: its holder (the
// process on SQLite, the connection's backend on PostgreSQL) and the call's
// own mark, and a lease end that each step moves on. A cascade cut short
// keeps its row: the call again, or the workers' maintenance, takes it over
// and finishes it at once when its holder is gone (its process ended, its
// connection closed), else once its lease has run out. A call's step checks
// the mark in its own transaction: a call whose cascade was taken from it
// (its lease ran out while it was stopped, say) ends nothing more of it.
class CascadeWalk;  // a cascade under way, in the calling process
// The jobs a bulk cancellation ends (a queue's Pending jobs, a task's) and
// the text it writes for them. A cascade such a call leaves ends a job of
// the set it reaches with that text, not its own, whoever finishes it: as
// the call would have, had its own reads come to the job first.
struct CascadeSet {
  enum class By : std::uint8_t { Queue, Task };
  By by = By::Queue;
  std::string name;
  std::string error;
  bool holds(const Job& job) const { return (by == By::Queue ? job.queue : job.task_name) == name; }
};
struct HeldCascade {
  std::string id;  // its row; the root's own id when it has one root
  std::string reason;
  std::vector<CascadeRoot> roots;  // only roots that jobs wait on, in order
  std::string lease;               // the mark of the call that holds it
  std::optional<CascadeSet> set;   // the bulk cancellation's, when one left it
  // The walk its first step began in the ending's transaction, when it has
  // one: the rest goes on from there.
  std::shared_ptr<CascadeWalk> walk;
};
// Cascades held by one transaction, to run once it has committed.
using HeldCascades = std::vector<HeldCascade>;

// How long a live call holds a cascade without a step before others may take
// it over; each step renews it.
inline constexpr std::int64_t kCascadeLeaseMs = 30'000;

// A fresh mark for a call that holds cascades.
std::string new_cascade_lease();

// Inside the transaction that ends the roots: when jobs wait on any of them,
// writes the cascade's row (leased to the call of mark `lease`, a fresh one
// when empty; with the bulk cancellation's `set`, when given) and returns
// it, to be run with run_cascade() after the commit. None when nothing waits
// on them.
Result<std::optional<HeldCascade>> hold_cascade_in_tx(SqlConn tx, std::span<const CascadeRoot> roots,
                                                      std::string_view reason, std::int64_t now,
                                                      std::string lease = {},
                                                      std::optional<CascadeSet> set = std::nullopt);
// Where the first step of one job's cascade runs.
enum class FirstStep : std::uint8_t {
  InTransaction,  // in the transaction that ends the job
  AfterCommit,    // a claim's: nothing but the job's end in the claim's transaction
};
// The cascade of one ended job: with FirstStep::InTransaction its first step
// runs here, and only a cascade that does not fit it is written down and
// added to `held` (to go on after the commit); the jobs the step ended are
// added to `*ended`. Otherwise as hold_cascade_in_tx().
Result<void> hold_cascade_of(SqlConn tx, CascadeRoot root, std::string_view reason, std::int64_t now,
                             HeldCascades& held, FirstStep first = FirstStep::InTransaction,
                             std::uint64_t* ended = nullptr);

// What a call may spend on cascades: a time, and a number of steps that end
// jobs (for tests); unbounded by default.
struct CascadeBudget {
  std::optional<std::chrono::steady_clock::time_point> until;
  std::optional<std::size_t> steps;
  bool spent() const;
};

// Runs a held cascade in steps, each its own write transaction of at most
// bulk_step_jobs() jobs looked at, across roots and levels: each root in turn
// takes every Pending job its walk reaches (in its namespace, when it has
// one) that no root before it took, with completed_at = `now` and the error
// "{reason}: {root id}" (the set's text for a job of the cascade's set),
// archived; as if each root's cascade ran after the
// one before. The walk goes through jobs of any status and namespace, the
// roots' included, and each job is passed once per namespace, so cycles end
// it. It holds the ids of the jobs reached, never their rows beyond one step.
// `cancelled` counts the jobs it ended, also when it fails. With a budget,
// it stops once the budget is spent: false, the row kept. True once there is
// nothing left for this call: done (its row removed), or taken over by
// another call, which finishes it.
// The walk it begins is kept in `cascade.walk`, for a run that goes on
// with it.
Result<bool> run_cascade(SqlConn c, HeldCascade& cascade, std::int64_t now, std::uint64_t& cancelled,
                         CascadeBudget* budget = nullptr);
// Each in turn, to the end; a failure stops at once.
Result<void> run_cascades(SqlConn c, HeldCascades& cascades, std::int64_t now, std::uint64_t& cancelled);
// Leaves the cascades to the next call or maintenance pass at once (their
// leases ended), as far as the store can be reached.
void leave_cascades(SqlConn c, const HeldCascades& cascades);
// The same for callers that have ended their job already and answer for it
// alone (a worker's result, a claim): a failure is logged, and the cascade's
// row left (leave_cascades()) for maintenance to finish.
void run_cascades_or_leave_them(SqlConn c, HeldCascades& cascades, std::int64_t now);

// A cascade's row as read: the cascade, and the holder the row names.
struct CascadeRead {
  HeldCascade held;
  std::optional<std::string> holder;
};
// The cascade whose row has this id, when it is there (not finished yet), as
// its row has it: for one job, the cascade its end left part way.
Result<std::optional<CascadeRead>> cascade_by_id(SqlConn c, std::string_view id);
// PostgreSQL: a holder's backend lives on after its client has gone (a
// program killed) until the statement it runs ends and it reads the closed
// connection. Waits, at most a lease's length and asking the calling
// thread's stop check (db::StopCheck) every 10 ms, until the backend of
// every holder whose client has gone has ended: that client's process, named
// with the holder, has ended on this host; or, where the process cannot be
// seen from here, the backend stays busy in the statement it was in (a live
// client goes on to another statement or leaves it idle). Only the cascade
// `id` when given. Nothing on SQLite, whose holders are processes.
Result<void> wait_for_gone_callers(SqlConn c, const std::optional<std::string>& id);
// Takes the cascade of a row read just before over for the call of mark
// `lease`, when no other live call holds it (its holder gone, its lease run
// out, or the call holds it already; on PostgreSQL after waiting for a holder
// whose client has gone, wait_for_gone_callers()): then the cascade, to run;
// none otherwise.
Result<std::optional<HeldCascade>> take_cascade(SqlConn c, CascadeRead read, const std::string& lease);
// Takes over, for the call of mark `lease`, and runs the cascades left to
// whoever comes (their holders gone, or their leases run out; the oldest
// first; the jobs they end get completed_at = `now`), within the budget when
// given (without one, as a call, after wait_for_gone_callers()); one not finished in it is added to `*unfinished`, still held, to go
// on with (without it, left to whoever comes next). `cancelled` counts the
// jobs they ended.
Result<void> finish_cascades_left(SqlConn c, std::int64_t now, std::uint64_t& cancelled, const std::string& lease,
                                  CascadeBudget* budget = nullptr, HeldCascades* unfinished = nullptr);
// The maintenance's sweep for Pending jobs left waiting on a job that ended
// without success (cancelled, purged, revoked, expired or dead) with no
// cascade under way: a cascade whose row was lost. One page: the next
// `page` jobs that wait on others, in id order after `after` (moved on to
// the page's last; back to "" once the pages come to the end). Only while no
// cascade is under way at all, so that it never runs beside a live call's.
// For each such job it starts again, as the cascade it waited for, the
// cascade of the job it waits on, of that job's namespace: named for the job
// that job's own error names ("dependency cancelled: <id>", "dependency
// failed: <id>"), walked from both, with that text; else from that job, as
// its end would have ("dependency failed" after a dead letter, the set's
// text for the jobs of the queue a purge ended it with ("purged") or of the
// task a revocation did ("revoked"), "dependency cancelled" otherwise). A
// job of another namespace than the one it waits on is left, as a cascade
// leaves it. The cascades are written in one transaction, to be run with
// run_cascade().
inline constexpr std::size_t kOrphanPage = 500;
Result<HeldCascades> sweep_orphans(SqlConn c, std::string& after, std::int64_t now, std::size_t page = kOrphanPage);
// Renews the leases of the listed cascades that the call of mark `lease`
// still holds, until `held_until` (0: leaves them to whoever comes next).
Result<void> renew_cascades(SqlConn c, std::span<const std::string> ids, const std::string& lease,
                            std::int64_t held_until);

// The roots as the `roots` column holds them, and back.
std::string encode_cascade_roots(std::span<const CascadeRoot> roots);
Result<std::vector<CascadeRoot>> decode_cascade_roots(std::string_view text);

}  // namespace kestal::storage::sql_common
