// A shared handle on one Redis backend: its connection pool, its script
// runner and its key prefix. Stores that keep their records in the queue's
// own Redis beside the backend's (the workflow store) work through the link
// of the opened storage (open_redis_shared, open.hpp), so a queue has one set
// of connections, one outage gate and one reconnect backoff, whatever reads
// and writes it.
//
//   KESTAL_TRY_ASSIGN(auto conn, link.acquire());
//   KESTAL_TRY_ASSIGN(bool done, redis::script_flag(redis::eval(*conn, script, {key}, {arg})));
//
// Copies share the pool; the pool closes when the last copy and the storage
// are gone. Any number of threads may use one link at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/common/fork.hpp"
#include "kestal/model/error.hpp"
#include "kestal/storage/redis/connection.hpp"
#include "kestal/storage/redis/options.hpp"

namespace kestal::storage::redis {

class ConnectionPool;

// One pooled connection, held by one operation. It goes back to the pool when
// the lease ends; a connection that broke meanwhile is dropped instead, and
// one leased before a fork and ending in the child is let go (pool.hpp).
class Lease {
 public:
  Lease(ConnectionPool* pool, std::unique_ptr<Connection> c) : pool_(pool), conn_(std::move(c)) {}
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&&) = delete;
  ~Lease() {
    if (conn_) give_back(pool_, std::move(conn_), generation_);
  }
  Connection& operator*() { return *conn_; }
  Connection* operator->() { return conn_.get(); }

 private:
  static void give_back(ConnectionPool* pool, std::unique_ptr<Connection> c, std::uint64_t generation);
  ConnectionPool* pool_;
  std::unique_ptr<Connection> conn_;
  std::uint64_t generation_ = fork_generation();
};

class RedisLink {
 public:
  // A link over a new pool for the server `url` names (the forms of url.hpp);
  // nothing is sent to the server. A URL that does not parse is
  // CoreError::Config "Redis connection error: {}".
  static Result<RedisLink> open(const std::string& url, std::string key_prefix, const RedisOptions& options = {});
  // A link over a pool the backend already holds.
  RedisLink(std::shared_ptr<ConnectionPool> pool, std::string key_prefix)
      : pool_(std::move(pool)), prefix_(std::move(key_prefix)) {}

  // An idle connection of the pool, else a new one; CoreError::Other "Redis
  // connection error: {}" when none can be opened.
  Result<Lease> acquire() const;
  // The text every key of the queue begins with (ends in ':').
  const std::string& key_prefix() const { return prefix_; }

 private:
  std::shared_ptr<ConnectionPool> pool_;
  std::string prefix_;
};

// A Lua script run by digest: EVALSHA, and when the server answers NOSCRIPT
// (it restarted, or its script cache was flushed), exactly one more call as
// EVAL with the script's text, which also caches it again. A script either
// ran whole or was refused with NOSCRIPT before it started, so sending it
// again is safe.
class Script {
 public:
  // `text` must outlive the script (the embedded texts do).
  explicit Script(std::string_view text);
  std::string_view text() const { return text_; }
  // Lower-case hex SHA-1 of the text, as the server names it.
  const std::string& sha() const { return sha_; }

 private:
  std::string_view text_;
  std::string sha_;
};

// EVALSHA with `keys` and `args`; an error reply is CoreError::Redis.
Result<Reply> eval(Connection& c, const Script& script, const std::vector<std::string>& keys,
                   const std::vector<std::string>& args);

// 1 for a reply 1, 0 for any other integer.
Result<bool> script_flag(Result<Reply> reply);

}  // namespace kestal::storage::redis
