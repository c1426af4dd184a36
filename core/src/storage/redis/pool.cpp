#include "pool.hpp"

#include "kestal/storage/redis/url.hpp"

namespace kestal::storage::redis {

Result<std::unique_ptr<Connection>> ConnectionPool::open_new() const {
  return Connection::open(url_, options_);
}

std::pair<std::unique_ptr<Connection>, bool> ConnectionPool::take_idle(State& s) {
  std::lock_guard lock(s.mu);
  if (s.idle.empty()) return {nullptr, false};
  auto c = std::move(s.idle.back());
  s.idle.pop_back();
  s.sockets.remove(c->socket());
  // Long idle: the server or a middlebox may have closed it meanwhile. Idle
  // since another connection broke: the server may have restarted.
  const bool check = Clock::now() - c->last_used() >= options_.idle_check_after || c->last_used() <= s.broke_at;
  return {std::move(c), check};
}

CoreError ConnectionPool::connection_error(const State& s, std::string cause) {
  CoreError e = CoreError::other("Redis connection error: " + cause);
  e.mark_transient();
  if (s.gate.reported()) e.mark_store_unreachable();
  return e;
}

Result<ConnectionPool::Lease> ConnectionPool::acquire() {
  State& s = state_.get();
  for (;;) {
    auto [c, check] = take_idle(s);
    if (!c) break;
    if (!check) return Lease(this, std::move(c));
    auto pong = c->raw({"PING"});
    if (pong && !is_error(**pong)) return Lease(this, std::move(c));
  }
  db::OutageGate::Attempt attempt;
  {
    std::lock_guard lock(s.mu);
    attempt = s.gate.begin(Clock::now());
    // Down, and not yet time to try again (or another call is trying).
    if (attempt == db::OutageGate::Attempt::Refused) return std::unexpected(connection_error(s, s.gate.last_cause()));
  }
  auto fresh = open_new();
  std::lock_guard lock(s.mu);
  if (fresh) {
    s.gate.succeeded(attempt, Clock::now());
    s.gate.announce();
    return Lease(this, std::move(*fresh));
  }
  s.gate.failed(attempt, Clock::now(), fresh.error().text());
  return std::unexpected(connection_error(s, fresh.error().text()));
}

void ConnectionPool::give_back(std::unique_ptr<Connection> c, std::uint64_t generation) {
  // Leased before a fork, given back in the child: the parent still talks on
  // it.
  if (generation != fork_generation()) {
    c->forsake();
    return;
  }
  State& s = state_.get();
  std::lock_guard lock(s.mu);
  if (c->broken()) {
    s.broke_at = Clock::now();
    return;
  }
  // A connection that served an operation: from now on a failure to connect
  // is an outage of a store that was reached, worth logging.
  s.gate.announce();
  if (s.idle.size() < options_.max_idle) {
    s.sockets.add(c->socket());
    s.idle.push_back(std::move(c));
  }
}

void Lease::give_back(ConnectionPool* pool, std::unique_ptr<Connection> c, std::uint64_t generation) {
  pool->give_back(std::move(c), generation);
}

Result<RedisLink> RedisLink::open(const std::string& url, std::string key_prefix, const RedisOptions& options) {
  auto parsed = parse_redis_url(url);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  return RedisLink(std::make_shared<ConnectionPool>(std::move(*parsed), options), std::move(key_prefix));
}

Result<Lease> RedisLink::acquire() const { return pool_->acquire(); }

}  // namespace kestal::storage::redis
