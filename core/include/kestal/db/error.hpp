// Errors of the connection layers before they become CoreError values. The
// kind lets a caller react to one failure (a unique-key violation, a busy
// database) without parsing message texts.
#pragma once

#include <expected>
#include <string>

#include "kestal/model/error.hpp"

namespace kestal::db {

enum class DbErrorKind : unsigned char {
  Other,
  UniqueViolation,  // UNIQUE or PRIMARY KEY constraint (SQLite), SQLSTATE 23505 (PostgreSQL)
  // A FOREIGN KEY, NOT NULL or CHECK constraint (SQLSTATE 23503, 23502, 23514).
  Constraint,
  Busy,             // SQLite could not take a lock within the busy timeout
  // The connection is lost, or could not be opened for a reason that may
  // pass: a server starting up or shutting down, too many clients, no answer
  // in time.
  Connection,
  // Nothing answers at the address: connection refused, no such socket, an
  // unknown host. An outage for a store that was reached before; a wrong
  // address when it never was.
  Unreachable,
  // Refused for good, whatever the wait: an unknown database or role, a bad
  // password or URL, an SQLite path that cannot hold a database file.
  Rejected,
  // A value the store cannot hold (text with a NUL byte for PostgreSQL),
  // refused before anything was sent: the same call fails the same way on
  // every try, and the connection stays as it was.
  Refused,
  // The thread's stop check asked for a stop where nothing is stored yet
  // (stop_check.hpp): the work ends uncommitted.
  Interrupted,
};

struct DbError {
  DbErrorKind kind = DbErrorKind::Other;
  std::string message;  // the database layer's own message
  // A COMMIT went out but its answer never came: the transaction may have
  // committed (CoreError::answer_lost).
  bool answer_lost = false;

  bool unique_violation() const { return kind == DbErrorKind::UniqueViolation; }
  // Waiting may mend it: a busy database, a lost connection, a store that
  // does not answer.
  bool transient() const {
    return kind == DbErrorKind::Busy || kind == DbErrorKind::Connection || kind == DbErrorKind::Unreachable;
  }
  // A refused value is the caller's input: it reaches callers as "config
  // error: <message>", and a stop as "interrupted: <message>". Every other
  // database-layer failure reaches them as "storage error: <message>", a
  // constraint violation of any kind marked so on the error.
  CoreError core() const {
    if (kind == DbErrorKind::Refused) return CoreError::config(message);
    if (kind == DbErrorKind::Interrupted) return CoreError::interrupted(message);
    CoreError e = CoreError::storage(message);
    if (transient()) e.mark_transient();
    if (kind == DbErrorKind::UniqueViolation || kind == DbErrorKind::Constraint) e.mark_constraint_violation();
    if (answer_lost) e.mark_answer_lost();
    return e;
  }
};

template <class T>
using DbResult = std::expected<T, DbError>;

// Turns a DbResult into the engine-wide Result.
template <class T>
Result<T> to_core(DbResult<T>&& r) {
  if (r) {
    if constexpr (std::is_void_v<T>)
      return {};
    else
      return std::move(*r);
  }
  return std::unexpected(r.error().core());
}

}  // namespace kestal::db
