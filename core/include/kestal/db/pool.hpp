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
// Across a fork: the pool's state (its lock, idle list, counts and outage
// gate) belongs to the process that made it (ProcessLocal, common/fork.hpp).
// The first checkout in a child of fork() finds the pool empty and opens the
// child's own connections. The ones it inherited, idle or held by a parent
// thread at the fork, are never used, closed or destroyed there: nothing is
// said to their server, and the parent's connections go on as they were
// (the sockets of the idle ones are closed as the child starts, idle_sockets.hpp).
// A connection checked out before the fork and given back in the child is
// let go so too (Conn::forsake), and the inherited state is left alone when
// the pool is destroyed there. A pool of connections that must not be open
// at a fork at all (SQLite's, fork_hold.hpp) takes part in the hold before one.
//
// `Conn` provides:
//   static constexpr std::string_view kStoreName;  // "SQLite", "PostgreSQL": for the log
//   static constexpr bool kClosedBeforeFork;       // the pool takes part in the fork hold
//   bool usable() const;   // not known to be broken, and outside any transaction
//   bool alive();          // usable() and not ended by its server (no round trip)
//   int socket() const;    // its socket, -1 when it has none
//   void forsake();        // lets it go in a process that did not open it
//   void skip_checkpoint_on_close();  // (kClosedBeforeFork) closing costs no write
// and, for a store behind a server, optionally:
//   bool severed() const;  // the server ended its session (a terminated backend)
//   bool verify();         // a round trip that proves the session still serves
//
// A connection that comes back severed tells that the server may have ended
// the others too (an operator terminating every backend, a restart): each
// connection the pool held at that moment, idle or lent out, must pass
// verify() before its next use, and is closed instead when it does not. The
// check is asked once per connection, and only after such an end: on the
// usual checkout it costs one comparison.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kestal/common/fork.hpp"
#include "kestal/db/error.hpp"
#include "kestal/db/fork_hold.hpp"
#include "kestal/db/idle_sockets.hpp"
#include "kestal/db/reconnect.hpp"
#include "kestal/db/stop_check.hpp"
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
  // SQLite only: the busy timeout of every connection. A statement that finds
  // the database locked waits its turn among the writers for as long as they
  // keep finishing their writes, and gives up once one of them has held the
  // lock this long (sqlite_connection.hpp).
  std::chrono::milliseconds busy_timeout{5'000};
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
      epoch_ = o.epoch_;
      generation_ = o.generation_;
      borrower_ = o.borrower_;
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
  Pooled(std::shared_ptr<Pool<Conn>> pool, std::unique_ptr<Conn> conn, Clock::time_point created,
         std::uint64_t epoch)
      : pool_(std::move(pool)), conn_(std::move(conn)), created_(created), epoch_(epoch) {}
  void release() {
    if (pool_ && conn_) pool_->give_back(std::move(conn_), created_, epoch_, generation_, borrower_);
    pool_.reset();
  }
  std::shared_ptr<Pool<Conn>> pool_;
  std::unique_ptr<Conn> conn_;
  Clock::time_point created_;
  // The pool's epoch when it was last known to serve (see Pool).
  std::uint64_t epoch_ = 0;
  // The process it was checked out in, and the thread that checked it out.
  std::uint64_t generation_ = fork_generation();
  std::thread::id borrower_ = std::this_thread::get_id();
};

template <class Conn>
class Pool : public std::enable_shared_from_this<Pool<Conn>>, private ForkHeld {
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
      State& s = pool->state_.get();
      std::lock_guard lk(s.mu);
      s.built = true;
      s.gate.announce();
    }
    return pool;  // `opened` goes back to the idle list here
  }

  ~Pool() {
    if constexpr (Conn::kClosedBeforeFork) leave_fork_hold(this);
  }

  // Takes a connection, waiting at most the connection timeout.
  Result<Pooled<Conn>> get() { return checkout_until(Clock::now() + options_.connection_timeout); }
  Result<Pooled<Conn>> get(std::chrono::milliseconds timeout) { return checkout_until(Clock::now() + timeout); }

  std::uint32_t max_size() const { return options_.max_size; }
  // Connections open now (idle or checked out).
  std::uint32_t open_count() {
    State& s = state_.get();
    std::lock_guard lk(s.mu);
    return s.open;
  }
  std::uint32_t idle_count() {
    State& s = state_.get();
    std::lock_guard lk(s.mu);
    return static_cast<std::uint32_t>(s.idle.size());
  }

 private:
  friend class Pooled<Conn>;
  struct Idle {
    std::unique_ptr<Conn> conn;
    Clock::time_point created;
    Clock::time_point returned;
    std::uint64_t epoch;  // the pool's epoch when it was last known to serve
  };

  // What the pool knows of its connections in one process. Everything is
  // protected by `mu` but `sockets`, which mirrors the idle list's sockets
  // for a child to close without the lock. `cv` is signalled whenever a
  // connection comes back, a slot frees up, an attempt to connect ends or a
  // hold ends. Connections are opened, checked and closed with `mu`
  // released; `open` counts a slot from its reservation on.
  struct State {
    State(const PoolOptions& options, bool built_already)
        : gate(std::string(Conn::kStoreName), options.reconnect), sockets(options.max_size), built(built_already) {
      if (built) gate.announce();
    }
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Idle> idle;
    std::uint32_t open = 0;
    OutageGate gate;
    IdleSockets sockets;
    bool built = false;
    std::string last_error;
    bool last_definite = false;  // the last failed attempt is one waiting cannot mend
    // Counts the connections that came back severed by their server: a
    // connection last known to serve in an earlier epoch is verified before
    // its next use.
    std::uint64_t epoch = 0;
    // Holds before a fork under way (ForkHeld): no checkout while any; and the
    // threads that hold the connections checked out, one entry each.
    std::uint32_t holds = 0;
    std::vector<std::thread::id> borrowers;
  };

  Pool(PoolOptions options, Factory factory)
      : options_(options),
        factory_(std::move(factory)),
        // A child's pool was built by its parent: it opens its connections on
        // first use, and an outage it meets is one of a store reached before.
        state_(std::make_unique<State>(options, false), [options] { return std::make_unique<State>(options, true); }) {
    if constexpr (Conn::kClosedBeforeFork) join_fork_hold(this);
  }

  bool expired(const Idle& i, Clock::time_point now) const {
    return now - i.created >= options_.max_lifetime || now - i.returned >= options_.idle_timeout;
  }

  // Waiting cannot mend it: the server or the system refused the connection,
  // or, while the pool is being built, nothing answers at the address (a
  // wrong port or host, not an outage of a store that was reached before).
  static bool severed(const Conn& c) {
    if constexpr (requires { c.severed(); })
      return c.severed();
    else
      return false;
  }
  static bool verified(Conn& c) {
    if constexpr (requires { c.verify(); })
      return c.verify();
    else
      return true;
  }

  static bool definite(const State& s, const DbError& e) {
    return e.kind == DbErrorKind::Rejected || (e.kind == DbErrorKind::Unreachable && !s.built);
  }

  // The error of a failed checkout; the state's lock held.
  static CoreError failure(const State& s, std::string text) {
    CoreError e = CoreError::pool(std::move(text));
    if (s.gate.reported()) e.mark_store_unreachable();
    if (!s.last_definite) e.mark_transient();
    return e;
  }

  // The fork hold waits for every connection lent out but the forking
  // thread's own, so the pools that take part note who holds each.
  static void lent_to_me(State& s) {
    if constexpr (Conn::kClosedBeforeFork) s.borrowers.push_back(std::this_thread::get_id());
  }
  static void came_back(State& s, std::thread::id borrower) {
    if constexpr (Conn::kClosedBeforeFork) {
      auto it = std::find(s.borrowers.begin(), s.borrowers.end(), borrower);
      if (it != s.borrowers.end()) s.borrowers.erase(it);
    }
  }

  Result<Pooled<Conn>> checkout_until(Clock::time_point deadline) {
    State& s = state_.get();
    std::unique_lock lk(s.mu);
    for (;;) {
      while (s.holds == 0 && !s.idle.empty()) {
        // Most recently returned first: its caches (SQLite's page cache, the
        // server's plan cache) are warm, and a lone caller keeps reusing one
        // connection instead of cycling through all of them.
        Idle i = std::move(s.idle.back());
        s.idle.pop_back();
        s.sockets.remove(i.conn->socket());
        lent_to_me(s);
        const std::uint64_t epoch = s.epoch;
        // Checked outside the lock: the check costs no round trip, but a
        // refused connection is closed, which can block. A connection the
        // server closed while it sat idle is replaced here instead of failing
        // the operation that would have received it.
        lk.unlock();
        const bool fit =
            !expired(i, Clock::now()) && i.conn->alive() && (i.epoch == epoch || verified(*i.conn));
        if (fit) return Pooled<Conn>(this->shared_from_this(), std::move(i.conn), i.created, epoch);
        i.conn.reset();  // close outside the lock
        lk.lock();
        --s.open;
        came_back(s, std::this_thread::get_id());
        if (s.holds > 0) s.cv.notify_all();
      }
      if (s.holds == 0 && s.open < options_.max_size) {
        const auto attempt = s.gate.begin(Clock::now());
        // While the store refuses for a reason waiting cannot mend, say so at
        // once; the next probe still runs when its pause is over.
        if (attempt == OutageGate::Attempt::Refused && s.last_definite)
          return std::unexpected(failure(s, s.last_error));
        if (attempt != OutageGate::Attempt::Refused) {
          ++s.open;  // reserve the slot while connecting without the lock
          lk.unlock();
          auto made = factory_(deadline);
          lk.lock();
          if (made) {
            const bool was_down = s.gate.down();
            s.gate.succeeded(attempt, Clock::now());
            s.last_error.clear();
            s.last_definite = false;
            // Checkouts waiting out the outage may connect now.
            if (was_down) s.cv.notify_all();
            lent_to_me(s);
            return Pooled<Conn>(this->shared_from_this(), std::move(*made), Clock::now(), s.epoch);
          }
          --s.open;
          s.last_error = made.error().message;
          s.last_definite = definite(s, made.error());
          s.gate.failed(attempt, Clock::now(), s.last_error);
          // Waiters re-check: the slot is free again, and a refusal is
          // theirs too. None of them connects before the pause is over.
          s.cv.notify_all();
          if (s.last_definite) return std::unexpected(failure(s, s.last_error));
          continue;
        }
      }
      const auto now = Clock::now();
      const auto end = limited(deadline);
      if (now >= end) break;
      // Nothing is stored while a connection is awaited: a stop of the
      // caller's (stop_check.hpp) ends the wait. It is asked without the
      // lock, as it may run the caller's own code.
      if (stop_checked() && stop_requested_unlocked(lk)) return std::unexpected(stopped_error().core());
      // Wake for a returned connection, a freed slot, the end of a probe or
      // of a hold, or the time of the next probe; under a limit or a stop
      // check, also to look at it again.
      auto until = end;
      if (s.gate.down() && !s.gate.probing() && s.open < options_.max_size)
        until = std::min(until, s.gate.next_attempt());
      s.cv.wait_until(lk, next_look(until, now));
    }
    return std::unexpected(failure(s, pool_timeout_message(s.last_error)));
  }

  void give_back(std::unique_ptr<Conn> conn, Clock::time_point created, std::uint64_t epoch,
                 std::uint64_t generation, std::thread::id borrower) {
    // Checked out by the parent before a fork: the child lets it go, and its
    // own state never counted it.
    if (generation != fork_generation()) {
      conn->forsake();
      return;
    }
    const bool keep = conn->usable();
    State& s = state_.get();
    std::unique_lock lk(s.mu);
    came_back(s, borrower);
    if (keep) {
      s.sockets.add(conn->socket());
      s.idle.push_back(Idle{std::move(conn), created, Clock::now(), epoch});
    } else {
      if (severed(*conn)) ++s.epoch;
      // Counted until it is closed: a hold before a fork waits for that too.
      lk.unlock();
      conn.reset();
      lk.lock();
      --s.open;
    }
    // A hold waits for every connection to come back, beside the checkouts.
    if (s.holds > 0)
      s.cv.notify_all();
    else
      s.cv.notify_one();
  }

  // The fork hold (fork_hold.hpp), on this process's state.
  void hold() override {
    State& s = state_.get();
    std::lock_guard lk(s.mu);
    ++s.holds;
  }

  bool settle(Clock::time_point deadline) override {
    State& s = state_.get();
    const auto me = std::this_thread::get_id();
    std::unique_lock lk(s.mu);
    // Connections this thread holds cannot come back while it waits here.
    return s.cv.wait_until(lk, deadline, [&] {
      const auto mine = static_cast<std::size_t>(std::count(s.borrowers.begin(), s.borrowers.end(), me));
      return s.open == s.idle.size() + mine;
    });
  }

  void close_idle(bool may_wait) override {
    State& s = state_.get();
    std::deque<Idle> closing;
    {
      const auto lk = lock_to_close(s.mu, may_wait);
      if (!lk.owns_lock()) return;
      closing.swap(s.idle);
      s.open -= static_cast<std::uint32_t>(closing.size());
      for (const auto& i : closing) s.sockets.remove(i.conn->socket());
    }
    for (auto& i : closing) {
      if constexpr (Conn::kClosedBeforeFork) i.conn->skip_checkpoint_on_close();
      i.conn.reset();
    }
  }

  void release() override {
    State& s = state_.get();
    std::lock_guard lk(s.mu);
    if (s.holds > 0) --s.holds;
    s.cv.notify_all();
  }

  // Set at construction, read without the lock. The factory is called from
  // any checking-out thread, one call per slot, with the state's lock not
  // held.
  const PoolOptions options_;
  const Factory factory_;
  ProcessLocal<State> state_;
};

}  // namespace kestal::db
