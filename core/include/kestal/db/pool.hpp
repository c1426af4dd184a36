// A bounded pool of database connections, shared by every thread of a
// storage. A connection is checked out for one operation and comes back when
// its handle is dropped; one that is broken or still inside a transaction is
// closed instead of being handed to the next operation.
//
// Opening connections goes through an OutageGate (reconnect.hpp): while the
// store cannot be reached, one checkout at a time tries again, spaced by an
// exponential backoff, and the others wait for its outcome instead of
// connecting themselves. A failure that waiting cannot mend (DbErrorKind
// Rejected, or Unreachable while the pool is being built) is returned at once.
// A checkout under a WaitLimit (wait_limit.hpp) stops waiting at the limit.
//
// `Conn` provides:
//   static constexpr std::string_view kStoreName;  // "SQLite", "PostgreSQL": for the log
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
#include "kestal/db/reconnect.hpp"
#include "kestal/db/wait_limit.hpp"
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
  // PostgreSQL only: how long one statement may run. The server cancels it
  // after this long (statement_timeout), and the client gives up waiting for
  // its reply a little later (PostgresConnection). 0: no limit.
  std::chrono::milliseconds command_timeout{60'000};
  // Pauses between attempts to reach a store that is down.
  ReconnectBackoff reconnect;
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
  using Clock = std::chrono::steady_clock;
  // Opens one connection and runs the new-connection hook on it, giving up at
  // `deadline` (the end of the checkout it serves).
  using Factory = std::function<DbResult<std::unique_ptr<Conn>>(Clock::time_point deadline)>;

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
    {
      std::lock_guard lk(pool->mu_);
      pool->built_ = true;
      pool->gate_.announce();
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

  Pool(PoolOptions options, Factory factory)
      : options_(options), factory_(std::move(factory)), gate_(std::string(Conn::kStoreName), options.reconnect) {}

  bool expired(const Idle& i, Clock::time_point now) const {
    return now - i.created >= options_.max_lifetime || now - i.returned >= options_.idle_timeout;
  }

  // Waiting cannot mend it: the server or the system refused the connection,
  // or, while the pool is being built, nothing answers at the address (a
  // wrong port or host, not an outage of a store that was reached before).
  bool definite(const DbError& e) const {
    return e.kind == DbErrorKind::Rejected || (e.kind == DbErrorKind::Unreachable && !built_);
  }

  // The error of a failed checkout; mu_ held.
  CoreError failure(std::string text) const {
    CoreError e = CoreError::pool(std::move(text));
    if (gate_.reported()) e.mark_store_unreachable();
    if (!last_definite_) e.mark_transient();
    return e;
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
        const auto attempt = gate_.begin(Clock::now());
        // While the store refuses for a reason waiting cannot mend, say so at
        // once; the next probe still runs when its pause is over.
        if (attempt == OutageGate::Attempt::Refused && last_definite_)
          return std::unexpected(failure(last_error_));
        if (attempt != OutageGate::Attempt::Refused) {
          ++open_;  // reserve the slot while connecting without the lock
          lk.unlock();
          auto made = factory_(deadline);
          lk.lock();
          if (made) {
            const bool was_down = gate_.down();
            gate_.succeeded(attempt, Clock::now());
            last_error_.clear();
            last_definite_ = false;
            // Checkouts waiting out the outage may connect now.
            if (was_down) cv_.notify_all();
            return Pooled<Conn>(this->shared_from_this(), std::move(*made), Clock::now());
          }
          --open_;
          last_error_ = made.error().message;
          last_definite_ = definite(made.error());
          gate_.failed(attempt, Clock::now(), last_error_);
          // Waiters re-check: the slot is free again, and a refusal is
          // theirs too. None of them connects before the pause is over.
          cv_.notify_all();
          if (last_definite_) return std::unexpected(failure(last_error_));
          continue;
        }
      }
      const auto now = Clock::now();
      const auto end = limited(deadline);
      if (now >= end) break;
      // Wake for a returned connection, a freed slot, the end of a probe, or
      // the time of the next one; under a limit, also to look at it again.
      auto until = end;
      if (gate_.down() && !gate_.probing() && open_ < options_.max_size)
        until = std::min(until, gate_.next_attempt());
      if (waits_limited()) until = std::min(until, now + kWaitRecheck);
      cv_.wait_until(lk, until);
    }
    return std::unexpected(failure(pool_timeout_message(last_error_)));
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
  // comes back, a slot frees up or an attempt to connect ends. Connections
  // are opened, checked and closed with mu_ released; `open_` counts a slot
  // from its reservation on.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Idle> idle_;
  std::uint32_t open_ = 0;
  OutageGate gate_;
  bool built_ = false;
  std::string last_error_;
  bool last_definite_ = false;  // the last failed attempt is one waiting cannot mend
};

}  // namespace kestal::db
