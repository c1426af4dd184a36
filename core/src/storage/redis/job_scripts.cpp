#include "job_scripts.hpp"

#include <string>

namespace kestal::storage::redis {

namespace {

// A script that runs after the shared helpers; the joined text is kept beside
// its Script, which refers to it.
struct WithLib {
  explicit WithLib(std::string_view body) : text(std::string(lua::job_lib) + "\n" + std::string(body)), script(text) {}
  const std::string text;
  const Script script;
};

}  // namespace

const Script& job_move_script() {
  static const WithLib s(lua::job_move);
  return s.script;
}
const Script& claim_jobs_script() {
  static const WithLib s(lua::claim_jobs);
  return s.script;
}
const Script& claim_executions_script() {
  static const Script s(lua::claim_executions);
  return s;
}
const Script& claim_renew_script() {
  static const Script s(lua::claim_renew);
  return s;
}
const Script& fence_check_script() {
  static const WithLib s(lua::fence_check);
  return s.script;
}
const Script& purge_claims_script() {
  static const WithLib s(lua::purge_claims);
  return s.script;
}
const Script& cancel_request_script() {
  static const WithLib s(lua::cancel_request);
  return s.script;
}
const Script& progress_write_script() {
  static const WithLib s(lua::progress_write);
  return s.script;
}

}  // namespace kestal::storage::redis
