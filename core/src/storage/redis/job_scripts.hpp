// The scripts of the job-state operations. Most run after the shared helpers
// of job_lib.lua (field access on job documents, the fence, the archive and
// requeue moves, the dependency cascade); the texts are joined once per
// process and run by the digest of the joined text.
#pragma once

#include <string_view>

#include "script.hpp"

namespace kestal::storage::redis {

namespace lua {
// Embedded from scripts/ (see embed.cmake).
extern const std::string_view job_lib;
extern const std::string_view job_move;
extern const std::string_view cascade_step;
extern const std::string_view orphan_sweep;
extern const std::string_view claim_jobs;
extern const std::string_view claim_set_aside;
extern const std::string_view claim_executions;
extern const std::string_view claim_renew;
extern const std::string_view fence_check;
extern const std::string_view purge_claims;
extern const std::string_view cancel_request;
extern const std::string_view progress_write;
}  // namespace lua

const Script& job_move_script();
// One step of a cascade (cascades.hpp).
const Script& cascade_step_script();
// One page of the sweep for jobs left waiting on an ended job (cascades.hpp).
const Script& orphan_sweep_script();
const Script& claim_jobs_script();
// Sets aside a claimed job whose document does not decode (claim_set_aside.lua).
const Script& claim_set_aside_script();
const Script& claim_executions_script();
const Script& claim_renew_script();
const Script& fence_check_script();
const Script& purge_claims_script();
const Script& cancel_request_script();
const Script& progress_write_script();

}  // namespace kestal::storage::redis
