// Transactions on one connection of either dialect.
//
//   auto r = db::transaction(conn, db::TxMode::Immediate, [&](db::SqliteConnection& c) -> Result<int> {
//     KESTAL_TRY_ASSIGN(auto n, c.execute(stmt));
//     return static_cast<int>(n);
//   });
//
// The body returns Result<T>. Success commits, unless the thread's stop check
// asks for a stop first (stop_check.hpp); a failed COMMIT drops the body's
// result and returns the commit's error. Failure rolls back and returns the
// body's error, unless the ROLLBACK itself fails on a connection that is still
// inside the transaction: then the rollback's error is returned. A connection
// left inside a transaction it could not close is marked broken, so the pool
// closes it instead of handing it out again.
//
// A transaction opened while the connection is already inside one runs as a
// savepoint of the open transaction: released on success, rolled back to on
// failure.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "kestal/db/error.hpp"
#include "kestal/db/stop_check.hpp"

namespace kestal::db {

// How an SQLite transaction takes its locks: BEGIN, BEGIN IMMEDIATE (the write
// lock at once, waiting up to the busy timeout), BEGIN EXCLUSIVE. PostgreSQL
// begins every mode with a plain BEGIN.
enum class TxMode : unsigned char { Deferred, Immediate, Exclusive };

constexpr std::string_view begin_text(TxMode m) {
  switch (m) {
    case TxMode::Immediate: return "BEGIN IMMEDIATE";
    case TxMode::Exclusive: return "BEGIN EXCLUSIVE";
    default: return "BEGIN";
  }
}

namespace detail {

// Conn provides exec_script(text) -> DbResult<void>, in_transaction(),
// connection_lost(), mark_broken(), broken() and nesting() (an int&).
template <class Conn, class F>
auto savepoint(Conn& c, F&& body) -> std::invoke_result_t<F, Conn&> {
  const std::string name = fmt::format("kestal_sp_{}", ++c.nesting());
  struct Depth {
    Conn& c;
    ~Depth() { --c.nesting(); }
  } depth{c};
  if (auto b = c.exec_script("SAVEPOINT " + name); !b) return std::unexpected(b.error().core());
  auto r = body(c);
  if (r) {
    if (auto rel = c.exec_script("RELEASE SAVEPOINT " + name); !rel) return std::unexpected(rel.error().core());
    return r;
  }
  auto rb = c.exec_script("ROLLBACK TO SAVEPOINT " + name);
  if (rb) rb = c.exec_script("RELEASE SAVEPOINT " + name);
  // A failed rollback to the savepoint leaves the outer transaction holding the
  // body's writes; the outer transaction must not commit them.
  if (!rb && c.in_transaction() && !c.connection_lost()) return std::unexpected(rb.error().core());
  return r;
}

// Conn also provides begin(TxMode) -> DbResult<void>, which opens the
// transaction as its dialect does with that mode.
template <class Conn, class F>
auto run_transaction(Conn& c, TxMode mode, F&& body) -> std::invoke_result_t<F, Conn&> {
  if (c.in_transaction()) return savepoint(c, std::forward<F>(body));
  if (auto b = c.begin(mode); !b) {
    if (c.in_transaction()) c.mark_broken();
    return std::unexpected(b.error().core());
  }
  auto r = body(c);
  // The last point where a stop of the caller's (stop_check.hpp) leaves
  // nothing stored.
  if (r && stop_requested()) r = std::unexpected(stopped_error().core());
  if (r) {
    auto commit = c.exec_script("COMMIT");
    if (commit) return r;
    // SQLite keeps the transaction open after a busy COMMIT: end it here.
    if (c.in_transaction()) {
      auto rb = c.exec_script("ROLLBACK");
      if (!rb || c.in_transaction()) c.mark_broken();
    }
    return std::unexpected(commit.error().core());
  }
  // A connection marked broken on the way (it stalled, or the work of a
  // stopped call was cut off with it) is closed, not rolled back: the store
  // ends the transaction with it, and the body's error says what happened.
  if (c.broken()) return r;
  auto rb = c.exec_script("ROLLBACK");
  if (rb) return r;
  // The database may already have ended the transaction itself (SQLite rolls
  // back on some errors), or the connection is gone: the body's error is the
  // one that explains what happened.
  if (c.connection_lost()) {
    c.mark_broken();
    return r;
  }
  if (!c.in_transaction()) return r;
  c.mark_broken();
  return std::unexpected(rb.error().core());
}

}  // namespace detail

}  // namespace kestal::db
