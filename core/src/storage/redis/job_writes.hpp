// The values by which the scripts that store new jobs take them (laid out by
// scripts/store_job.lua, which writes them), the check of their dependencies
// (made before the store for the jobs of the same batch, by the storing
// script, scripts/store_dependencies.lua, for every other), and the refusals
// those scripts answer.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/model/error.hpp"
#include "kestal/model/job.hpp"
#include "kestal/storage/redis/keys.hpp"

struct redisReply;

namespace kestal::storage::redis {

// id -> namespace of every job of one batch of more than one job.
using BatchNamespaces = std::map<std::string, std::optional<std::string>, std::less<>>;

// The part of the dependency check that needs no read, for jobs that are all
// to be stored: a dependency of the same batch must share the job's
// namespace, and text that is no job id names no job. Every other dependency
// is checked by the script that stores the job, in the same call that writes
// its edges, so that a dependency that ends meanwhile either refuses the job
// or finds it among its dependents. A refusal is DependencyNotFound with the
// text every store gives.
Result<void> check_batch_dependencies(std::span<const Job* const> jobs,
                                      std::span<const std::vector<std::string>* const> deps,
                                      const BatchNamespaces& batch);
CoreError dependency_refused();

// Whether storing `job` writes more than its document and the five indexes
// every job enters: an expiry, a debounce index, a unique key, a
// subscription backlog or dependencies.
bool has_extra_writes(const Job& job, const std::vector<std::string>& deps);

// The order in which append_job_writes lays out `jobs`: grouped by queue and
// task, each group where its first job is, the jobs of a group in their
// order. order[p] is the index in `jobs` of the job at position p + 1 of
// the call, as the script counts positions.
std::vector<std::size_t> job_write_order(std::span<const Job* const> jobs);

// Appends `jobs` with their dependencies (`deps[i]` those of jobs[i]) as
// store_job.lua reads them, in job_write_order; a job's document is written
// "" when `with_documents` is false. The dependencies in `batch` need no
// read; the storing script checks every other one, and refuses a job that
// check_batch_dependencies would refuse whenever it is to be stored. Answers
// the place in `argv` of the first job's document.
std::size_t append_job_writes(std::vector<std::string>& argv, const Keys& keys, std::span<const Job* const> jobs,
                              std::span<const std::vector<std::string>* const> deps, bool with_documents,
                              const BatchNamespaces& batch = {});

// The refusal of a script that stores jobs, nothing of them stored: a
// dependency that may not be waited on (DependencyNotFound), a dependency's
// document that does not read (Json), or key_refusal (script_replies.hpp).
std::optional<CoreError> write_refusal(const redisReply& r);

// How the caller tells whether a store of one job, whose answer it did not
// wait for, stored it: its id is looked up.
std::string stored_job_hint(std::string_view job_id);

}  // namespace kestal::storage::redis
