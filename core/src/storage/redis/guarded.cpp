/*
 * Sends document-guarded moves to Redis as Lua scripts. A move becomes a script call whose key is
 * the document, whose first argument is the text it must still have, and whose commands follow,
 * each preceded by its word count. run_guarded pipelines many such calls, while run_guarded_store
 * makes one call that also writes a new job.
 */
#include "guarded.hpp"

#include <hiredis/hiredis.h>

#include <fmt/format.h>

#include "job_writes.hpp"
#include "reads.hpp"
#include "script_replies.hpp"
#include "lua_scripts.hpp"
#include "script.hpp"

namespace kestal::storage::redis {

namespace {

const Script& guarded_script() {
  // Allocated once and never destroyed, so the reference stays valid even for code running during
  // static destruction.
  static const auto& s = *new Script(lua::guarded_commands);
  return s;
}

const Script& guarded_store_script() {
  static const auto& text = *new std::string(join_script({lua::key_types, lua::store_job, lua::guarded_store}));
  static const auto& s = *new Script(text);
  return s;
}

}  // namespace

Result<bool> run_guarded_store(Connection& c, const Keys& keys, const GuardedMove& move, const Job& job) {
  // The last of these six slots is a placeholder, filled in once the commands have been counted.
  std::vector<std::string> args{move.expected, keys.status_set(JobStatus::Pending), keys.key({"jobs", "all"}),
                                keys.job_prefix(), keys.key({"jobs", "expiry"}), std::string()};
  std::size_t values = 0;
  for (const auto& cmd : move.commands) {
    args.push_back(std::to_string(cmd.size()));
    args.insert(args.end(), cmd.begin(), cmd.end());
    // Counts the words plus the length slot before them. DEL with one key adds 3 and ZADD with
    // key, score and member adds 5, so the two give 8. The count tells where the commands end and
    // the job's own arguments begin.
    values += cmd.size() + 1;
  }
  args[5] = std::to_string(values);
  static const std::vector<std::string> kNoDependencies;
  const Job* one[] = {&job};
  const std::vector<std::string>* deps[] = {&kNoDependencies};
  append_job_writes(args, keys, one, deps, true);
  KESTAL_TRY_ASSIGN(auto r, eval(c, guarded_store_script(), {move.key}, args));
  // Checked before integer_of so that a refused write comes back as its own error, not as a reply
  // of the wrong type.
  if (auto refused = write_refusal(*r)) return std::unexpected(std::move(*refused));
  KESTAL_TRY_ASSIGN(auto n, integer_of(*r));
  if (n != 0 && n != 1)
    return std::unexpected(CoreError::redis(fmt::format("guarded_store answered {}", describe_reply(*r))));
  return n == 1;
}

Result<std::vector<bool>> run_guarded(Connection& c, const std::vector<GuardedMove>& moves) {
  std::vector<bool> out;
  if (moves.empty()) return out;
  std::vector<ScriptCall> calls;
  calls.reserve(moves.size());
  for (const auto& m : moves) {
    // No total is needed here, since the commands run to the end of the arguments.
    std::vector<std::string> args{m.expected};
    for (const auto& cmd : m.commands) {
      args.push_back(std::to_string(cmd.size()));
      args.insert(args.end(), cmd.begin(), cmd.end());
    }
    calls.push_back({{m.key}, std::move(args)});
  }
  KESTAL_TRY_ASSIGN(auto replies, eval_each(c, guarded_script(), calls));
  out.reserve(replies.size());
  for (const auto& r : replies) {
    // One reply that is no integer fails the whole call, so an error does not mean that no move
    // was applied.
    KESTAL_TRY_ASSIGN(auto n, integer_of(*r));
    out.push_back(n == 1);
  }
  return out;
}

}  // namespace kestal::storage::redis
