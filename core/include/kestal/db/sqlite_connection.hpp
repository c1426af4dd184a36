// One SQLite connection with a cache of prepared statements keyed by their
// text. Statements run with typed binds; rows come back read by position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestal/db/error.hpp"
#include "kestal/db/rows.hpp"
#include "kestal/db/statement_calls.hpp"
#include "kestal/db/value.hpp"
#include "kestal/sql/statement.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace kestal::db {

class SqliteConnection : public StatementCalls<SqliteConnection> {
 public:
  using StatementCalls::try_execute;
  using StatementCalls::try_query;
  static constexpr std::string_view kStoreName = "SQLite";
  // No connection may be open at a fork (fork_hold.hpp).
  static constexpr bool kClosedBeforeFork = true;

  // Opens (creating when missing) the database file; the path goes to SQLite
  // unchanged, a "file:" path read as a URI. A path that cannot be a database file (a directory, a missing
  // folder, a file of another kind) is DbErrorKind::Rejected, with SQLite's
  // message, the path and the system's reason; so is a URI SQLite cannot read
  // (an unknown mode= or cache=, no such vfs=, a host other than localhost).
  static DbResult<std::unique_ptr<SqliteConnection>> open(const std::string& path);
  ~SqliteConnection();
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  // Runs SQL text without binds (one or more statements; rows are skipped).
  DbResult<void> exec_script(std::string_view sql);

  // One statement with binds. A cacheable text keeps its prepared statement
  // on this connection for the next run; the others are prepared afresh.
  DbResult<std::size_t> try_execute(std::string_view sql, std::span<const Param> binds = {},
                                    bool cacheable = true);
  DbResult<Rows> try_query(std::string_view sql, std::span<const Param> binds = {}, bool cacheable = true);
  // StatementCalls adds both for a built statement, and execute/query, which
  // report failures as CoreError::storage.

  // The statements one after another, each answering its rows and the rows
  // it changed; the first failure ends the run and is the answer.
  DbResult<std::vector<Answer>> try_run_all(std::span<const sql::Statement> statements);

  bool in_transaction() const;
  // An SQLite connection is a file handle: it cannot be lost like a socket.
  bool connection_lost() const { return false; }
  // A connection whose transaction could not be closed must not serve again.
  void mark_broken() { broken_ = true; }
  bool broken() const { return broken_; }
  // Fit to be handed to the next operation.
  bool usable() const { return !broken_ && !in_transaction(); }
  // The checkout health check: a file handle has nothing more to ask.
  bool alive() { return usable(); }
  // A file handle is not a socket.
  int socket() const { return -1; }
  // Lets go of a connection opened by another process (before a fork it was
  // the child of): nothing of it is touched, not even its statements, and
  // its files stay open (closing one would drop this process's own locks on
  // the database file). The handle is left as it is.
  void forsake();
  // Closing this connection will not checkpoint the WAL, even when it is the
  // last one open on the file.
  void skip_checkpoint_on_close();

  std::size_t cached_statements() const { return cache_.size(); }
  sqlite3* handle() const { return db_; }

  // Depth of nested transactions (savepoints) opened through db::transaction.
  int& nesting() { return nesting_; }

 private:
  explicit SqliteConnection(sqlite3* db) : db_(db) {}
  DbResult<sqlite3_stmt*> prepare(std::string_view sql, bool cacheable, bool& owned);
  DbError last_error() const;
  template <class Fn>
  auto run(std::string_view sql, std::span<const Param> binds, bool cacheable, Fn&& on_stmt)
      -> DbResult<std::invoke_result_t<Fn, sqlite3_stmt*>>;

  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
  bool broken_ = false;
  int nesting_ = 0;
  // The busy timeout as last read under a wait limit; empty until then, and
  // again after a statement that names it ran outside one.
  std::optional<int> busy_timeout_ms_;
};

}  // namespace kestal::db
