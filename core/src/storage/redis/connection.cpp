#include "kestal/storage/redis/connection.hpp"

#include <hiredis/hiredis.h>
#include <hiredis/sds.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <iterator>

#include <fmt/format.h>

#include "kestal/common/poll_wait.hpp"
#include "kestal/common/url_redaction.hpp"
#include "kestal/db/stop_check.hpp"

namespace kestal::storage::redis {

namespace {

timeval to_timeval(std::chrono::milliseconds ms) {
  const auto count = ms.count() < 1 ? 1 : ms.count();
  return timeval{static_cast<time_t>(count / 1000), static_cast<suseconds_t>((count % 1000) * 1000)};
}

std::string context_error(redisContext* c) {
  if (!c) return "cannot allocate a Redis context";
  return c->errstr[0] ? std::string(c->errstr) : fmt::format("connection error {}", c->err);
}

// What a read (`reading`) or a write that outlasted `timeout` says.
std::string timed_out(bool reading, std::chrono::milliseconds timeout) {
  return fmt::format("{} timed out after {} ms", reading ? "reading the server's answer" : "writing to the server",
                     timeout.count());
}

// What a call whose socket gave up says (`err` the errno of its failure):
// a read or a write that outlasted the socket's timeout, `timeout`, says so
// and after how long, where the client would give the errno's text
// ("Resource temporarily unavailable"); any other failure is the client's.
std::string io_failure(redisContext* c, int err, std::chrono::milliseconds timeout) {
  // The client writes the whole command before it reads: with its output
  // buffer empty, it was reading.
  if (c && c->err == REDIS_ERR_IO && (err == EAGAIN || err == EWOULDBLOCK))
    return timed_out(c->obuf == nullptr || sdslen(c->obuf) == 0, timeout);
  return context_error(c);
}

// The socket's receive timeout: a read waits for at most this long before it
// looks again at its bound and at the thread's stop check.
constexpr std::chrono::milliseconds kReadSlice = db::kStopRecheck;

// How the read of an answer ended.
enum class Answer { Read, Failed, TimedOut, Stopped };

// The next reply of `c`, as redisGetReply gives it, but read from the socket
// here, each read waiting at most kReadSlice: a wait for an answer longer
// than that looks at its bound, `timeout`, and, with `after_stop`, at the
// thread's stop check, so that a server that does not answer (paused, or
// running another client's long script) cannot hold a stop off. A stop seen
// ends the wait `after_stop` later, the answer not having come meanwhile.
// An answer that comes at once costs what the client's own read costs.
// Answer::Read with the reply in `out`; Answer::Failed with `why` (the
// client's error when empty).
Answer read_reply(redisContext* c, std::chrono::milliseconds timeout, const std::chrono::milliseconds* after_stop,
                  void** out, std::string& why) {
  if (redisGetReplyFromReader(c, out) != REDIS_OK) return Answer::Failed;
  if (*out) return Answer::Read;
  for (int done = 0; !done;)
    if (redisBufferWrite(c, &done) != REDIS_OK) return Answer::Failed;
  const auto end = std::chrono::steady_clock::now() + timeout;
  auto stop_at = std::chrono::steady_clock::time_point::max();
  char buf[REDIS_READER_MAX_BUF];
  for (;;) {
    const ssize_t n = ::read(c->fd, buf, sizeof buf);
    if (n > 0) {
      if (redisReaderFeed(c->reader, buf, static_cast<std::size_t>(n)) != REDIS_OK ||
          redisGetReplyFromReader(c, out) != REDIS_OK)
        return Answer::Failed;
      if (*out) return Answer::Read;
      continue;
    }
    if (n == 0) {
      why = "Server closed the connection";
      return Answer::Failed;
    }
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      why = std::strerror(errno);
      return Answer::Failed;
    }
    const int err = errno;
    const auto now = std::chrono::steady_clock::now();
    if (after_stop && stop_at == std::chrono::steady_clock::time_point::max() && db::stop_requested())
      stop_at = now + *after_stop;
    if (now >= stop_at) return Answer::Stopped;
    if (err != EINTR && now >= end) return Answer::TimedOut;
  }
}

template <class Words>
void argv_of(const Words& cmd, std::vector<const char*>& argv, std::vector<std::size_t>& len) {
  argv.clear();
  len.clear();
  argv.reserve(cmd.size());
  len.reserve(cmd.size());
  for (const auto& a : cmd) {
    argv.push_back(a.data());
    len.push_back(a.size());
  }
}

// Commands at least this long are written to the socket from the caller's
// words; shorter ones go through the client's output buffer.
constexpr std::size_t kDirectWrite = 1 << 20;

std::size_t command_size(std::span<const std::string_view> words) {
  std::size_t n = 0;
  for (auto w : words) n += w.size();
  return n;
}

// How a command was written.
enum class Wrote { Whole, Failed, Stopped };

// Writes `iov` whole, counting in `sent` (when given) the bytes written.
// Without `patience` each write blocks, bounded by the socket's send
// timeout. With it (a write under a stop check), a write never blocks: it
// waits for room in slices of db::kStopRecheck, asking the thread's stop
// check between them, so that a server that stops reading cannot hold a stop
// off; it gives up after `patience` without progress, as the send timeout
// would. A write that finds room costs what a blocking one costs.
Wrote write_iov(int fd, std::span<iovec> iov, std::string& why, const std::chrono::milliseconds* patience,
                std::size_t* sent = nullptr) {
  using Clock = std::chrono::steady_clock;
  // Set once a write finds no room, and again after progress.
  auto give_up = Clock::time_point::max();
  std::size_t at = 0;
  while (at < iov.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(iov.size() - at, IOV_MAX));
    ssize_t n = 0;
    if (!patience) {
      n = ::writev(fd, iov.data() + at, count);
    } else {
      msghdr m{};
      m.msg_iov = iov.data() + at;
      m.msg_iovlen = static_cast<std::size_t>(count);
      n = ::sendmsg(fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (give_up == Clock::time_point::max()) give_up = Clock::now() + *patience;
        switch (poll_with_stop(fd, POLLOUT, db::kStopRecheck, give_up, [] { return db::stop_requested(); })) {
          case PollWait::Ready:
            continue;
          case PollWait::Stopped:
            return Wrote::Stopped;
          case PollWait::TimedOut:
            why = timed_out(false, *patience);
            return Wrote::Failed;
          case PollWait::Failed:
            why = std::strerror(errno);
            return Wrote::Failed;
        }
      }
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      why = errno == EAGAIN || errno == EWOULDBLOCK ? "timed out writing to the server" : std::strerror(errno);
      return Wrote::Failed;
    }
    give_up = Clock::time_point::max();
    if (sent) *sent += static_cast<std::size_t>(n);
    auto left = static_cast<std::size_t>(n);
    while (at < iov.size() && left >= iov[at].iov_len) left -= iov[at++].iov_len;
    if (left) {
      iov[at].iov_base = static_cast<char*>(iov[at].iov_base) + left;
      iov[at].iov_len -= left;
    }
  }
  return Wrote::Whole;
}

// Writes `words` as one command in the protocol's framing straight from the
// caller's memory: a large argument (a job document of many megabytes) is not
// formatted into a second buffer nor appended to a third.
Wrote write_direct(int fd, std::span<const std::string_view> words, std::string& why,
                   const std::chrono::milliseconds* patience) {
  static constexpr std::string_view kEnd = "\r\n";
  std::vector<std::string> heads;
  heads.reserve(words.size() + 1);
  heads.push_back(fmt::format("*{}\r\n", words.size()));
  for (auto w : words) heads.push_back(fmt::format("${}\r\n", w.size()));
  std::vector<iovec> iov;
  iov.reserve(3 * words.size() + 1);
  auto add = [&](const char* p, std::size_t n) {
    if (n) iov.push_back(iovec{const_cast<char*>(p), n});
  };
  add(heads[0].data(), heads[0].size());
  for (std::size_t i = 0; i < words.size(); ++i) {
    add(heads[i + 1].data(), heads[i + 1].size());
    add(words[i].data(), words[i].size());
    add(kEnd.data(), kEnd.size());
  }
  return write_iov(fd, iov, why, patience);
}

// A connection that could not be made or broke while it was set up.
CoreError not_reached(std::string why) { return std::move(CoreError::redis(std::move(why)).mark_transient()); }

// Sends a command on a fresh connection during set-up (`timeout` its read
// timeout). A connection that broke is transient; an error reply (wrong
// password, no such database) is the server's answer.
Result<void> setup_command(redisContext* c, const Command& cmd, std::chrono::milliseconds timeout) {
  std::vector<const char*> argv;
  std::vector<std::size_t> len;
  argv_of(cmd, argv, len);
  void* got = nullptr;
  std::string why;
  const Answer how = redisAppendCommandArgv(c, static_cast<int>(argv.size()), argv.data(), len.data()) != REDIS_OK
                         ? Answer::Failed
                         : read_reply(c, timeout, db::stop_checked() ? &kAnswerGrace : nullptr, &got, why);
  if (how != Answer::Read) {
    const int err = errno;
    // Nothing is stored while a connection is set up.
    if (how == Answer::Stopped) return std::unexpected(db::stopped_error().core());
    if (how == Answer::TimedOut) why = timed_out(true, timeout);
    return std::unexpected(not_reached(why.empty() ? io_failure(c, err, timeout) : why));
  }
  auto* r = static_cast<redisReply*>(got);
  Reply reply(r);
  if (r->type == REDIS_REPLY_ERROR) return std::unexpected(CoreError::redis(std::string(error_text(*r))));
  return {};
}

// A refusal of AUTH is the server's own text, and a server may quote what it
// was sent: the password is written "***" wherever it stands.
CoreError without_password(std::string_view password, const CoreError& e) {
  CoreError out = CoreError::redis(mask_secret(e.text(), password));
  if (e.transient()) out.mark_transient();
  return out;
}

}  // namespace

void ReplyFree::operator()(redisReply* r) const { freeReplyObject(r); }

Result<std::unique_ptr<Connection>> Connection::open(const RedisUrl& url, const RedisOptions& options) {
  const timeval connect_tv = to_timeval(options.connect_timeout);
  redisContext* c = url.unix_socket() ? redisConnectUnixWithTimeout(url.socket_path.c_str(), connect_tv)
                                      : redisConnectWithTimeout(url.host.c_str(), url.port, connect_tv);
  if (!c || c->err) {
    std::string why = context_error(c);
    if (c) redisFree(c);
    return std::unexpected(not_reached(std::move(why)));
  }
  std::unique_ptr<Connection> conn(new Connection(c, url, options));
  // Writes wait for the read timeout at most; reads are bounded by it in
  // slices (read_reply).
  const timeval slice = to_timeval(kReadSlice);
  if (redisSetTimeout(c, to_timeval(options.read_timeout)) != REDIS_OK ||
      ::setsockopt(c->fd, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice) != 0)
    return std::unexpected(CoreError::redis(context_error(c)));
  if (!url.unix_socket()) redisEnableKeepAlive(c);
  if (url.password) {
    Command auth = url.username ? Command{"AUTH", *url.username, *url.password} : Command{"AUTH", *url.password};
    if (auto authed = setup_command(c, auth, options.read_timeout); !authed)
      return std::unexpected(without_password(*url.password, authed.error()));
  }
  if (url.db != 0) KESTAL_TRY(setup_command(c, {"SELECT", fmt::format("{}", url.db)}, options.read_timeout));
  return conn;
}

Connection::~Connection() {
  if (ctx_) redisFree(ctx_);
}

int Connection::socket() const { return ctx_ ? ctx_->fd : -1; }

void Connection::abandon() {
  broken_ = true;
  if (ctx_) redisFree(ctx_);
  ctx_ = nullptr;
}

CoreError Connection::io_error() {
  const int err = errno;
  return failed(std::move(CoreError::redis(io_failure(ctx_, err, timeout_)).mark_transient()));
}

CoreError Connection::failed(CoreError e) {
  broken_ = true;
  if (awaiting_ > 0) e.mark_answer_lost();
  return e;
}

const std::chrono::milliseconds* Connection::patience() const {
  return db::stop_checked() ? &options_.read_timeout : nullptr;
}

CoreError Connection::stopped_writing(bool whole_before) {
  // Part of a command went out: the server drops it with the connection.
  CoreError e = whole_before && !held_ ? failed(db::stopped_unanswered_error().core()) : db::stopped_error().core();
  abandon();
  return e;
}

CoreError Connection::write_failed(bool stopped, std::string why, bool whole_before) {
  if (stopped) return stopped_writing(whole_before);
  CoreError e = failed(std::move(CoreError::redis(std::move(why)).mark_transient()));
  if (whole_before) e.mark_answer_lost();
  return e;
}

Result<void> Connection::write_out(bool several) {
  if (const auto* wait = patience()) {
    const std::size_t n = ctx_->obuf ? sdslen(ctx_->obuf) : 0;
    if (n == 0) return {};
    iovec iov[] = {{ctx_->obuf, n}};
    std::string why;
    std::size_t sent = 0;
    const Wrote how = write_iov(ctx_->fd, iov, why, wait, &sent);
    if (how != Wrote::Whole)
      return std::unexpected(write_failed(how == Wrote::Stopped, std::move(why), awaiting_ > 0 || (several && sent > 0)));
    // Emptied as the client empties it.
    sdssetlen(ctx_->obuf, 0);
    ctx_->obuf[0] = '\0';
    return {};
  }
  int done = 0;
  while (!done)
    if (redisBufferWrite(ctx_, &done) != REDIS_OK) return std::unexpected(io_error());
  return {};
}

Result<Reply> Connection::read_one() {
  void* r = nullptr;
  std::string why;
  const bool stoppable = stores_nothing_ || after_stop_ ? db::stop_checked() : db::stop_checked_when_sent();
  const std::chrono::milliseconds after_stop = after_stop_.value_or(kAnswerGrace);
  switch (read_reply(ctx_, timeout_, stoppable ? &after_stop : nullptr, &r, why)) {
    case Answer::Read:
      --awaiting_;
      return Reply(static_cast<redisReply*>(r));
    case Answer::Stopped: {
      // The server holds the command, and may run it once it reads again,
      // unless it stores nothing.
      CoreError e = stores_nothing_ ? db::stopped_error().core() : failed(db::stopped_unanswered_error().core());
      abandon();
      return std::unexpected(std::move(e));
    }
    case Answer::TimedOut: why = timed_out(true, timeout_); break;
    case Answer::Failed:
      if (why.empty()) return std::unexpected(io_error());
      break;
  }
  return std::unexpected(failed(std::move(CoreError::redis(why).mark_transient())));
}

Result<Reply> Connection::raw(const Command& cmd) {
  std::vector<std::string_view> words(cmd.begin(), cmd.end());
  return raw(std::span<const std::string_view>(words));
}

Result<Reply> Connection::raw(std::span<const std::string_view> words) {
  if (broken_) return std::unexpected(broken_error());
  if (command_size(words) >= kDirectWrite) {
    KESTAL_TRY(send(words));
    KESTAL_TRY_ASSIGN(auto replies, read_replies(1));
    return std::move(replies.front());
  }
  std::vector<const char*> argv;
  std::vector<std::size_t> len;
  argv_of(words, argv, len);
  // Written whole first, then read: a failure of the read is one of a
  // command that went out.
  if (redisAppendCommandArgv(ctx_, static_cast<int>(argv.size()), argv.data(), len.data()) != REDIS_OK)
    return std::unexpected(io_error());
  KESTAL_TRY(write_out());
  ++awaiting_;
  KESTAL_TRY_ASSIGN(auto r, read_one());
  last_used_ = std::chrono::steady_clock::now();
  return r;
}

Result<Reply> Connection::run(const Command& cmd) {
  KESTAL_TRY_ASSIGN(auto r, raw(cmd));
  KESTAL_TRY(check(*r));
  return r;
}

Result<std::vector<Reply>> Connection::pipeline(const std::vector<Command>& cmds) {
  if (broken_) return std::unexpected(broken_error());
  std::vector<const char*> argv;
  std::vector<std::size_t> len;
  for (const auto& cmd : cmds) {
    argv_of(cmd, argv, len);
    if (redisAppendCommandArgv(ctx_, static_cast<int>(argv.size()), argv.data(), len.data()) != REDIS_OK)
      return std::unexpected(io_error());
  }
  if (auto written = write_out(cmds.size() > 1); !written) {
    // The first commands may have gone out whole before the write failed.
    CoreError e = std::move(written.error());
    if (cmds.size() > 1 && e.kind() != CoreError::Kind::Interrupted) e.mark_answer_lost();
    return std::unexpected(std::move(e));
  }
  awaiting_ += cmds.size();
  std::vector<Reply> out;
  out.reserve(cmds.size());
  for (std::size_t i = 0; i < cmds.size(); ++i) {
    KESTAL_TRY_ASSIGN(auto r, read_one());
    out.push_back(std::move(r));
  }
  last_used_ = std::chrono::steady_clock::now();
  return out;
}

Result<void> Connection::send(const Command& cmd) {
  std::vector<std::string_view> words(cmd.begin(), cmd.end());
  return send(std::span<const std::string_view>(words));
}

Result<void> Connection::send(std::span<const std::string_view> words) {
  if (broken_) return std::unexpected(broken_error());
  const bool direct = command_size(words) >= kDirectWrite;
  if (!direct) {
    std::vector<const char*> argv;
    std::vector<std::size_t> len;
    argv_of(words, argv, len);
    if (redisAppendCommandArgv(ctx_, static_cast<int>(argv.size()), argv.data(), len.data()) != REDIS_OK)
      return std::unexpected(io_error());
  }
  // Whatever the client holds goes first, so that commands keep their order.
  KESTAL_TRY(write_out());
  if (direct) {
    std::string why;
    if (const Wrote how = write_direct(ctx_->fd, words, why, patience()); how != Wrote::Whole)
      return std::unexpected(write_failed(how == Wrote::Stopped, std::move(why), awaiting_ > 0));
  }
  ++awaiting_;
  return {};
}

Result<void> Connection::send(std::span<const std::string_view> words, std::size_t at, const StreamedWord& word) {
  if (broken_) return std::unexpected(broken_error());
  KESTAL_TRY(write_out());
  // The small words are gathered with their framing; the streamed one goes
  // from its writer's pieces, each written as it comes.
  std::string pending = fmt::format("*{}\r\n", words.size());
  std::string why;
  Wrote how = Wrote::Whole;
  const auto* wait = patience();
  const auto write = [&](std::string_view bytes) {
    iovec iov[] = {{const_cast<char*>(bytes.data()), bytes.size()}};
    how = write_iov(ctx_->fd, iov, why, wait);
    return how == Wrote::Whole;
  };
  auto flush = [&] {
    const bool ok = write(pending);
    pending.clear();
    return ok;
  };
  bool ok = true;
  for (std::size_t i = 0; ok && i < words.size(); ++i) {
    if (i != at) {
      fmt::format_to(std::back_inserter(pending), "${}\r\n", words[i].size());
      pending.append(words[i]);
      pending.append("\r\n");
      if (pending.size() >= kDirectWrite) ok = flush();
      continue;
    }
    fmt::format_to(std::back_inserter(pending), "${}\r\n", word.size);
    if (!flush()) {
      ok = false;
      break;
    }
    std::size_t written = 0;
    ok = word.write([&](std::string_view piece) {
      written += piece.size();
      return written <= word.size && write(piece);
    });
    if (ok && written != word.size) ok = false;
    if (!ok && why.empty()) why = fmt::format("a streamed argument of {} bytes gave {}", word.size, written);
    pending.append("\r\n");
  }
  if (ok) ok = flush();
  last_used_ = std::chrono::steady_clock::now();
  if (!ok) {
    if (how != Wrote::Whole) return std::unexpected(write_failed(how == Wrote::Stopped, std::move(why), awaiting_ > 0));
    return std::unexpected(failed(CoreError::redis(why)));
  }
  ++awaiting_;
  return {};
}

Result<std::vector<Reply>> Connection::read_replies(std::size_t n) {
  if (broken_) return std::unexpected(broken_error());
  std::vector<Reply> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    KESTAL_TRY_ASSIGN(auto r, read_one());
    out.push_back(std::move(r));
  }
  last_used_ = std::chrono::steady_clock::now();
  return out;
}

Result<std::vector<Reply>> Connection::read_replies(std::size_t n, std::chrono::milliseconds wait,
                                                    std::chrono::milliseconds after_stop) {
  timeout_ = wait;
  after_stop_ = after_stop;
  auto replies = read_replies(n);
  timeout_ = options_.read_timeout;
  after_stop_.reset();
  return replies;
}

Result<Connection::ServerId> Connection::server_id() {
  if (id_asked_) return server_id_;
  // Asked before a write: a stop while it waits stores nothing.
  StoresNothing asking(*this);
  KESTAL_TRY_ASSIGN(auto replies, pipeline({{"CLIENT", "ID"}, run_id_command()}));
  for (const auto& r : replies)
    if (auto refused = check(*r); !refused && refused.error().transient()) return std::unexpected(refused.error());
  if (replies[0]->type == REDIS_REPLY_INTEGER) server_id_.id = replies[0]->integer;
  server_id_.run_id = run_id_of(*replies[1]);
  id_asked_ = true;
  return server_id_;
}

Result<std::unique_ptr<Connection>> Connection::open_another(std::chrono::milliseconds read_timeout) const {
  RedisOptions o = options_;
  o.read_timeout = read_timeout;
  o.connect_timeout = std::min(o.connect_timeout, read_timeout);
  return open(url_, o);
}

bool is_error(const redisReply& r) { return r.type == REDIS_REPLY_ERROR; }
bool is_nil(const redisReply& r) { return r.type == REDIS_REPLY_NIL; }
std::string_view error_text(const redisReply& r) {
  if (r.type != REDIS_REPLY_ERROR) return {};
  // A server always says why; an error without a word (a stream out of step)
  // still says what it was.
  return r.len > 0 ? std::string_view(r.str, r.len) : std::string_view("an error reply without a text");
}

Result<void> check(const redisReply& r) {
  if (r.type != REDIS_REPLY_ERROR) return {};
  const std::string_view text = error_text(r);
  CoreError e = CoreError::redis(std::string(text));
  // A server still loading its data after a restart, or running a script
  // past its time limit, serves the same command later.
  if (text.starts_with("LOADING") || text.starts_with("BUSY")) e.mark_transient();
  return std::unexpected(std::move(e));
}

Command run_id_command() { return {"INFO", "server"}; }

std::optional<std::string> run_id_of(const redisReply& r) {
  if (r.type != REDIS_REPLY_STRING) return std::nullopt;
  static constexpr std::string_view kField = "run_id:";
  const std::string_view info(r.str, r.len);
  for (std::size_t at = 0; at < info.size();) {
    std::size_t end = info.find('\n', at);
    if (end == std::string_view::npos) end = info.size();
    std::string_view line = info.substr(at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(kField) && line.size() > kField.size()) return std::string(line.substr(kField.size()));
    at = end + 1;
  }
  return std::nullopt;
}

namespace {
CoreError unexpected_reply(const redisReply& r, std::string_view wanted) {
  return CoreError::redis(fmt::format("unexpected reply type {} where {} was expected", r.type, wanted));
}
}  // namespace

Result<std::string> text_of(const redisReply& r) {
  KESTAL_TRY(check(r));
  if (r.type != REDIS_REPLY_STRING && r.type != REDIS_REPLY_STATUS)
    return std::unexpected(unexpected_reply(r, "a text"));
  return std::string(r.str, r.len);
}

Result<std::optional<std::string>> optional_text_of(const redisReply& r) {
  if (r.type == REDIS_REPLY_NIL) return std::optional<std::string>{};
  KESTAL_TRY_ASSIGN(auto t, text_of(r));
  return std::optional<std::string>(std::move(t));
}

Result<std::int64_t> integer_of(const redisReply& r) {
  KESTAL_TRY(check(r));
  if (r.type != REDIS_REPLY_INTEGER) return std::unexpected(unexpected_reply(r, "an integer"));
  return static_cast<std::int64_t>(r.integer);
}

Result<std::vector<std::optional<std::string>>> array_of(const redisReply& r) {
  KESTAL_TRY(check(r));
  if (r.type != REDIS_REPLY_ARRAY) return std::unexpected(unexpected_reply(r, "a list"));
  std::vector<std::optional<std::string>> out;
  out.reserve(r.elements);
  for (std::size_t i = 0; i < r.elements; ++i) {
    KESTAL_TRY_ASSIGN(auto t, optional_text_of(*r.element[i]));
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace kestal::storage::redis
