// Moves decided on a document that was read, applied only while the document
// is still exactly that text (the guarded_commands script): a job claimed or
// finished after the read, or an entry another process took, is left alone.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "kestal/storage/redis/connection.hpp"
#include "kestal/model/error.hpp"

namespace kestal::storage::redis {

struct GuardedMove {
  std::string key;       // the document the move was decided on
  std::string expected;  // its text as read
  std::vector<Command> commands;
};

// Runs every move as one script call, the calls pipelined in one round trip;
// one flag per move, in order: true when its commands ran.
Result<std::vector<bool>> run_guarded(Connection& c, const std::vector<GuardedMove>& moves);

}  // namespace kestal::storage::redis
