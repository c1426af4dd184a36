/*
 * Hands out the Lua scripts that act on jobs, one accessor per script. Each accessor builds its
 * script on the first call and refers to that same object from then on. claim_executions and
 * claim_renew consist of their own text alone; the others are joined behind job_lib.
 */
#include "job_scripts.hpp"

#include <string>

namespace kestal::storage::redis {

// The object is allocated and never deleted, so the reference stays valid even while the process
// destroys its statics at exit. The language runs the initialiser once, also when several threads
// make the first call.
const Script& job_move_script() {
  static const auto& s = *new JoinedScript({lua::job_lib, lua::job_move});
  return s.script();
}
const Script& cascade_step_script() {
  static const auto& s = *new JoinedScript({lua::job_lib, lua::cascade_step});
  return s.script();
}
const Script& orphan_sweep_script() {
  static const auto& s = *new JoinedScript({lua::job_lib, lua::orphan_sweep});
  return s.script();
}
const Script& claim_jobs_script() {
  static const auto& s = *new JoinedScript({lua::job_lib, lua::claim_jobs});
  return s.script();
}
const Script& claim_set_aside_script() {
  static const auto& s = *new JoinedScript({lua::job_lib, lua::claim_set_aside});
  return s.script();
}
const Script& claim_executions_script() {
  static const auto& s = *new Script(lua::claim_executions);
  return s;
}
const Script& claim_renew_script() {
  static const auto& s = *new Script(lua::claim_renew);
  return s;
}
const Script& fence_check_script() {
  static const auto& s = *new JoinedScript({lua::job_lib, lua::fence_check});
  return s.script();
}
const Script& purge_claims_script() {
  static const auto& s = *new JoinedScript({lua::job_lib, lua::purge_claims});
  return s.script();
}
const Script& cancel_request_script() {
  static const auto& s = *new JoinedScript({lua::job_lib, lua::cancel_request});
  return s.script();
}
const Script& progress_write_script() {
  static const auto& s = *new JoinedScript({lua::job_lib, lua::progress_write});
  return s.script();
}

}  // namespace kestal::storage::redis
