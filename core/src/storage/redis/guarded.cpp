#include "guarded.hpp"

#include <hiredis/hiredis.h>

#include "reads.hpp"
#include "lua_scripts.hpp"
#include "script.hpp"

namespace kestal::storage::redis {

namespace {

const Script& guarded_script() {
  static const auto& s = *new Script(lua::guarded_commands);
  return s;
}

}  // namespace

Result<std::vector<bool>> run_guarded(Connection& c, const std::vector<GuardedMove>& moves) {
  std::vector<bool> out;
  if (moves.empty()) return out;
  std::vector<ScriptCall> calls;
  calls.reserve(moves.size());
  for (const auto& m : moves) {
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
    KESTAL_TRY_ASSIGN(auto n, integer_of(*r));
    out.push_back(n == 1);
  }
  return out;
}

}  // namespace kestal::storage::redis
