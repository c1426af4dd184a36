// One libpq connection with a cache of prepared statements keyed by their
// text. Parameters are sent with their PostgreSQL types (int4, int8, bool,
// float8, text, bytea and the arrays int4[], int8[], text[], empty ones too);
// rows come back read by position.
//
// No call waits on the server without a bound. Connecting gives up after its
// timeout; every statement has a command time-out: the server cancels a
// statement that runs longer (statement_timeout), and a server that does not
// answer at all (stopped, or cut off) is given up a little later by the client,
// which then drops the connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kestal/db/error.hpp"
#include "kestal/db/rows.hpp"
#include "kestal/db/statement_calls.hpp"
#include "kestal/db/transaction.hpp"
#include "kestal/db/value.hpp"
#include "kestal/sql/quote.hpp"
#include "kestal/sql/statement.hpp"

struct pg_conn;
struct pg_result;

namespace kestal::db {

class PostgresConnection : public StatementCalls<PostgresConnection> {
 public:
  using StatementCalls::try_execute;
  using StatementCalls::try_query;
  static constexpr std::string_view kStoreName = "PostgreSQL";
  // A child of fork() opens connections of its own (pool.hpp).
  static constexpr bool kClosedBeforeFork = false;
  static constexpr std::chrono::milliseconds kDefaultCommandTimeout{60'000};
  // How much longer than the command time-out the client waits for a reply:
  // the server's own cancellation comes first on any server that still runs.
  static constexpr std::chrono::milliseconds kReplyGrace{2'000};
  // The bound of work that legitimately runs long (with_command_timeout): the
  // migration runner, which waits for other processes' migrations and may
  // build indexes over large tables, and the move of every finished job to
  // the archive in one statement.
  static constexpr std::chrono::milliseconds kLongCommandTimeout{30 * 60'000};

  // Connects to `url` (a URI or a key=value string, passed to libpq unchanged),
  // giving up after `timeout` unless the URL sets its own connect_timeout, and
  // gives the session the command time-out (0: none). A failure's kind says
  // whether waiting can mend it (classify_connect_failure; a connection
  // string libpq cannot read is Rejected, whatever libpq says); its message is
  // libpq's, with the server's answer, and never shows the URL's password
  // (scrub_postgres_message, kestal/common/url_redaction.hpp). A string
  // holding a NUL byte never reaches libpq: it is Rejected, "text for
  // PostgreSQL cannot contain a NUL byte (connection string)".
  static DbResult<std::unique_ptr<PostgresConnection>> connect(
      const std::string& url, std::chrono::milliseconds timeout,
      std::chrono::milliseconds command_timeout = kDefaultCommandTimeout);
  ~PostgresConnection();
  PostgresConnection(const PostgresConnection&) = delete;
  PostgresConnection& operator=(const PostgresConnection&) = delete;

  // Runs SQL text as a simple query (one or more statements, no binds).
  DbResult<void> exec_script(std::string_view sql);
  // Begins a transaction: a plain BEGIN whatever the mode (PostgreSQL takes
  // its locks as the statements write, and the pool has no writer turns),
  // sent with the transaction's first statement, as exec_script("BEGIN").
  DbResult<void> begin(TxMode mode);

  // One statement with binds. A cacheable text is prepared once per connection.
  DbResult<std::size_t> try_execute(std::string_view sql, std::span<const Param> binds = {},
                                    bool cacheable = true);
  DbResult<Rows> try_query(std::string_view sql, std::span<const Param> binds = {}, bool cacheable = true);
  // A statement kept prepared but planned for its values on each run
  // (sql::Statement::plan_each_run): the server is told so in the same round
  // trip. Within a transaction (where that word would last until its end)
  // it is sent unprepared instead, which the server plans for its values too.
  DbResult<Rows> try_query_planned_each_run(const sql::Statement& st);
  // StatementCalls adds both for a built statement, and execute/query, which
  // report failures as CoreError::storage.

  // Statements sent together and answered in one round trip (the pipeline
  // mode of the protocol), in order. The first failure is the answer: the
  // statements after it are not run; inside a transaction, the transaction is
  // then aborted as after any failed statement.
  DbResult<std::vector<Answer>> try_run_all(std::span<const sql::Statement> statements);
  // The same as the last step of a transaction's body: the COMMIT goes in the
  // same round trip, after the statements, and the transaction's own COMMIT
  // (or a ROLLBACK, should the body fail after this) then has nothing left to
  // end. A statement that fails aborts the COMMIT with it, and the
  // transaction is rolled back as after any failed statement. Inside a
  // savepoint, or outside a transaction, it is try_run_all. No statement may
  // follow it in the transaction.
  DbResult<std::vector<Answer>> try_run_all_then_commit(std::span<const sql::Statement> statements);

  // Inside a transaction block (also an aborted one, one whose BEGIN waits to
  // go out with its first statement, or an unknown state).
  bool in_transaction() const;
  bool connection_lost() const;
  void mark_broken() { broken_ = true; }
  bool broken() const { return broken_; }
  bool usable() const { return !broken_ && !connection_lost() && !in_transaction() && !committed_ahead_; }
  // The checkout health check, without a round trip: usable(), and nothing
  // waiting on the socket. A connection the server ended while it sat idle
  // (terminated backend, restart) has a closed socket or a fatal notice there.
  bool alive();
  // The server ended the session (its answer said so, or the connection
  // closed): the pool's other connections to it may be ended too.
  bool severed() const { return severed_ || (broken_ && connection_lost()); }
  // A round trip that proves the session still serves (an empty query):
  // asked of an idle connection the pool holds when another one was found
  // severed. A failure drops it.
  bool verify();
  int socket() const;
  // Lets go of a connection opened by another process (before a fork it was
  // the child of) without a word to the server: no Terminate message, which
  // would end the session that process still uses. The libpq handle is left
  // as it is and its socket stays open (see idle_sockets.hpp).
  void forsake() { conn_ = nullptr; }

  // The session's command time-out (0: none), and changing it: the server's
  // statement_timeout and the client's wait for a reply together.
  std::chrono::milliseconds command_timeout() const { return command_timeout_; }
  DbResult<void> set_command_timeout(std::chrono::milliseconds limit);

  std::size_t cached_statements() const { return cache_.size(); }
  // How many statements this connection has sent with try_execute,
  // try_query and the pipelines (transaction control and scripts aside).
  std::uint64_t statements_sent() const { return statements_sent_; }
  // How many of those went as text the server parses and plans on every run
  // (statements not cacheable, so never prepared).
  std::uint64_t unprepared_sent() const { return unprepared_sent_; }
  pg_conn* handle() const { return conn_; }
  int& nesting() { return nesting_; }

 private:
  struct ResultFree {
    void operator()(pg_result* r) const;
  };
  using Reply = std::unique_ptr<pg_result, ResultFree>;

  explicit PostgresConnection(pg_conn* c) : conn_(c) {}
  DbResult<Rows> run(std::string_view sql, std::span<const Param> binds, bool cacheable, std::size_t* affected);
  // The error of `step` (what was under way), answered with `res` (none
  // when no answer came). One that ends the session marks the connection
  // broken and severed.
  DbError failure(pg_result* res, std::string_view step);
  // Whether what is about to be sent may be stopped by the thread's stop
  // check (stop_check.hpp): statements inside a transaction, and on their
  // own (`on_its_own`) as the check says; never a transaction's BEGIN,
  // COMMIT or ROLLBACK (which go through exec_script).
  bool stoppable(bool on_its_own) const;
  // Waits for the whole reply to the command just sent, within the reply
  // bound: its first failed result, else its last one. `sent` is the libpq
  // send call's answer; `on_its_own`, that it was sent outside a transaction.
  DbResult<Reply> await_reply(int sent, bool stoppable = false, bool on_its_own = false);
  // The wait for the replies to what was just sent: bounded by the command
  // timeout plus a grace, unbounded without a timeout. A stoppable wait
  // looks at the stop check every kStopRecheck; once it asks for a stop, the
  // statements are cancelled (sent again every kCancelAgain, as a cancel
  // that comes between two statements is dropped) and their replies read
  // for up to kStopDrain, so that the server has stopped working on them;
  // then the connection is dropped (end_stopped_work), which ends the
  // transaction uncommitted. A statement sent on its own (`on_its_own`)
  // keeps the answer that came (stopped_reply); one left unanswered cannot
  // be told from one the server is about to run.
  struct ReplyWait {
    std::chrono::milliseconds bound{0};
    std::chrono::steady_clock::time_point deadline;
    bool stoppable = false;
    bool on_its_own = false;
    bool stopped = false;
    std::chrono::steady_clock::time_point next_cancel{};
    std::chrono::steady_clock::time_point give_up{};
  };
  static constexpr std::chrono::milliseconds kCancelAgain{100};
  static constexpr std::chrono::milliseconds kStopDrain{150};
  ReplyWait reply_wait(bool stoppable, bool on_its_own = false) const;
  // Sends a cancel request for what the server runs now; it does not wait.
  void send_cancel();
  // Marks the connection broken and gives the stop's error.
  DbError end_stopped_work();
  // The end of a stopped wait whose replies ended in `kept`.
  DbResult<Reply> stopped_reply(const ReplyWait& w, Reply kept);
  // Waits until the socket is ready for `events`. A connection that fails or
  // stalls on the way is broken, as is one whose stopped work does not end
  // in time.
  DbResult<void> wait_ready(ReplyWait& w, short events);
  // Sends what is queued whole.
  DbResult<void> flush_within(ReplyWait& w);
  // The next result on the connection; null at the end of a command's results.
  DbResult<Reply> next_result(ReplyWait& w);
  // One command's results: its first failure, else its last result (null if
  // it gave none).
  DbResult<Reply> command_reply(ReplyWait& w);
  // One statement of a pipeline, borrowed.
  struct Piece {
    std::string_view text;
    std::span<const Param> binds;
    bool cacheable = true;
  };
  static std::vector<Piece> pieces_of(std::span<const sql::Statement> statements);
  // Sends the statements (after a BEGIN that waits, if any) in one pipeline
  // and reads every answer.
  DbResult<std::vector<Answer>> pipeline(std::span<const Piece> statements, bool commit = false);
  // Sends a BEGIN that waits on its own.
  DbResult<void> send_begin();

  pg_conn* conn_ = nullptr;
  std::chrono::milliseconds command_timeout_{0};
  std::unordered_map<std::string, std::string> cache_;  // text and types -> prepared statement name
  std::size_t next_name_ = 0;
  bool broken_ = false;
  bool severed_ = false;
  int nesting_ = 0;
  // A BEGIN asked for and not yet sent: it goes out with the transaction's
  // first statement, saving a round trip; a transaction that sends nothing
  // never reaches the server.
  bool begin_waiting_ = false;
  // The transaction's COMMIT went out with its last statements: its own
  // COMMIT or ROLLBACK is answered without a round trip.
  bool committed_ahead_ = false;
  std::uint64_t statements_sent_ = 0;
  std::uint64_t unprepared_sent_ = 0;
};

// What waiting can do about a failed connection attempt, from the SQLSTATE of
// the server's answer (empty when the server did not answer), libpq's message
// and whether libpq wanted a password it was not given:
//   Connection   the server is starting up or shutting down, out of
//                connections or resources, or did not answer in time;
//   Unreachable  nothing listens at the address, or the host is unknown;
//   Rejected     the server refused the session (unknown database or role,
//                bad password, no permission) or the URL or its TLS settings
//                cannot work.
DbErrorKind classify_connect_failure(std::string_view sqlstate, std::string_view message, bool needs_password);

// PostgreSQL text cannot hold a NUL byte, and libpq sends a text value only
// up to its first one, so such a value would be stored cut short (a task name,
// a queue or a unique key that is another one's). Every text parameter of
// every statement is checked against this rule before the statement is sent,
// the error naming the parameter. A caller that writes several records checks
// their texts with it before the first write, so that a refused value leaves
// nothing behind; its error names the value:
//
//   if (!db::postgres_can_hold(name)) return std::unexpected(db::postgres_text_refused("workflow name").core());
bool postgres_can_hold(std::string_view text);
// Refused, "text for PostgreSQL cannot contain a NUL byte ({what})".
DbError postgres_text_refused(std::string_view what);

// Runs `body` with the command time-out set to `limit` (long work takes
// PostgresConnection::kLongCommandTimeout), then restores it. A connection
// whose time-out could not be restored is not handed out again.
template <class F>
auto with_command_timeout(PostgresConnection& c, std::chrono::milliseconds limit, F&& body) -> decltype(body()) {
  const auto previous = c.command_timeout();
  if (previous == limit) return body();
  if (auto set = c.set_command_timeout(limit); !set) return std::unexpected(set.error().core());
  auto result = body();
  if (!c.set_command_timeout(previous)) c.mark_broken();
  return result;
}

// An identifier in double quotes, each double quote inside doubled (the one
// identifier quoter of the SQL builder).
using sql::quote_ident;

}  // namespace kestal::db
