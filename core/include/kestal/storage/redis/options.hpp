// How a Redis storage handle talks to its server.
#pragma once

#include <chrono>
#include <cstddef>

#include "kestal/db/reconnect.hpp"

namespace kestal::storage::redis {

struct RedisOptions {
  // Bounds the TCP (or socket) connect; a black-holed server fails instead of
  // hanging the caller.
  std::chrono::milliseconds connect_timeout{5000};
  // Bounds every read and write of a command on an open connection.
  std::chrono::milliseconds read_timeout{30000};
  // Connections kept open between operations; more may be open while more
  // threads are inside an operation at once.
  std::size_t max_idle = 16;
  // A pooled connection unused for longer is checked with PING before reuse.
  std::chrono::milliseconds idle_check_after{10000};
  // Pauses between attempts to reach a server that is down.
  db::ReconnectBackoff reconnect;
};

}  // namespace kestal::storage::redis
