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
  // the connection itself is an error (CoreError::Redis).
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
  // timeout (the answer of a long write).
  Result<std::vector<Reply>> read_replies(std::size_t n, std::chrono::milliseconds wait);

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

  // While it lives, a command sent on the connection under a stop check
  // (db::StopCheck) never blocks on a server that does not read: it waits
  // for room asking the check, and a stop abandons the connection, part of
  // the command sent. For the calls of a transaction before its EXEC, which
  // the server then drops.
  class StoppableSends {
   public:
    explicit StoppableSends(Connection& c) : c_(c) { c_.sends_stoppable_ = true; }
    ~StoppableSends() { c_.sends_stoppable_ = false; }
    StoppableSends(const StoppableSends&) = delete;
    StoppableSends& operator=(const StoppableSends&) = delete;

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
  // Writes out what the client holds; then reads one answer.
  Result<void> write_out();
  Result<Reply> read_one();
  Result<void> send_stoppable(std::span<const std::string_view> words, bool direct);
  // The error of a call on a connection that broke earlier.
  static CoreError broken_error() { return std::move(CoreError::redis("connection is broken").mark_transient()); }
  redisContext* ctx_;
  const RedisUrl url_;
  const RedisOptions options_;
  // The socket's timeout now: the read timeout but while read_replies waits
  // longer.
  std::chrono::milliseconds timeout_;
  ServerId server_id_;
  bool id_asked_ = false;
  bool broken_ = false;
  bool sends_stoppable_ = false;
  // Commands written whole whose answers are not read yet.
  std::size_t awaiting_ = 0;
  std::chrono::steady_clock::time_point last_used_ = std::chrono::steady_clock::now();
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
