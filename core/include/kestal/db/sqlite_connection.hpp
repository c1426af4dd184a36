// One SQLite connection with a cache of prepared statements keyed by their
// text. Statements run with typed binds; rows come back read by position.
//
// Waiting for another connection's lock (SQLite's busy handler) is the
// connection's own: a statement that finds the database locked tries again
// after short pauses, the shorter the longer it has waited, jittered so that
// processes waiting together do not try in step; and it goes on trying as long
// as other writers keep finishing their writes, for it is then waiting its
// turn among them. It gives up when no write has finished for
// the busy timeout (`PRAGMA busy_timeout`, which it reads as SQLite's own
// setting): one other connection has held the lock that long. It also gives up
// at the calling thread's wait limit (wait_limit.hpp), and at a stop of its
// stop check (stop_check.hpp) unless the statement ends a transaction. A
// statement that gave up has written nothing: its error (DbErrorKind::Busy)
// says how long it waited and that nothing of it was stored.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestal/db/error.hpp"
#include "kestal/db/rows.hpp"
#include "kestal/db/sqlite_writer_gate.hpp"
#include "kestal/db/statement_calls.hpp"
#include "kestal/db/transaction.hpp"
#include "kestal/db/value.hpp"
#include "kestal/sql/statement.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace kestal::db {

class SqliteCheckpointer;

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
  // Begins a transaction of the mode. An IMMEDIATE or EXCLUSIVE one, which
  // takes the write lock at once, first takes this connection's turn at the
  // writer gate (share_writer_gate); a DEFERRED one does not, and one of
  // them that writes meets the pool's other writers at SQLite's lock. (The
  // engine's transactions that write are all IMMEDIATE or EXCLUSIVE.) BEGIN
  // text run through exec_script takes no turn either.
  DbResult<void> begin(TxMode mode);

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

  // The gate this connection opens its write transactions through, shared
  // with the other connections of its pool (sqlite_writer_gate.hpp); without
  // one it waits for the lock in SQLite only.
  void share_writer_gate(std::shared_ptr<SqliteWriterGate> gate);
  // The WAL checkpoints this connection's commits would run go to the pool's
  // checkpointer (sqlite_checkpointer.hpp), which lives as long as this
  // connection at least.
  void hand_checkpoints_to(std::shared_ptr<SqliteCheckpointer> checkpointer);
  // For tests: how many pauses the waits for another connection's lock have
  // made in this process so far.
  static std::uint64_t lock_pauses();

  std::size_t cached_statements() const { return cache_.size(); }
  sqlite3* handle() const { return db_; }

  // Depth of nested transactions (savepoints) opened through db::transaction.
  int& nesting() { return nesting_; }

 private:
  using Clock = std::chrono::steady_clock;

  // The wait for another connection's lock of the statement under way.
  struct LockWait {
    bool stoppable = false;  // a stop of the thread's check may end it
    bool stopped = false;    // a stop ended it
    bool gave_up = false;    // it ended at the busy timeout or the thread's wait limit
    bool at_limit = false;   // ... at the wait limit
    unsigned version = 0;    // the database's data version when a write last finished
    Clock::time_point began, progress, ended;
  };

  explicit SqliteConnection(sqlite3* db) : db_(db) {}
  DbResult<sqlite3_stmt*> prepare(std::string_view sql, bool cacheable, bool& owned);
  DbError last_error() const;
  template <class Fn>
  auto run(std::string_view sql, std::span<const Param> binds, bool cacheable, Fn&& on_stmt)
      -> DbResult<std::invoke_result_t<Fn, sqlite3_stmt*>>;
  // exec_script, which first takes the turn at the writer gate when
  // `takes_turn` (a transaction that takes the write lock at once).
  DbResult<void> run_script(std::string_view sql, bool takes_turn);
  // Before each statement runs: its wait starts afresh.
  void begin_statement(bool stoppable);
  // For the life of the scope around a statement that names the busy timeout
  // (a PRAGMA that reads or sets it): SQLite's own handler, with the timeout
  // of this connection's; the connection's handler takes over again
  // afterwards, with the timeout the statement left.
  class SettingsUnderSqlite {
   public:
    SettingsUnderSqlite(SqliteConnection& c, bool names_busy_timeout);
    ~SettingsUnderSqlite();
    SettingsUnderSqlite(const SettingsUnderSqlite&) = delete;
    SettingsUnderSqlite& operator=(const SettingsUnderSqlite&) = delete;

   private:
    SqliteConnection* c_;
  };
  // Takes this connection's turn at the writer gate before a statement that
  // takes the write lock; fails as a wait for the lock that gave up would.
  DbResult<void> enter_gate();
  // Gives the turn back once the transaction it was taken for has ended.
  void leave_gate_when_done();
  // SQLite's commit hook: progress for the writers waiting at the gate.
  void on_commit();
  // The checks that end a wait for another connection's lock, at the gate
  // and in SQLite's handler alike: the busy timeout with no write finishing,
  // the thread's wait limit, a stop. True when the wait is over (`wait_`
  // says how); otherwise `end` is when it will be at the latest.
  bool wait_ends(Clock::time_point now, Clock::time_point& end);
  // The error of a statement that failed: a wait that ended says so.
  DbError failure(DbError e) const;
  // SQLite's busy handler: true to try the lock again.
  static int on_busy(void* self, int count);
  bool keep_waiting(int count);

  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
  bool broken_ = false;
  int nesting_ = 0;
  int busy_timeout_ms_ = 0;  // SQLite's setting, which this connection's handler follows
  LockWait wait_;
  std::shared_ptr<SqliteWriterGate> gate_;
  std::shared_ptr<SqliteCheckpointer> checkpointer_;  // closed after db_
  bool in_gate_ = false;  // holds the gate's turn, for the transaction under way
  bool committing_ = false;  // ... and committed in the statement under way
};

}  // namespace kestal::db
