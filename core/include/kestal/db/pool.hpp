// A bounded pool of database connections, shared by every thread of a
// storage. A connection is checked out for one operation and comes back when
// its handle is dropped; one that is broken or still inside a transaction is
// closed instead of being handed to the next operation.
//
// `Conn` provides:
//   bool usable() const;   // not known to be broken, and outside any transaction
//   bool alive();          // usable() and not ended by its server (no round trip)
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "kestal/db/error.hpp"
#include "kestal/model/error.hpp"

namespace kestal::db {

struct PoolOptions {
  std::uint32_t max_size = 10;
  // Connections opened while the pool is built; the build fails when they
  // cannot all be opened within `connection_timeout`.
  std::uint32_t min_idle = 1;
  // How long the build waits for its connections, and a checkout for a free one.
  std::chrono::milliseconds connection_timeout{30'000};
  std::chrono::milliseconds idle_timeout{600'000};
  std::chrono::milliseconds max_lifetime{1'800'000};
};

// Text of a checkout (or build) that ran out of time.
std::string pool_timeout_message(const std::string& last_error);

template <class Conn>
class Pool;

// A checked-out connection. Move-only; gives the connection back on drop.
template <class Conn>
class Pooled {
 public:
  Pooled(Pooled&&) noexcept = default;
  Pooled& operator=(Pooled&& o) noexcept {
    if (this != &o) {
      release();
      pool_ = std::move(o.pool_);
      conn_ = std::move(o.conn_);
      created_ = o.created_;
    }
    return *this;
  }
  Pooled(const Pooled&) = delete;
  Pooled& operator=(const Pooled&) = delete;
  ~Pooled() { release(); }

  Conn& operator*() const { return *conn_; }
  Conn* operator->() const { return conn_.get(); }
  Conn& get() const { return *conn_; }

 private:
  friend class Pool<Conn>;
  using Clock = std::chrono::steady_clock;
  Pooled(std::shared_ptr<Pool<Conn>> pool, std::unique_ptr<Conn> conn, Clock::time_point created)
      : pool_(std::move(pool)), conn_(std::move(conn)), created_(created) {}
  void release() {
    if (pool_ && conn_) pool_->give_back(std::move(conn_), created_);
    pool_.reset();
  }
  std::shared_ptr<Pool<Conn>> pool_;
  std::unique_ptr<Conn> conn_;
  Clock::time_point created_;
};

template <class Conn>
class Pool : public std::enable_shared_from_this<Pool<Conn>> {
 public:
  // Opens one connection and runs the new-connection hook on it.
  using Factory = std::function<DbResult<std::unique_ptr<Conn>>()>;
  using Clock = std::chrono::steady_clock;

  // Builds the pool and opens `min_idle` connections (at most `max_size`).
  static Result<std::shared_ptr<Pool>> build(PoolOptions options, Factory factory) {
    if (options.max_size == 0) return std::unexpected(CoreError::pool("max_size must be positive"));
    std::shared_ptr<Pool> pool(new Pool(options, std::move(factory)));
    const auto deadline = Clock::now() + options.connection_timeout;
    const std::uint32_t want = std::min(options.min_idle, options.max_size);
    std::vector<Pooled<Conn>> opened;
    while (opened.size() < want) {
      KESTAL_TRY_ASSIGN(auto c, pool->checkout_until(deadline));
      opened.push_back(std::move(c));
    }
    return pool;  // `opened` goes back to the idle list here
  }

  // Takes a connection, waiting at most the connection timeout.
  Result<Pooled<Conn>> get() { return checkout_until(Clock::now() + options_.connection_timeout); }
  Result<Pooled<Conn>> get(std::chrono::milliseconds timeout) { return checkout_until(Clock::now() + timeout); }

  std::uint32_t max_size() const { return options_.max_size; }
  // Connections open now (idle or checked out).
  std::uint32_t open_count() const {
    std::lock_guard lk(mu_);
    return open_;
  }
  std::uint32_t idle_count() const {
    std::lock_guard lk(mu_);
    return static_cast<std::uint32_t>(idle_.size());
  }

 private:
  friend class Pooled<Conn>;
  struct Idle {
    std::unique_ptr<Conn> conn;
    Clock::time_point created;
    Clock::time_point returned;
  };

  Pool(PoolOptions options, Factory factory) : options_(options), factory_(std::move(factory)) {}

  bool expired(const Idle& i, Clock::time_point now) const {
    return now - i.created >= options_.max_lifetime || now - i.returned >= options_.idle_timeout;
  }

  Result<Pooled<Conn>> checkout_until(Clock::time_point deadline) {
    std::unique_lock lk(mu_);
    for (;;) {
      while (!idle_.empty()) {
        // Most recently returned first: its caches (SQLite's page cache, the
        // server's plan cache) are warm, and a lone caller keeps reusing one
        // connection instead of cycling through all of them.
        Idle i = std::move(idle_.back());
        idle_.pop_back();
        // Checked outside the lock: the check costs no round trip, but a
        // refused connection is closed, which can block. A connection the
        // server closed while it sat idle is replaced here instead of failing
        // the operation that would have received it.
        lk.unlock();
        const bool fit = !expired(i, Clock::now()) && i.conn->alive();
        if (fit) return Pooled<Conn>(this->shared_from_this(), std::move(i.conn), i.created);
        i.conn.reset();  // close outside the lock
        lk.lock();
        --open_;
      }
      if (open_ < options_.max_size) {
        ++open_;  // reserve the slot while connecting without the lock
        lk.unlock();
        auto made = factory_();
        lk.lock();
        if (made) return Pooled<Conn>(this->shared_from_this(), std::move(*made), Clock::now());
        --open_;
        last_error_ = made.error().message;
        cv_.notify_one();
        // Pace the retries of a failing server or file.
        if (Clock::now() >= deadline) break;
        cv_.wait_until(lk, std::min(deadline, Clock::now() + std::chrono::milliseconds(100)));
        continue;
      }
      if (cv_.wait_until(lk, deadline) == std::cv_status::timeout && idle_.empty() &&
          open_ >= options_.max_size)
        break;
    }
    return std::unexpected(CoreError::pool(pool_timeout_message(last_error_)));
  }

  void give_back(std::unique_ptr<Conn> conn, Clock::time_point created) {
    const bool keep = conn->usable();
    std::unique_lock lk(mu_);
    if (keep) {
      idle_.push_back(Idle{std::move(conn), created, Clock::now()});
    } else {
      --open_;
      lk.unlock();
      conn.reset();
      lk.lock();
    }
    cv_.notify_one();
  }

  // Set at construction, read without the lock. The factory is called from
  // any checking-out thread, one call per slot, with mu_ not held.
  const PoolOptions options_;
  const Factory factory_;

  // State below is protected by mu_. cv_ is signalled whenever a connection
  // comes back or a slot frees up. Connections are opened, checked and closed
  // with mu_ released; `open_` counts a slot from its reservation on.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Idle> idle_;
  std::uint32_t open_ = 0;
  std::string last_error_;
};

}  // namespace kestal::db
