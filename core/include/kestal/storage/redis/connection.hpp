// One hiredis connection: opened with connect and read timeouts, database
// selected and credentials sent; single commands and pipelines. A connection
// that saw an I/O or protocol error is broken and must not be reused.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/model/error.hpp"
#include "kestal/storage/redis/options.hpp"
#include "kestal/storage/redis/url.hpp"

struct redisContext;
struct redisReply;

namespace kestal::storage::redis {

struct ReplyFree {
  void operator()(redisReply* r) const;
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

// The arguments of one command, kept as owned texts.
using Command = std::vector<std::string>;

// How much longer a wait for an answer goes on once the caller's stop is
// seen: an answer already on its way (the server has done the work) is still
// read, so that the caller is told what was stored.
inline constexpr std::chrono::milliseconds kAnswerGrace{100};

// A command word written in pieces rather than held whole (a job document
// whose payload runs to megabytes): its exact size in bytes, and a writer
// that hands the bytes in order to `emit` and stops when emit answers false.
struct StreamedWord {
  using Emit = std::function<bool(std::string_view)>;
  std::size_t size = 0;
  std::function<bool(const Emit& emit)> write;
};

class Connection {
 public:
  // CoreError::Redis whose text() is the client's (callers put it after
  // "Redis connection error: "); marked transient when the server could not
  // be reached or did not answer, not when it refused the credentials or the
  // database.
  static Result<std::unique_ptr<Connection>> open(const RedisUrl& url, const RedisOptions& options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // One round trip. An error reply is returned as a reply; only a failure of
  // the connection itself is an error (CoreError::Redis). Under a stop check
  // (db::StopCheck) no write of this or the other calls blocks on a server
  // that does not read: it waits for room asking the check, and a stop ends
  // the call with the connection abandoned, the server dropping the part of
  // the command it had (commands sent whole before it may still run: the
  // error says so). Under a check that leaves sent commands, the wait for an
  // answer asks it too; a stop seen then still waits a moment
  // (kAnswerGrace) for an answer already on its way, and then ends the call
  // likewise.
  Result<Reply> raw(const Command& cmd);
  // As raw, for a command whose words live elsewhere (no copy is made).
  Result<Reply> raw(std::span<const std::string_view> argv);
  // As raw, but an error reply is CoreError::Redis too.
  Result<Reply> run(const Command& cmd);
  // All commands in one round trip; the replies in order (error replies
  // included).
  Result<std::vector<Reply>> pipeline(const std::vector<Command>& cmds);
  // A pipeline written as it is built: each command goes to the server at
  // once, so the server works on it while the caller builds the next; then
  // read_replies collects one reply per command sent.
  Result<void> send(const Command& cmd);
  Result<void> send(std::span<const std::string_view> argv);
  // As send, with the word at `at` written from `word`, never held whole. A
  // writer that fails or disagrees with its size breaks the connection (the
  // server has part of a command).
  Result<void> send(std::span<const std::string_view> argv, std::size_t at, const StreamedWord& word);
  Result<std::vector<Reply>> read_replies(std::size_t n);
  // As read_replies, each read waiting up to `wait` rather than the read
  // timeout (the answer of a long write), and under any stop check (one that
  // waits for the answers of its writes too) a stop seen ends the wait
  // `after_stop` later: the server's time for the write's work, within which
  // an answer on its way comes. A stop's error says that what was sent may
  // have been stored.
  Result<std::vector<Reply>> read_replies(std::size_t n, std::chrono::milliseconds wait,
                                          std::chrono::milliseconds after_stop = kAnswerGrace);

  // Who the connection is on the server: its id there (CLIENT ID), by which
  // another connection ends this one (CLIENT KILL ID), and the run id of the
  // server process (INFO server), which tells that other connection whether
  // it reached the same process: a restarted server numbers its connections
  // from 1 again. Each is none when the server will not tell (a user not
  // allowed the command).
  struct ServerId {
    std::optional<std::int64_t> id;
    std::optional<std::string> run_id;
  };
  // Asked once, in one round trip, on first use.
  Result<ServerId> server_id();
  // Another connection to the same server, with the same options but for
  // the read timeout, `read_timeout` (which bounds the connect too); on
  // failure Connection::open's error.
  Result<std::unique_ptr<Connection>> open_another(std::chrono::milliseconds read_timeout) const;
  const RedisOptions& options() const { return options_; }

  // Closes the connection at once, so that the server drops what it holds of
  // it (a transaction not yet executed), and marks it broken.
  void abandon();
  // Lets go of a connection opened by another process (before a fork it was
  // the child of) without a word to the server, which goes on serving that
  // process: the client's context is left as it is, and its socket stays
  // open (see db/idle_sockets.hpp).
  void forsake() { ctx_ = nullptr; }
  // Its socket; -1 once closed.
  int socket() const;

  // Sets one of the connection's flags, `Flag`, for as long as it lives
  // (HeldUntilExec, StoresNothing below).
  template <bool Connection::*Flag>
  class FlagScope {
   public:
    explicit FlagScope(Connection& c) : c_(c) { c_.*Flag = true; }
    ~FlagScope() { c_.*Flag = false; }
    FlagScope(const FlagScope&) = delete;
    FlagScope& operator=(const FlagScope&) = delete;

   private:
    Connection& c_;
  };
  bool broken() const { return broken_; }
  std::chrono::steady_clock::time_point last_used() const { return last_used_; }

 private:
  Connection(redisContext* c, const RedisUrl& url, const RedisOptions& options)
      : ctx_(c), url_(url), options_(options), timeout_(options.read_timeout) {}
  // The error of a call the connection failed (it is broken then): a read or
  // write that timed out says so and after how long.
  CoreError io_error();
  // `e` as the error of a failure of the connection, which breaks it: marked
  // answer_lost while commands that went out whole wait for their answers
  // (they may have run).
  CoreError failed(CoreError e);
  // Writes out what the client holds (`several` when that is more than one
  // command); then reads one answer. Under a stop check that leaves sent
  // commands (db::StopCheck) the wait for it asks the check: a stop
  // abandons the connection, its command perhaps still to run on the server
  // (db::stopped_unanswered_error).
  Result<void> write_out(bool several = false);
  Result<Reply> read_one();
  // Under a stop check, how long a write waits without progress (the send
  // timeout's length), asking the check meanwhile; none outside one (the
  // socket's send timeout bounds it).
  const std::chrono::milliseconds* patience() const;
  // The error of a stop that came while a command was being written, which
  // abandons the connection: the server drops the part it had. `whole_before`
  // when commands went out whole before it, which may still run unless held
  // (HeldUntilExec).
  CoreError stopped_writing(bool whole_before);
  // The error of a write that a stop ended (`stopped`), or whose socket gave
  // up or that outlasted its patience (`why`), which breaks the connection.
  CoreError write_failed(bool stopped, std::string why, bool whole_before);
  // The error of a call on a connection that broke earlier.
  static CoreError broken_error() { return std::move(CoreError::redis("connection is broken").mark_transient()); }
  redisContext* ctx_;
  const RedisUrl url_;
  const RedisOptions options_;
  // How long a read waits for an answer now: the read timeout but while
  // read_replies waits longer; and, while it waits for a long write's
  // answer, how long after a stop.
  std::chrono::milliseconds timeout_;
  std::optional<std::chrono::milliseconds> after_stop_;
  ServerId server_id_;
  bool id_asked_ = false;
  bool broken_ = false;
  bool held_ = false;
  bool stores_nothing_ = false;
  // Commands written whole whose answers are not read yet.
  std::size_t awaiting_ = 0;
  std::chrono::steady_clock::time_point last_used_ = std::chrono::steady_clock::now();

 public:
  // While it lives, the commands sent on the connection run only at an EXEC
  // sent after it (MULTI, the calls of a transaction, EXEC itself): a stop
  // while one is written drops them all with the connection, and the call's
  // error says that nothing of it was stored.
  using HeldUntilExec = FlagScope<&Connection::held_>;
  // While it lives, the commands sent on the connection store nothing: under
  // any stop check (a caller that waits for the answers of its writes too),
  // the wait for their answers asks it, and a stop ends the call saying that
  // nothing of it was stored.
  using StoresNothing = FlagScope<&Connection::stores_nothing_>;
};

// Reply readers. Each says what it expected when the reply is something else.
bool is_error(const redisReply& r);
bool is_nil(const redisReply& r);
std::string_view error_text(const redisReply& r);
// Text of a string or status reply.
Result<std::string> text_of(const redisReply& r);
// None for nil.
Result<std::optional<std::string>> optional_text_of(const redisReply& r);
Result<std::int64_t> integer_of(const redisReply& r);
// The elements of an array reply, each a string (nil elements become none).
Result<std::vector<std::optional<std::string>>> array_of(const redisReply& r);
// The elements of an array reply as texts (nil elements refused).
Result<std::vector<std::string>> strings_of(const redisReply& r);
// An error reply as CoreError::Redis; success otherwise.
Result<void> check(const redisReply& r);

// The command that asks the server for its run id (INFO server), and the run
// id in its reply; none in an error reply.
Command run_id_command();
std::optional<std::string> run_id_of(const redisReply& r);

}  // namespace kestal::storage::redis
