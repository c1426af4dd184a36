// The connections of one Redis handle. An operation checks one out, uses it
// alone, and the lease puts it back when the operation ends; a broken
// connection is dropped instead. Up to max_idle connections wait between
// operations, so steady traffic pays no connection set-up; one that waited
// longer than idle_check_after, or since another connection broke, answers a
// PING before it is handed out again.
//
// While the server cannot be reached, operations fail at once with the last
// connection error, and only one of them at a time tries to connect again,
// spaced by an exponential backoff (db::OutageGate): a worker polling a
// server that is down neither spins nor logs every attempt.
//
// What the pool holds belongs to the process that opened it: a child of
// fork() opens its own connections on first use, and never uses, closes or
// sends anything on one it inherited (db::Pool does the same; see there).
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "kestal/common/fork.hpp"
#include "kestal/db/idle_sockets.hpp"
#include "kestal/db/reconnect.hpp"
#include "kestal/storage/redis/connection.hpp"
#include "kestal/storage/redis/link.hpp"

namespace kestal::storage::redis {

class ConnectionPool {
 public:
  ConnectionPool(RedisUrl url, RedisOptions options)
      : url_(std::move(url)),
        options_(options),
        state_(std::make_unique<State>(options), [options] { return std::make_unique<State>(options); }) {}

  // The lease type is shared with the backend's link (link.hpp).
  using Lease = redis::Lease;

  // An idle connection, else a new one. A connection that cannot be opened is
  // CoreError::Other "Redis connection error: {}" (marked store_unreachable
  // once the outage has been logged).
  Result<Lease> acquire();
  // A new connection outside the pool; on failure Connection::open's error.
  Result<std::unique_ptr<Connection>> open_new() const;

 private:
  friend class redis::Lease;
  using Clock = std::chrono::steady_clock;

  // The pool in one process. `mu` guards the members below it: the
  // connections no operation holds (most recently used last) and their
  // sockets, the gate of new connections, and when a connection last broke.
  struct State {
    explicit State(const RedisOptions& options) : sockets(options.max_idle), gate("Redis", options.reconnect) {}
    std::mutex mu;
    std::vector<std::unique_ptr<Connection>> idle;
    db::IdleSockets sockets;
    db::OutageGate gate;
    Clock::time_point broke_at{};
  };

  void give_back(std::unique_ptr<Connection> c, std::uint64_t generation);
  // An idle connection, and whether it must answer PING before use.
  std::pair<std::unique_ptr<Connection>, bool> take_idle(State& s);
  static CoreError connection_error(const State& s, std::string cause);

  const RedisUrl url_;
  const RedisOptions options_;
  ProcessLocal<State> state_;
};

}  // namespace kestal::storage::redis
