/*
 * Brackets the caller's commands with MULTI and EXEC, sends them as one pipeline and folds the
 * replies into one result: refusals while queueing come first, then EXEC's own reply, then the
 * result of each command inside it.
 */
#include "redis_wf_io.hpp"

#include <hiredis/hiredis.h>

namespace kestal::workflow::detail {

namespace redis = storage::redis;

Result<void> exec_transaction(redis::Connection& c, const std::vector<redis::Command>& cmds) {
  std::vector<redis::Command> all;
  all.reserve(cmds.size() + 2);
  all.push_back({"MULTI"});
  all.insert(all.end(), cmds.begin(), cmds.end());
  all.push_back({"EXEC"});
  KESTAL_TRY_ASSIGN(auto replies, client(c.pipeline(all)));
  // A command refused while queueing names the fault better than the
  // EXECABORT that follows it.
  for (std::size_t i = 0; i + 1 < replies.size(); ++i) KESTAL_TRY(client(redis::check(*replies[i])));
  const redisReply& exec = *replies.back();
  KESTAL_TRY(client(redis::check(exec)));
  if (exec.type != REDIS_REPLY_ARRAY) return std::unexpected(CoreError::other("transaction aborted"));
  // EXEC can answer with an array although a command in it failed when run. Redis does not roll
  // back, so the other commands' writes stay.
  for (std::size_t i = 0; i < exec.elements; ++i) KESTAL_TRY(client(redis::check(*exec.element[i])));
  return {};
}

Result<std::vector<std::string>> strings_reply(const redis::Reply& r) { return client(redis::strings_of(*r)); }

}  // namespace kestal::workflow::detail
