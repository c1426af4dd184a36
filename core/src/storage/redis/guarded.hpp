// Moves decided on a document that was read, applied only while the document
// is still exactly that text (the guarded_commands script): a job claimed or
// finished after the read, or an entry another process took, is left alone.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "kestal/storage/redis/connection.hpp"
#include "kestal/model/error.hpp"
#include "kestal/model/job.hpp"
#include "kestal/storage/redis/keys.hpp"

namespace kestal::storage::redis {

struct GuardedMove {
  std::string key;       // the document the move was decided on
  std::string expected;  // its text as read
  std::vector<Command> commands;
};

// Runs every move as one script call, the calls pipelined in one round trip;
// one flag per move, in order: true when its commands ran.
Result<std::vector<bool>> run_guarded(Connection& c, const std::vector<GuardedMove>& moves);

// Stores `job` as a new Pending job (no dependencies) together with the
// move's commands (DEL, SREM, SADD, ZREM or ZADD only), in one script call,
// only while the move's document is still as read: false when it is not.
// A key the call would write holding another type stores nothing and is an
// error naming the key.
Result<bool> run_guarded_store(Connection& c, const Keys& keys, const GuardedMove& move, const Job& job);

}  // namespace kestal::storage::redis
