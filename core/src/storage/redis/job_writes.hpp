// The values by which the scripts that store new jobs take them (laid out by
// scripts/store_job.lua, which writes them), and the refusals those scripts
// answer when a key they write holds another type.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kestal/model/error.hpp"
#include "kestal/model/job.hpp"
#include "kestal/storage/redis/keys.hpp"

struct redisReply;

namespace kestal::storage::redis {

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
// "" when `with_documents` is false. Answers the place in `argv` of the
// first job's document.
std::size_t append_job_writes(std::vector<std::string>& argv, const Keys& keys, std::span<const Job* const> jobs,
                              std::span<const std::vector<std::string>* const> deps, bool with_documents);

// key_refusal (script_replies.hpp) of a script that stores jobs: nothing of
// the jobs was stored.
std::optional<CoreError> write_refusal(const redisReply& r);

}  // namespace kestal::storage::redis
