#include "kestal/db/postgres_connection.hpp"

#include <poll.h>

#include <fmt/format.h>
#include <libpq-fe.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "kestal/common/hex.hpp"
#include "kestal/common/url_redaction.hpp"
#include "kestal/db/stop_check.hpp"

namespace kestal::db {

bool postgres_can_hold(std::string_view text) {
  return text.empty() || std::memchr(text.data(), '\0', text.size()) == nullptr;
}

DbError postgres_text_refused(std::string_view what) {
  return DbError{DbErrorKind::Refused, fmt::format("text for PostgreSQL cannot contain a NUL byte ({})", what)};
}

namespace {

// A statement sent after the transaction's COMMIT went out with its last
// statements (try_run_all_then_commit).
DbError after_commit() {
  return DbError{DbErrorKind::Other, "a statement was sent after its transaction was committed"};
}

constexpr std::size_t kCacheLimit = 512;

constexpr Oid kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25, kOid = 26,
              kFloat4 = 700, kFloat8 = 701, kTextArray = 1009, kInt4Array = 1007, kInt8Array = 1016,
              kNumeric = 1700;

Oid oid_of(sql::Type t) {
  switch (t) {
    case sql::Type::Text: return kText;
    case sql::Type::Bytes: return kBytea;
    case sql::Type::Int4: return kInt4;
    case sql::Type::Int8: return kInt8;
    case sql::Type::Bool: return kBool;
    case sql::Type::Float8: return kFloat8;
    case sql::Type::TextArray: return kTextArray;
    case sql::Type::Int4Array: return kInt4Array;
    case sql::Type::Int8Array: return kInt8Array;
  }
  return 0;
}

std::string trim_message(const char* m) {
  std::string s = m ? m : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string float_text(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
  return fmt::format("{}", x);
}

// An element of a text[] literal: always quoted, with '"' and '\' escaped.
void append_array_text(std::string& out, const std::string& s) {
  out += '"';
  for (char ch : s) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  out += '"';
}

template <class T>
std::string int_array_text(const std::vector<T>& v) {
  std::string out = "{";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(v[i]);
  }
  out += '}';
  return out;
}

// The wire form of the parameters: text for everything but bytea, which goes
// in binary so that no escaping is needed. Text and bytea values are sent
// from the binds themselves (which outlive the call), so a large payload is
// not copied; only converted values are kept in `storage`.
struct Encoded {
  std::vector<std::string> storage;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  std::vector<Oid> types;
};

// `parameter` counts from 1 as $n does; `element` is the 1-based element of a
// text[] parameter, 0 for a plain text one.
DbError nul_refused(std::size_t parameter, std::size_t element) {
  return postgres_text_refused(element == 0 ? fmt::format("parameter {}", parameter)
                                            : fmt::format("parameter {}, element {}", parameter, element));
}

// The one place where every parameter of every statement is checked and put
// in its wire form: text with a NUL byte, and a value longer than libpq can
// take (its lengths are int), fail the statement here.
DbResult<Encoded> encode(std::span<const Param> binds) {
  Encoded e;
  e.storage.resize(binds.size());
  e.values.resize(binds.size(), nullptr);
  e.lengths.resize(binds.size(), 0);
  e.formats.resize(binds.size(), 0);
  e.types.resize(binds.size(), 0);
  for (std::size_t i = 0; i < binds.size(); ++i) {
    const Param& p = binds[i];
    e.types[i] = oid_of(p.type);
    if (const auto* text = std::get_if<std::string>(&p.data); text && !postgres_can_hold(*text))
      return std::unexpected(nul_refused(i + 1, 0));
    if (const auto* list = std::get_if<std::vector<std::string>>(&p.data)) {
      for (std::size_t k = 0; k < list->size(); ++k)
        if (!postgres_can_hold((*list)[k])) return std::unexpected(nul_refused(i + 1, k + 1));
    }
    std::string& s = e.storage[i];
    const char* data = nullptr;
    std::size_t size = 0;
    struct V {
      std::string& s;
      const char*& data;
      std::size_t& size;
      int& format;
      void operator()(std::monostate) const {}
      void operator()(std::int32_t x) const { own(std::to_string(x)); }
      void operator()(std::int64_t x) const { own(std::to_string(x)); }
      void operator()(bool x) const { own(x ? "t" : "f"); }
      void operator()(double x) const { own(float_text(x)); }
      void operator()(const std::string& x) const {
        data = x.c_str();
        size = x.size();
      }
      void operator()(const SharedBytes& x) const {
        // A null pointer would send NULL: an empty value points at "".
        data = x.empty() ? "" : reinterpret_cast<const char*>(x.data());
        size = x.size();
        format = 1;
      }
      void operator()(const std::vector<std::int32_t>& x) const { own(int_array_text(x)); }
      void operator()(const std::vector<std::int64_t>& x) const { own(int_array_text(x)); }
      void operator()(const std::vector<std::string>& x) const {
        std::string t = "{";
        for (std::size_t k = 0; k < x.size(); ++k) {
          if (k) t += ',';
          append_array_text(t, x[k]);
        }
        t += '}';
        own(std::move(t));
      }
      void own(std::string t) const {
        s = std::move(t);
        data = s.c_str();
        size = s.size();
      }
    };
    std::visit(V{s, data, size, e.formats[i]}, p.data);
    if (size > static_cast<std::size_t>(std::numeric_limits<int>::max()))
      return std::unexpected(
          DbError{DbErrorKind::Other, fmt::format("bind {}: value of {} bytes is too large", i + 1, size)});
    e.values[i] = data;
    e.lengths[i] = static_cast<int>(size);
  }
  return e;
}

std::optional<std::int64_t> parse_int(std::string_view s) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The bytes of a bytea in the hex output form, or none when `s` is not in it
// (the escape form of an old server setting goes through libpq instead).
std::optional<SharedBytes> decode_hex_bytea(std::string_view s) {
  if (s.size() < 2 || s[0] != '\\' || s[1] != 'x' || s.size() % 2 != 0) return std::nullopt;
  const std::size_t n = (s.size() - 2) / 2;
  if (n == 0) return SharedBytes{};
  SharedBytesBuffer out = allocate_shared_bytes(n);
  for (std::size_t i = 0, j = 2; i < n; ++i, j += 2) {
    const int hi = hex_value(s[j]), lo = hex_value(s[j + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.data[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return std::move(out.bytes);
}

Cell read_cell(PGresult* res, int row, int col) {
  if (PQgetisnull(res, row, col)) return std::monostate{};
  const char* raw = PQgetvalue(res, row, col);
  const std::string_view s(raw, static_cast<std::size_t>(PQgetlength(res, row, col)));
  switch (PQftype(res, col)) {
    case kBool: return std::int64_t{s == "t" ? 1 : 0};
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid:
      if (auto v = parse_int(s)) return *v;
      return std::string(s);
    case kFloat4:
    case kFloat8: return std::strtod(std::string(s).c_str(), nullptr);
    case kNumeric:
      if (auto v = parse_int(s)) return *v;
      return std::strtod(std::string(s).c_str(), nullptr);
    case kBytea: {
      // The hex form (a backslash, "x", then two digits a byte) is decoded straight into
      // the cell's bytes: no intermediate copy of a large payload.
      if (auto out = decode_hex_bytea(s)) return std::move(*out);
      std::size_t n = 0;
      unsigned char* p = PQunescapeBytea(reinterpret_cast<const unsigned char*>(raw), &n);
      if (!p) return std::string(s);
      if (n == 0) {
        PQfreemem(p);
        return SharedBytes();
      }
      // Copied once, straight into the buffer the cell then shares.
      auto owned = std::make_shared<const Bytes>(p, p + n);
      PQfreemem(p);
      const std::span<const std::uint8_t> view(*owned);
      return SharedBytes(std::move(owned), view, nullptr);
    }
    default: return std::string(s);
  }
}

}  // namespace

namespace {

using Clock = std::chrono::steady_clock;

// GaveUp: a stopped call's wait for the end of its cancelled work ran out.
enum class Ready { Yes, TimedOut, Failed, GaveUp };

// Waits until the socket is ready for `events`, or `deadline`.
Ready wait_socket(int fd, short events, Clock::time_point deadline) {
  if (fd < 0) return Ready::Failed;
  for (;;) {
    int ms = -1;
    if (deadline != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return Ready::TimedOut;
      ms = static_cast<int>(std::min<long long>(left, std::numeric_limits<int>::max()));
    }
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, ms);
    if (n > 0) return Ready::Yes;
    if (n == 0) return Ready::TimedOut;
    if (errno != EINTR) return Ready::Failed;
  }
}

Clock::time_point deadline_after(std::chrono::milliseconds bound) {
  return bound.count() > 0 ? Clock::now() + bound : Clock::time_point::max();
}

bool succeeded(const PGresult* r) {
  const auto st = PQresultStatus(r);
  return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY;
}

bool is_sqlstate_char(char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z'); }

// libpq's message in its verbose form ("FATAL:  3D000: database ... does not
// exist", then a LOCATION line) as the default form, and the SQLSTATE it named
// last (empty when the server never answered).
std::pair<std::string, std::string> split_verbose(std::string_view verbose) {
  std::string text, state;
  std::size_t i = 0;
  while (i < verbose.size()) {
    const std::size_t eol = std::min(verbose.find('\n', i), verbose.size());
    std::string_view line = verbose.substr(i, eol - i);
    i = eol + 1;
    if (line.starts_with("LOCATION:  ")) continue;
    // "<severity>:  XXXXX: <message>": the code follows the first double space.
    if (const auto at = line.find(":  "); at != std::string_view::npos && line.size() >= at + 10 &&
                                         line.substr(at + 8, 2) == ": ") {
      const std::string_view code = line.substr(at + 3, 5);
      if (std::all_of(code.begin(), code.end(), is_sqlstate_char)) {
        state = code;
        text.append(line.substr(0, at + 3)).append(line.substr(at + 10)).push_back('\n');
        continue;
      }
    }
    text.append(line).push_back('\n');
  }
  return {trim_message(text.c_str()), state};
}

// The URL's own connect_timeout in ms when it sets one (0 or less: no limit).
std::optional<std::chrono::milliseconds> url_connect_timeout(PGconn* c) {
  std::optional<std::chrono::milliseconds> out;
  PQconninfoOption* opts = PQconninfo(c);
  if (!opts) return out;
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    if (std::string_view(o->keyword) != "connect_timeout" || !o->val || !*o->val) continue;
    if (auto secs = parse_int(o->val)) out = std::chrono::seconds(std::max<std::int64_t>(*secs, 0));
  }
  PQconninfoFree(opts);
  return out;
}

// Whether libpq reads the connection string at all (nothing is connected).
bool readable(const std::string& url) {
  char* why = nullptr;
  PQconninfoOption* opts = PQconninfoParse(url.c_str(), &why);
  if (why) PQfreemem(why);
  if (!opts) return false;
  PQconninfoFree(opts);
  return true;
}

}  // namespace

DbErrorKind classify_connect_failure(std::string_view sqlstate, std::string_view message, bool needs_password) {
  if (!sqlstate.empty()) {
    // Classes a running server answers with while it cannot take the session
    // now: connection exceptions (08), rollbacks (40), insufficient resources
    // such as too many clients (53), operator intervention such as starting
    // up or shutting down (57), system errors (58), and a lock not available.
    static constexpr std::string_view kPassing[] = {"08", "40", "53", "57", "58"};
    const std::string_view cls = sqlstate.substr(0, 2);
    for (auto p : kPassing)
      if (cls == p) return DbErrorKind::Connection;
    if (sqlstate == "55P03") return DbErrorKind::Connection;
    // Anything else is the server's refusal of this session: an unknown
    // database (3D000) or role, bad credentials (28xxx), no permission (42501),
    // a bad startup option.
    return DbErrorKind::Rejected;
  }
  if (needs_password) return DbErrorKind::Rejected;
  const auto has = [&](std::string_view part) { return message.find(part) != std::string_view::npos; };
  if (has("Connection refused") || has("No such file or directory") || has("could not translate host name") ||
      has("Name or service not known") || has("No route to host") || has("Network is unreachable"))
    return DbErrorKind::Unreachable;
  // The URL itself, or TLS settings the server or the client cannot meet.
  if (message.starts_with("invalid ") || has("connection info string") || has("URI") ||
      has("unterminated quoted string") || has("does not support SSL") || has("certificate") ||
      has("sslmode value") || has("no password supplied"))
    return DbErrorKind::Rejected;
  return DbErrorKind::Connection;
}

DbResult<std::unique_ptr<PostgresConnection>> PostgresConnection::connect(const std::string& url,
                                                                          std::chrono::milliseconds timeout,
                                                                          std::chrono::milliseconds command_timeout) {
  // libpq reads a connection string up to its first NUL byte: the rest would
  // be dropped unseen, so that what is left names another server, port or
  // user, or quotes a piece of the password as a port. Nothing of the string
  // is quoted, as it may hold the password anywhere.
  if (!postgres_can_hold(url))
    return std::unexpected(DbError{DbErrorKind::Rejected, postgres_text_refused("connection string").message});
  // Earlier keywords are defaults: the settings inside the URL override them.
  // TCP keepalives bound how long a call waits on a server that vanished
  // without closing the connection (power loss, a dropped route): about a
  // minute instead of the kernel's two hours, after which the read fails and
  // the pool drops the connection.
  const char* keys[] = {"client_encoding", "keepalives", "keepalives_idle", "keepalives_interval",
                        "keepalives_count", "dbname", nullptr};
  const char* vals[] = {"UTF8", "1", "30", "10", "3", url.c_str(), nullptr};
  std::unique_ptr<PGconn, void (*)(PGconn*)> c(PQconnectStartParams(keys, vals, 1), &PQfinish);
  if (!c) return std::unexpected(DbError{DbErrorKind::Connection, "out of memory"});
  // The verbose form carries the SQLSTATE of a refusal, which says whether
  // waiting can help; the message is given back in the usual form.
  PQsetErrorVerbosity(c.get(), PQERRORS_VERBOSE);
  const auto bound = url_connect_timeout(c.get()).value_or(timeout);
  const auto deadline = deadline_after(bound);
  // Polling is driven here rather than by libpq's blocking connect, which
  // would not tell the SQLSTATE of a refusal.
  auto status = PQstatus(c.get()) == CONNECTION_BAD ? PGRES_POLLING_FAILED : PGRES_POLLING_WRITING;
  while (status != PGRES_POLLING_OK && status != PGRES_POLLING_FAILED) {
    const short events = status == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    // Nothing is stored while connecting: a stop of the caller's ends a
    // connection that keeps it waiting.
    Ready ready = Ready::TimedOut;
    for (;;) {
      const auto slice = stop_checked() ? std::min(deadline, Clock::now() + kStopRecheck) : deadline;
      ready = wait_socket(PQsocket(c.get()), events, slice);
      if (ready != Ready::TimedOut || slice == deadline) break;
      if (stop_requested()) return std::unexpected(stopped_error());
    }
    if (ready == Ready::TimedOut) {
      const char* host = PQhost(c.get());
      return std::unexpected(DbError{
          DbErrorKind::Connection,
          scrub_postgres_message(fmt::format("connection to server at \"{}\", port {} failed: timeout expired",
                                             host ? host : "", PQport(c.get()) ? PQport(c.get()) : ""),
                                 url, false)});
    }
    if (ready == Ready::Failed)
      return std::unexpected(DbError{DbErrorKind::Connection, fmt::format("could not wait for the server: {}",
                                                                          std::strerror(errno))});
    status = PQconnectPoll(c.get());
  }
  if (status == PGRES_POLLING_FAILED) {
    auto [text, state] = split_verbose(PQerrorMessage(c.get()));
    const bool unread = !readable(url);
    // A connection string libpq cannot read stays unread however long one
    // waits, whatever libpq's words for why ("forbidden value %00 in
    // percent-encoded value").
    const DbErrorKind kind = unread && postgres_conninfo_form(url) != PostgresConninfo::DatabaseName
                                 ? DbErrorKind::Rejected
                                 : classify_connect_failure(state, text, PQconnectionNeedsPassword(c.get()) == 1);
    // libpq quotes the parts of a connection string it cannot read, the
    // password among them.
    return std::unexpected(DbError{kind, scrub_postgres_message(text, url, unread)});
  }
  PQsetErrorVerbosity(c.get(), PQERRORS_DEFAULT);
  // Commands are sent and awaited with a bound (await_reply), never by a
  // call that blocks on the socket.
  if (PQsetnonblocking(c.get(), 1) != 0)
    return std::unexpected(
        DbError{DbErrorKind::Connection, scrub_postgres_message(trim_message(PQerrorMessage(c.get())), url, false)});
  // Notices ("relation already exists, skipping") would go to stderr.
  PQsetNoticeProcessor(c.get(), [](void*, const char*) {}, nullptr);
  std::unique_ptr<PostgresConnection> conn(new PostgresConnection(c.release()));
  if (command_timeout.count() > 0) KESTAL_TRY(conn->set_command_timeout(command_timeout));
  return conn;
}

DbResult<void> PostgresConnection::set_command_timeout(std::chrono::milliseconds limit) {
  const auto ms = std::max<std::int64_t>(limit.count(), 0);
  // The client's bound follows at once, so that this statement is bounded too.
  command_timeout_ = std::chrono::milliseconds(ms);
  return exec_script(fmt::format("SET statement_timeout = {}", ms));
}

void PostgresConnection::ResultFree::operator()(pg_result* r) const { PQclear(r); }

PostgresConnection::~PostgresConnection() {
  if (conn_) PQfinish(conn_);
}

int PostgresConnection::socket() const { return PQsocket(conn_); }

bool PostgresConnection::connection_lost() const { return PQstatus(conn_) != CONNECTION_OK; }

bool PostgresConnection::in_transaction() const {
  return begin_waiting_ || PQtransactionStatus(conn_) != PQTRANS_IDLE;
}

bool PostgresConnection::stoppable(bool on_its_own) const {
  return on_its_own ? stop_checked_when_sent() : stop_checked();
}

bool PostgresConnection::alive() {
  if (!usable()) return false;
  // No round trip: an idle session is sent nothing unasked (we never LISTEN),
  // so a readable socket means the server ended it (a fatal notice, or the
  // closed socket itself). At worst a healthy connection is reopened.
  pollfd p{PQsocket(conn_), POLLIN, 0};
  const int ready = ::poll(&p, 1, 0);
  return ready == 0;
}

bool PostgresConnection::verify() {
  if (!usable()) return false;
  return exec_script("").has_value() && usable();
}

namespace {

// Whether the server's answer ends the session: an operator or the server
// terminating it (57P01 admin_shutdown, 57P02 crash_shutdown, 57P03
// cannot_connect_now) or a connection exception (class 08). The server closes
// the connection after such an answer, but libpq reports the connection as
// fine until it reads the end of it; and an answer of that kind raised while
// the connection stays open (by a trigger) says as much: nothing more should
// be asked on it.
bool ends_session(std::string_view sqlstate) {
  return sqlstate.starts_with("08") || sqlstate == "57P01" || sqlstate == "57P02" || sqlstate == "57P03";
}

// The SQLSTATE of a failed result; empty without one.
std::string_view sqlstate_of(const PGresult* res) {
  const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  return state ? state : "";
}

// The error of `step` (what was under way: "sending a command", "a
// statement", ...), answered with `res` (none when there was no answer). The
// server's or libpq's words when there are any; otherwise, as when the answer
// is of a kind that is neither rows nor an error (the start of a COPY, say)
// or libpq failed without a word, a text that says which step failed and how.
DbError result_error(PGconn* conn, PGresult* res, std::string_view step) {
  DbError e;
  const std::string_view sqlstate = sqlstate_of(res);
  const char* primary = res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  e.message = trim_message(primary ? primary : (res ? PQresultErrorMessage(res) : PQerrorMessage(conn)));
  if (e.message.empty()) e.message = trim_message(PQerrorMessage(conn));
  if (e.message.empty()) {
    e.message = res ? fmt::format("{} was answered with {}, neither a result nor an error", step,
                                  PQresStatus(PQresultStatus(res)))
                    : fmt::format("{} failed, and libpq gave no reason", step);
    if (PQstatus(conn) != CONNECTION_OK) e.message += " (the connection is lost)";
  }
  if (sqlstate == "23505")
    e.kind = DbErrorKind::UniqueViolation;
  else if (sqlstate == "23503" || sqlstate == "23502" || sqlstate == "23514")
    e.kind = DbErrorKind::Constraint;
  else if (ends_session(sqlstate) || PQstatus(conn) != CONNECTION_OK)
    e.kind = DbErrorKind::Connection;
  return e;
}

}  // namespace

DbError PostgresConnection::failure(PGresult* res, std::string_view step) {
  DbError e = result_error(conn_, res, step);
  // The session is over: the pool drops this connection and looks at its
  // others to the same server before their next use.
  if (e.kind == DbErrorKind::Connection) {
    broken_ = true;
    severed_ = true;
  }
  return e;
}

PostgresConnection::ReplyWait PostgresConnection::reply_wait(bool stoppable, bool on_its_own) const {
  const auto bound = command_timeout_.count() > 0 ? command_timeout_ + kReplyGrace : std::chrono::milliseconds(0);
  ReplyWait w{bound, deadline_after(bound)};
  w.stoppable = stoppable;
  w.on_its_own = on_its_own;
  return w;
}

void PostgresConnection::send_cancel() {
  PGcancel* cancel = PQgetCancel(conn_);
  if (!cancel) return;
  // PQcancel waits, without a bound, for the server to take the request: it
  // runs on a thread of its own, so that a server that does not answer holds
  // only that thread. The wait for the reply gives up in time regardless.
  try {
    std::thread([cancel] {
      char why[256];
      PQcancel(cancel, why, sizeof why);
      PQfreeCancel(cancel);
    }).detach();
  } catch (const std::system_error&) {
    PQfreeCancel(cancel);
  }
}

DbResult<void> PostgresConnection::wait_ready(ReplyWait& w, short events) {
  const int fd = PQsocket(conn_);
  Ready r = Ready::Yes;
  if (!w.stoppable) {
    r = wait_socket(fd, events, w.deadline);
  } else {
    for (;;) {
      const auto now = Clock::now();
      if (!w.stopped && stop_requested()) {
        // A cancel that the server gets between two statements of a pipeline
        // is dropped: it is sent again until the reply comes.
        w.stopped = true;
        w.next_cancel = now;
        w.give_up = now + kStopDrain;
      }
      if (w.stopped) {
        if (now >= w.give_up) {
          r = Ready::GaveUp;
          break;
        }
        if (now >= w.next_cancel) {
          send_cancel();
          w.next_cancel = now + kCancelAgain;
        }
      }
      const auto slice = std::min(w.deadline, w.stopped ? std::min(w.next_cancel, w.give_up) : now + kStopRecheck);
      r = wait_socket(fd, events, slice);
      if (r != Ready::TimedOut || slice == w.deadline) break;
    }
  }
  if (r == Ready::Yes) return {};
  // Whatever the server does with the command, this connection cannot be
  // trusted with another one; the uncommitted work of a stopped call ends
  // with it.
  mark_broken();
  if (r == Ready::GaveUp) return std::unexpected(w.on_its_own ? stopped_unanswered_error() : stopped_error());
  return std::unexpected(DbError{
      DbErrorKind::Connection,
      r == Ready::TimedOut
          ? fmt::format("no reply from the server within {} ms; the connection is dropped", w.bound.count())
          : fmt::format("could not wait for the server: {}", std::strerror(errno))});
}

DbResult<PostgresConnection::Reply> PostgresConnection::stopped_reply(const ReplyWait& w, Reply kept) {
  // What ran in a transaction ends uncommitted with the connection. A
  // statement on its own that the server answered despite the cancel ran to
  // its end: its answer stands. The connection goes all the same: a cancel
  // sent again may still reach its next statement.
  if (!w.on_its_own || !kept || !succeeded(kept.get())) return std::unexpected(end_stopped_work());
  mark_broken();
  return kept;
}

DbError PostgresConnection::end_stopped_work() {
  // Whatever ran stays uncommitted. A cancel sent for it may still reach the
  // server's next statement on this connection: it is not used again, and
  // closing it ends its transaction.
  mark_broken();
  return stopped_error();
}

DbResult<void> PostgresConnection::flush_within(ReplyWait& w) {
  // The command goes out whole first; reading meanwhile keeps a server that
  // answers early from blocking on its own output.
  for (int left = PQflush(conn_); left != 0; left = PQflush(conn_)) {
    if (left < 0) {
      mark_broken();
      return std::unexpected(failure(nullptr, "sending a command"));
    }
    KESTAL_TRY(wait_ready(w, POLLIN | POLLOUT));
    if (!PQconsumeInput(conn_)) {
      mark_broken();
      return std::unexpected(failure(nullptr, "reading an answer while sending a command"));
    }
  }
  return {};
}

DbResult<PostgresConnection::Reply> PostgresConnection::next_result(ReplyWait& w) {
  while (PQisBusy(conn_)) {
    KESTAL_TRY(wait_ready(w, POLLIN));
    if (!PQconsumeInput(conn_)) break;  // the next result reports the lost connection
  }
  return Reply(PQgetResult(conn_));
}

DbResult<PostgresConnection::Reply> PostgresConnection::command_reply(ReplyWait& w) {
  // A command's results end with a null result.
  Reply kept;
  for (;;) {
    KESTAL_TRY_ASSIGN(auto next, next_result(w));
    if (!next) break;
    // The first failure is the answer, else the last result.
    if (!kept || succeeded(kept.get())) kept = std::move(next);
  }
  return kept;
}

DbResult<PostgresConnection::Reply> PostgresConnection::await_reply(int sent, bool stoppable, bool on_its_own) {
  if (!sent) return std::unexpected(failure(nullptr, "sending a command"));
  ReplyWait w = reply_wait(stoppable, on_its_own);
  KESTAL_TRY(flush_within(w));
  KESTAL_TRY_ASSIGN(auto kept, command_reply(w));
  if (w.stopped) return stopped_reply(w, std::move(kept));
  if (!kept) return std::unexpected(failure(nullptr, "waiting for the answer to a command"));
  return kept;
}

DbResult<void> PostgresConnection::exec_script(std::string_view sql) {
  if (committed_ahead_) {
    if (sql == "COMMIT" || sql == "ROLLBACK") {
      committed_ahead_ = false;
      return {};
    }
    return std::unexpected(after_commit());
  }
  if (sql == "BEGIN" && !in_transaction()) {
    begin_waiting_ = true;
    return {};
  }
  if (begin_waiting_) {
    // A transaction that sent nothing has nothing to end.
    if (sql == "COMMIT" || sql == "ROLLBACK") {
      begin_waiting_ = false;
      return {};
    }
    KESTAL_TRY(send_begin());
  }
  const std::string text(sql);
  // A COMMIT whose answer did not come (the connection lost, which libpq
  // reports as a failed result too) may have committed.
  auto answered = await_reply(PQsendQuery(conn_, text.c_str()));
  if (!answered) {
    if (sql == "COMMIT") answered.error().answer_lost = true;
    return std::unexpected(std::move(answered.error()));
  }
  auto res = std::move(*answered);
  if (!succeeded(res.get())) {
    DbError e = failure(res.get(), "a script");
    if (sql == "COMMIT" && (connection_lost() || e.kind == DbErrorKind::Connection)) e.answer_lost = true;
    return std::unexpected(std::move(e));
  }
  // The server answers COMMIT of an aborted transaction with a rollback, not
  // an error: a body that went on after a failed statement lost its writes.
  if (sql == "COMMIT" && std::string_view(PQcmdStatus(res.get())) == "ROLLBACK")
    return std::unexpected(DbError{DbErrorKind::Other, "COMMIT rolled back a transaction aborted by an earlier error"});
  return {};
}

DbResult<void> PostgresConnection::begin(TxMode /*mode*/) { return exec_script("BEGIN"); }

DbResult<void> PostgresConnection::send_begin() {
  begin_waiting_ = false;
  KESTAL_TRY_ASSIGN(auto res, await_reply(PQsendQuery(conn_, "BEGIN")));
  if (!succeeded(res.get())) return std::unexpected(failure(res.get(), "BEGIN"));
  return {};
}

namespace {

// The rows and the changed-row count of one successful result.
Answer answer_of(PGresult* raw) {
  Answer a;
  const char* t = PQcmdTuples(raw);
  a.affected = (t && *t) ? static_cast<std::size_t>(std::strtoull(t, nullptr, 10)) : 0;
  if (PQresultStatus(raw) == PGRES_TUPLES_OK) {
    const int cols = PQnfields(raw), rows = PQntuples(raw);
    a.rows.columns.reserve(static_cast<std::size_t>(cols));
    for (int c = 0; c < cols; ++c) a.rows.columns.emplace_back(PQfname(raw, c));
    a.rows.rows.reserve(static_cast<std::size_t>(rows));
    for (int r = 0; r < rows; ++r) {
      std::vector<Cell> cells;
      cells.reserve(static_cast<std::size_t>(cols));
      for (int c = 0; c < cols; ++c) cells.push_back(read_cell(raw, r, c));
      a.rows.rows.emplace_back(std::move(cells));
    }
  }
  return a;
}

}  // namespace

// A pipeline's pieces: a statement planned for its values on each run goes
// unprepared, as a pipeline cannot tell the server so before it.
std::vector<PostgresConnection::Piece> PostgresConnection::pieces_of(std::span<const sql::Statement> statements) {
  std::vector<Piece> pieces;
  pieces.reserve(statements.size());
  for (const auto& st : statements) pieces.push_back(Piece{st.text, st.binds, st.kept_under_generic_plan()});
  return pieces;
}

DbResult<std::vector<Answer>> PostgresConnection::try_run_all(std::span<const sql::Statement> statements) {
  if (statements.empty()) return std::vector<Answer>{};
  return pipeline(pieces_of(statements));
}

DbResult<std::vector<Answer>> PostgresConnection::try_run_all_then_commit(std::span<const sql::Statement> statements) {
  // Only the outermost transaction ends here; a savepoint's release is its
  // caller's, and without a transaction there is nothing to commit.
  // Nothing to send: the transaction's own COMMIT ends it as usual.
  const bool commit = !statements.empty() && nesting_ == 0 && in_transaction() &&
                      PQtransactionStatus(conn_) != PQTRANS_INERROR;
  if (!commit) return try_run_all(statements);
  return pipeline(pieces_of(statements), true);
}

DbResult<std::vector<Answer>> PostgresConnection::pipeline(std::span<const Piece> statements, bool commit) {
  if (committed_ahead_) return std::unexpected(after_commit());
  const bool on_its_own = !in_transaction();
  const bool may_stop = !commit && stoppable(on_its_own);
  if (may_stop && stop_requested()) return std::unexpected(stopped_error());
  // The statements to prepare first; the cache makes room before the
  // pipeline starts, as one statement at a time does.
  std::vector<std::string> keys(statements.size());
  std::vector<Encoded> encoded;
  encoded.reserve(statements.size());
  std::size_t fresh = 0;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    const auto& st = statements[i];
    // A refused parameter fails the whole group before any of it (or a
    // BEGIN that waits) is sent.
    KESTAL_TRY_ASSIGN(auto one, encode(st.binds));
    encoded.push_back(std::move(one));
    const Encoded& e = encoded.back();
    if (!st.cacheable) continue;
    keys[i] = std::string(st.text);
    keys[i].push_back('\0');
    for (Oid t : e.types) keys[i] += std::to_string(t) + ",";
    if (!cache_.contains(keys[i])) ++fresh;
  }
  if (fresh > 0 && cache_.size() + fresh > kCacheLimit) {
    KESTAL_TRY(exec_script("DEALLOCATE ALL"));
    cache_.clear();
  }
  if (PQenterPipelineMode(conn_) != 1) return std::unexpected(failure(nullptr, "starting a pipeline"));
  // What each command sent is: a BEGIN, a prepare (of statement i), or statement i.
  enum class Kind { Begin, Prepare, Run, Commit };
  struct Sent {
    Kind kind;
    std::size_t index;
    std::string name;
  };
  std::vector<Sent> sent;
  std::unordered_map<std::string, std::string> preparing;
  auto send_failed = [&]() {
    mark_broken();
    return std::unexpected(failure(nullptr, "sending a pipeline"));
  };
  if (begin_waiting_) {
    begin_waiting_ = false;
    if (!PQsendQueryParams(conn_, "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 0)) return send_failed();
    sent.push_back({Kind::Begin, 0, {}});
  }
  for (std::size_t i = 0; i < statements.size(); ++i) {
    const auto& st = statements[i];
    const Encoded& e = encoded[i];
    const int n = static_cast<int>(st.binds.size());
    if (st.cacheable) {
      std::string name;
      if (auto it = cache_.find(keys[i]); it != cache_.end()) {
        name = it->second;
      } else if (auto p = preparing.find(keys[i]); p != preparing.end()) {
        name = p->second;
      } else {
        name = fmt::format("kestal_{}", next_name_++);
        const std::string text(st.text);
        if (!PQsendPrepare(conn_, name.c_str(), text.c_str(), n, e.types.data())) return send_failed();
        sent.push_back({Kind::Prepare, i, name});
        preparing.emplace(keys[i], name);
      }
      if (!PQsendQueryPrepared(conn_, name.c_str(), n, e.values.data(), e.lengths.data(), e.formats.data(), 0))
        return send_failed();
    } else {
      const std::string text(st.text);
      if (!PQsendQueryParams(conn_, text.c_str(), n, e.types.data(), e.values.data(), e.lengths.data(),
                             e.formats.data(), 0))
        return send_failed();
      ++unprepared_sent_;
    }
    sent.push_back({Kind::Run, i, {}});
    ++statements_sent_;
  }
  if (commit) {
    if (!PQsendQueryParams(conn_, "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 0)) return send_failed();
    sent.push_back({Kind::Commit, 0, {}});
  }
  std::optional<DbError> refused;
  // From the moment its COMMIT may have reached the server, a transaction
  // whose answers do not all come may have committed, unless a statement
  // before was refused (which aborts it).
  const auto unheard = [&](DbError e) {
    if (commit && !refused) e.answer_lost = true;
    return std::unexpected(std::move(e));
  };
  if (!PQpipelineSync(conn_)) return unheard(send_failed().error());

  ReplyWait w = reply_wait(may_stop, on_its_own);
  if (auto flushed = flush_within(w); !flushed) return unheard(std::move(flushed.error()));
  std::vector<Answer> answers;
  answers.reserve(statements.size());
  bool committed = false;
  for (const auto& s : sent) {
    auto reply = command_reply(w);
    if (!reply) return unheard(std::move(reply.error()));
    auto kept = std::move(*reply);
    if (!kept) {
      mark_broken();
      return unheard(failure(nullptr, "waiting for the answer to a statement of a pipeline"));
    }
    if (!succeeded(kept.get())) {
      // Commands after a failure come back aborted; the failure is the answer.
      const bool first = !refused && PQresultStatus(kept.get()) != PGRES_PIPELINE_ABORTED;
      if (first) refused = failure(kept.get(), "a statement of a pipeline");
      // The session ended here (the connection lost, or the server ending
      // it): nothing more will come.
      if (connection_lost() || broken_) {
        // An earlier refusal aborted the transaction.
        if (!first && refused) return std::unexpected(std::move(*refused));
        DbError e = first ? std::move(*refused) : failure(kept.get(), "a statement of a pipeline");
        refused.reset();
        // The server's own answer to a statement before the COMMIT: the
        // transaction ended there, uncommitted. Anything else may have come
        // after a COMMIT that landed.
        if (s.kind != Kind::Commit && ends_session(sqlstate_of(kept.get()))) return std::unexpected(std::move(e));
        return unheard(std::move(e));
      }
      continue;
    }
    if (s.kind == Kind::Prepare) {
      cache_.emplace(keys[s.index], s.name);
    } else if (s.kind == Kind::Commit) {
      // The server answers COMMIT of an aborted transaction with a rollback.
      if (std::string_view(PQcmdStatus(kept.get())) == "ROLLBACK" && !refused)
        refused = DbError{DbErrorKind::Other, "COMMIT rolled back a transaction aborted by an earlier error"};
      else if (!refused)
        committed = true;
    } else if (s.kind == Kind::Run) {
      answers.push_back(answer_of(kept.get()));
    }
  }
  // Statements on their own form one implicit transaction up to the sync
  // point: answered whole despite the cancel, they ran, and the sync's
  // answer says whether they were committed.
  if (w.stopped && (!on_its_own || refused || answers.size() != statements.size()))
    return std::unexpected(end_stopped_work());
  // The sync point answers with one result of its own and no null after it.
  auto synced = next_result(w);
  const bool sync_answered = synced && *synced && PQresultStatus(synced->get()) == PGRES_PIPELINE_SYNC;
  if (!sync_answered || PQexitPipelineMode(conn_) != 1) {
    mark_broken();
    if (refused) return std::unexpected(*refused);
    // The COMMIT was answered: the transaction is written, whatever ended
    // the session after it (a terminated backend answers the sync point).
    if (committed && answers.size() == statements.size()) {
      committed_ahead_ = true;
      return answers;
    }
    if (!synced) return unheard(std::move(synced.error()));
    return unheard(failure(synced->get(), "the end of a pipeline"));
  }
  committed_ahead_ = committed;
  if (w.stopped) mark_broken();
  if (refused) return std::unexpected(std::move(*refused));
  if (answers.size() != statements.size()) {
    mark_broken();
    return std::unexpected(DbError{DbErrorKind::Other, "a pipeline answered fewer statements than it sent"});
  }
  return answers;
}

DbResult<Rows> PostgresConnection::run(std::string_view sql, std::span<const Param> binds, bool cacheable,
                                       std::size_t* affected) {
  if (committed_ahead_) return std::unexpected(after_commit());
  if (begin_waiting_) {
    // The transaction's first statement takes its BEGIN along.
    const Piece one{sql, binds, cacheable};
    KESTAL_TRY_ASSIGN(auto answers, pipeline(std::span<const Piece>(&one, 1)));
    if (affected) *affected = answers.front().affected;
    return std::move(answers.front().rows);
  }
  const bool on_its_own = !in_transaction();
  const bool may_stop = stoppable(on_its_own);
  if (may_stop && stop_requested()) return std::unexpected(stopped_error());
  const std::string text(sql);
  KESTAL_TRY_ASSIGN(const Encoded e, encode(binds));
  const int n = static_cast<int>(binds.size());
  int sent = 0;
  if (cacheable) {
    // The parameter types are part of a prepared statement: a text run with
    // other types is another entry.
    std::string key = text;
    key.push_back('\0');
    for (Oid t : e.types) key += std::to_string(t) + ",";
    auto it = cache_.find(key);
    if (it == cache_.end()) {
      if (cache_.size() >= kCacheLimit) {
        KESTAL_TRY(exec_script("DEALLOCATE ALL"));
        cache_.clear();
      }
      std::string name = fmt::format("kestal_{}", next_name_++);
      KESTAL_TRY_ASSIGN(auto prep, await_reply(PQsendPrepare(conn_, name.c_str(), text.c_str(), n, e.types.data()),
                                               may_stop, on_its_own));
      if (PQresultStatus(prep.get()) != PGRES_COMMAND_OK)
        return std::unexpected(failure(prep.get(), "preparing a statement"));
      it = cache_.emplace(std::move(key), std::move(name)).first;
    }
    sent = PQsendQueryPrepared(conn_, it->second.c_str(), n, e.values.data(), e.lengths.data(), e.formats.data(), 0);
  } else {
    sent = PQsendQueryParams(conn_, text.c_str(), n, e.types.data(), e.values.data(), e.lengths.data(),
                             e.formats.data(), 0);
    ++unprepared_sent_;
  }
  ++statements_sent_;
  KESTAL_TRY_ASSIGN(auto res, await_reply(sent, may_stop, on_its_own));
  PGresult* raw = res.get();
  const auto status = PQresultStatus(raw);
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
    if (affected) {
      const char* t = PQcmdTuples(raw);
      *affected = (t && *t) ? static_cast<std::size_t>(std::strtoull(t, nullptr, 10)) : 0;
    }
    Rows out;
    if (status == PGRES_TUPLES_OK) {
      const int cols = PQnfields(raw), rows = PQntuples(raw);
      out.columns.reserve(static_cast<std::size_t>(cols));
      for (int c = 0; c < cols; ++c) out.columns.emplace_back(PQfname(raw, c));
      out.rows.reserve(static_cast<std::size_t>(rows));
      for (int r = 0; r < rows; ++r) {
        std::vector<Cell> cells;
        cells.reserve(static_cast<std::size_t>(cols));
        for (int c = 0; c < cols; ++c) cells.push_back(read_cell(raw, r, c));
        out.rows.emplace_back(std::move(cells));
      }
    }
    return out;
  }
  return std::unexpected(failure(raw, "a statement"));
}

DbResult<Rows> PostgresConnection::try_query_planned_each_run(const sql::Statement& st) {
  if (in_transaction() || committed_ahead_) return run(st.text, st.binds, false, nullptr);
  const Piece pieces[] = {{sql::plan_each_run_for_its_values(), {}, true}, {st.text, st.binds, true}};
  KESTAL_TRY_ASSIGN(auto answers, pipeline(pieces));
  return std::move(answers.back().rows);
}

DbResult<std::size_t> PostgresConnection::try_execute(std::string_view sql, std::span<const Param> binds,
                                                      bool cacheable) {
  std::size_t affected = 0;
  KESTAL_TRY(run(sql, binds, cacheable, &affected));
  return affected;
}

DbResult<Rows> PostgresConnection::try_query(std::string_view sql, std::span<const Param> binds, bool cacheable) {
  return run(sql, binds, cacheable, nullptr);
}

}  // namespace kestal::db
