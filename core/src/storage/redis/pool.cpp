#include "pool.hpp"

#include "kestal/storage/redis/url.hpp"

namespace kestal::storage::redis {

Result<std::unique_ptr<Connection>> ConnectionPool::open_new() const {
  return Connection::open(url_, options_);
}

std::pair<std::unique_ptr<Connection>, bool> ConnectionPool::take_idle() {
  std::lock_guard lock(mu_);
  if (idle_.empty()) return {nullptr, false};
  auto c = std::move(idle_.back());
  idle_.pop_back();
  // Long idle: the server or a middlebox may have closed it meanwhile. Idle
  // since another connection broke: the server may have restarted.
  const bool check = Clock::now() - c->last_used() >= options_.idle_check_after || c->last_used() <= broke_at_;
  return {std::move(c), check};
}

CoreError ConnectionPool::connection_error(std::string cause) const {
  CoreError e = CoreError::other("Redis connection error: " + cause);
  e.mark_transient();
  if (gate_.reported()) e.mark_store_unreachable();
  return e;
}

Result<ConnectionPool::Lease> ConnectionPool::acquire() {
  for (;;) {
    auto [c, check] = take_idle();
    if (!c) break;
    if (!check) return Lease(this, std::move(c));
    auto pong = c->raw({"PING"});
    if (pong && !is_error(**pong)) return Lease(this, std::move(c));
  }
  db::OutageGate::Attempt attempt;
  {
    std::lock_guard lock(mu_);
    attempt = gate_.begin(Clock::now());
    // Down, and not yet time to try again (or another call is trying).
    if (attempt == db::OutageGate::Attempt::Refused) return std::unexpected(connection_error(gate_.last_cause()));
  }
  auto fresh = open_new();
  std::lock_guard lock(mu_);
  if (fresh) {
    gate_.succeeded(attempt, Clock::now());
    gate_.announce();
    return Lease(this, std::move(*fresh));
  }
  gate_.failed(attempt, Clock::now(), fresh.error().text());
  return std::unexpected(connection_error(fresh.error().text()));
}

void ConnectionPool::give_back(std::unique_ptr<Connection> c) {
  std::lock_guard lock(mu_);
  if (c->broken()) {
    broke_at_ = Clock::now();
    return;
  }
  // A connection that served an operation: from now on a failure to connect
  // is an outage of a store that was reached, worth logging.
  gate_.announce();
  if (idle_.size() < options_.max_idle) idle_.push_back(std::move(c));
}

void Lease::give_back(ConnectionPool* pool, std::unique_ptr<Connection> c) { pool->give_back(std::move(c)); }

Result<RedisLink> RedisLink::open(const std::string& url, std::string key_prefix, const RedisOptions& options) {
  auto parsed = parse_redis_url(url);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  return RedisLink(std::make_shared<ConnectionPool>(std::move(*parsed), options), std::move(key_prefix));
}

Result<Lease> RedisLink::acquire() const { return pool_->acquire(); }

}  // namespace kestal::storage::redis
