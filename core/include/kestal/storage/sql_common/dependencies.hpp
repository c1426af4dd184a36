// Job dependencies on either SQL backend: the edges written with a new job,
// the listings, the claim-time check and the cascade that cancels the jobs
// waiting on a job that ended without success.
#pragma once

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

// Inside the transaction that ends the roots: for each root in order, cancels
// every Pending job among its dependents (in its namespace, when given) that
// no root before it took, with completed_at = now and the cascade error text
// naming that root, and archives it; the roots themselves are left to their
// callers. The same as one cascade_dependents_in_tx() per root in turn, in a
// number of statements that grows with the depth of the graph, not with its
// size: the edges are read a level at a time for all roots together, the
// dependents read and archived together. Returns the ids cancelled. Running the
// cascade in the ending transaction means no dependent can be claimed between
// the two, and a failed cascade undoes the end.
Result<std::vector<std::string>> cascade_from_roots_in_tx(SqlConn tx, std::span<const CascadeRoot> roots,
                                                          std::string_view reason, std::int64_t now);
// The cascade from one root.
Result<std::vector<std::string>> cascade_dependents_in_tx(SqlConn tx, std::string_view root_id,
                                                          std::string_view reason,
                                                          const std::optional<std::string>& ns, std::int64_t now);

}  // namespace kestal::storage::sql_common
