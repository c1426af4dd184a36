// The connections of one Redis handle. An operation checks one out, uses it
// alone, and the lease puts it back when the operation ends; a broken
// connection is dropped instead. Up to max_idle connections wait between
// operations, so steady traffic pays no connection set-up; one that waited
// longer than idle_check_after answers a PING before it is handed out again.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "connection.hpp"

namespace kestal::storage::redis {

class ConnectionPool {
 public:
  ConnectionPool(RedisUrl url, RedisOptions options) : url_(std::move(url)), options_(options) {}

  class Lease {
   public:
    Lease(ConnectionPool* pool, std::unique_ptr<Connection> c) : pool_(pool), conn_(std::move(c)) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (conn_) pool_->give_back(std::move(conn_));
    }
    Connection& operator*() { return *conn_; }
    Connection* operator->() { return conn_.get(); }

   private:
    ConnectionPool* pool_;
    std::unique_ptr<Connection> conn_;
  };

  // An idle connection, else a new one. A connection that cannot be opened is
  // CoreError::Other "Redis connection error: {}".
  Result<Lease> acquire();
  // A new connection outside the pool, the client's error text on failure.
  std::expected<std::unique_ptr<Connection>, std::string> open_new() const;

 private:
  void give_back(std::unique_ptr<Connection> c);
  std::unique_ptr<Connection> take_idle();

  const RedisUrl url_;
  const RedisOptions options_;
  // Guards idle_, the connections no operation holds (most recently used last).
  std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> idle_;
};

}  // namespace kestal::storage::redis
