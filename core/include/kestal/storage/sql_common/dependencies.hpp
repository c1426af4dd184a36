// Job dependencies on either SQL backend: the edges written with a new job,
// the listings, the claim-time check and the cascade that cancels the jobs
// waiting on a job that ended without success.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/model/error.hpp"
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

// The cascades that follow jobs ended without success run in steps of their
// own once the end has committed (bulk_steps.hpp): a wide cascade would hold
// SQLite's write lock, or a PostgreSQL transaction, for as long as it takes,
// and its caller's memory would follow its size. The transaction that ends
// the roots writes a row of `job_cascades` naming them when any job waits on
// one of them; the last step of the cascade removes the row. A cascade cut
// short (its caller killed, the store lost between two steps) keeps its row:
// the call again, or the workers' maintenance once the lease of the call that
// wrote it has run out, finishes it. Between the end and the last step the
// jobs waiting on a root are Pending, and no claim takes them: a dependency
// that ended without success holds a job back.
struct HeldCascade {
  std::string id;  // its row; the root's own id when it has one root
  std::string reason;
  std::vector<CascadeRoot> roots;  // only roots that jobs wait on, in order
};
// Cascades held by one transaction, to run once it has committed.
using HeldCascades = std::vector<HeldCascade>;

// How long the call that wrote a cascade's row holds it before maintenance
// may take it over; each step renews it.
inline constexpr std::int64_t kCascadeLeaseMs = 30'000;

// Inside the transaction that ends the roots: when jobs wait on any of them,
// writes the cascade's row (leased to this call until now + kCascadeLeaseMs)
// and returns it, to be run with run_cascade() after the commit. None when
// nothing waits on them.
Result<std::optional<HeldCascade>> hold_cascade_in_tx(SqlConn tx, std::span<const CascadeRoot> roots,
                                                      std::string_view reason, std::int64_t now);
// The same for one root, its cascade (if any) added to `held`.
Result<void> hold_cascade_of(SqlConn tx, CascadeRoot root, std::string_view reason, std::int64_t now,
                             HeldCascades& held);

// Runs a held cascade in steps, each its own write transaction of at most
// bulk_step_jobs() jobs: each root in turn takes every Pending job its walk
// reaches (in its namespace, when it has one) that no root before it took,
// with completed_at = `now` and the error "{reason}: {root id}", archived; as
// if each root's cascade ran after the one before. The walk goes through jobs
// of any status and namespace, the roots' included, and each job is passed
// once per namespace, so cycles end it. It holds the ids of the jobs reached,
// never their rows beyond one step. `cancelled` counts the jobs it ended,
// also when it fails. With `steps_left`, at most that many steps that end
// jobs run (it is counted down; a walk taken up again passes what it ended
// before at the cost of reads); then false: not done, the row kept. True once
// done, its row removed.
Result<bool> run_cascade(SqlConn c, const HeldCascade& cascade, std::int64_t now, std::uint64_t& cancelled,
                         std::size_t* steps_left = nullptr);
// Each in turn, to the end; a failure stops at once.
Result<void> run_cascades(SqlConn c, const HeldCascades& cascades, std::int64_t now, std::uint64_t& cancelled);
// Leaves the cascades to the next call or maintenance pass at once (their
// leases ended), as far as the store can be reached.
void leave_cascades(SqlConn c, const HeldCascades& cascades);
// The same for callers that have ended their job already and answer for it
// alone (a worker's result, a claim): a failure is logged, and the cascade's
// row left (leave_cascades()) for maintenance to finish.
void run_cascades_or_leave_them(SqlConn c, const HeldCascades& cascades, std::int64_t now);

// The cascade whose row has this id, when it is there (not finished yet):
// for one job, the cascade its end left part way. The lease is not looked
// at: a cascade run twice at once ends the same jobs with the same texts.
Result<std::optional<HeldCascade>> cascade_by_id(SqlConn c, std::string_view id);
// Takes over and runs the cascades whose leases have run out (the oldest
// first; the jobs they end get completed_at = `now`), within `*steps_left`
// steps when given; one not finished in them is left to whoever comes next.
// `cancelled` counts the jobs they ended.
Result<void> finish_cascades_left(SqlConn c, std::int64_t now, std::uint64_t& cancelled,
                                  std::size_t* steps_left = nullptr);
// Sets the leases of the listed cascades to `held_until` (a renewal; 0 to
// leave them to the next call or pass).
Result<void> hold_cascades_until(SqlConn c, std::span<const std::string> ids, std::int64_t held_until);

// The roots as the `roots` column holds them, and back.
std::string encode_cascade_roots(std::span<const CascadeRoot> roots);
Result<std::vector<CascadeRoot>> decode_cascade_roots(std::string_view text);

}  // namespace kestal::storage::sql_common
