#include "pool.hpp"

namespace kestal::storage::redis {

std::expected<std::unique_ptr<Connection>, std::string> ConnectionPool::open_new() const {
  return Connection::open(url_, options_);
}

std::unique_ptr<Connection> ConnectionPool::take_idle() {
  std::lock_guard lock(mu_);
  if (idle_.empty()) return nullptr;
  auto c = std::move(idle_.back());
  idle_.pop_back();
  return c;
}

Result<ConnectionPool::Lease> ConnectionPool::acquire() {
  while (auto c = take_idle()) {
    if (std::chrono::steady_clock::now() - c->last_used() < options_.idle_check_after) return Lease(this, std::move(c));
    // Long idle: the server or a middlebox may have closed it meanwhile.
    auto pong = c->raw({"PING"});
    if (pong && !is_error(**pong)) return Lease(this, std::move(c));
  }
  auto fresh = open_new();
  if (!fresh) return std::unexpected(CoreError::other("Redis connection error: " + fresh.error()));
  return Lease(this, std::move(*fresh));
}

void ConnectionPool::give_back(std::unique_ptr<Connection> c) {
  if (c->broken()) return;
  std::lock_guard lock(mu_);
  if (idle_.size() < options_.max_idle) idle_.push_back(std::move(c));
}

}  // namespace kestal::storage::redis
