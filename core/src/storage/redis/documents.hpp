// Job documents on the caller's connection: reads of the live and archived
// documents, the dependency check of the enqueue paths, and the commands of
// the archive and requeue moves.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connection.hpp"
#include "kestal/model/job.hpp"
#include "kestal/storage/redis/keys.hpp"

namespace kestal::storage::redis {

// A stored document read as a Job (CoreError::Json when it does not parse).
Result<Job> parse_job(std::string_view text);
Result<std::optional<Job>> load_live(Connection& c, const Keys& keys, std::string_view id);
// debounce_key is always unset on an archived job.
Result<std::optional<Job>> load_archived(Connection& c, const Keys& keys, std::string_view id);

// id -> namespace of every job of one batch.
using BatchNamespaces = std::map<std::string, std::optional<std::string>, std::less<>>;

// Checks the dependencies of every job, in order: a dependency of the same
// batch must share the job's namespace; a live one must not be Dead or
// Cancelled and must share it; an archived one must be Complete and share it.
// The first refusal is DependencyNotFound. The documents are read with at
// most two pipelined round trips, whatever the number of dependencies.
Result<void> check_dependencies(Connection& c, const Keys& keys, const std::vector<Job>& jobs,
                                const std::vector<const std::vector<std::string>*>& deps,
                                const BatchNamespaces& batch);

// The archive move of a job that reached its final status (`json` is the
// job's document); `now` is the finish time when the job has no completed_at.
void queue_archive_moves(std::vector<Command>& cmds, const Keys& keys, const Job& job, JobStatus previous,
                         const std::string& json, std::int64_t now);
// The requeue move of a job back to Pending.
void queue_requeue_moves(std::vector<Command>& cmds, const Keys& keys, const Job& job, JobStatus previous,
                         const std::string& json, bool clear_claim);

// Sends `cmds` wrapped in MULTI/EXEC; any error reply fails it.
Result<void> run_transaction(Connection& c, std::vector<Command> cmds);
// Sends `cmds` as one plain pipeline; the first error reply fails it (the
// commands before and after it stay applied).
Result<void> run_pipeline(Connection& c, const std::vector<Command>& cmds);

}  // namespace kestal::storage::redis
