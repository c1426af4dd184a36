#include "kestal/db/postgres_connection.hpp"

#include <poll.h>

#include <fmt/format.h>
#include <libpq-fe.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace kestal::db {

namespace {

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
// in binary so that no escaping is needed.
struct Encoded {
  std::vector<std::string> storage;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  std::vector<Oid> types;
};

Encoded encode(std::span<const Param> binds) {
  Encoded e;
  e.storage.resize(binds.size());
  e.values.resize(binds.size(), nullptr);
  e.lengths.resize(binds.size(), 0);
  e.formats.resize(binds.size(), 0);
  e.types.resize(binds.size(), 0);
  for (std::size_t i = 0; i < binds.size(); ++i) {
    const Param& p = binds[i];
    e.types[i] = oid_of(p.type);
    std::string& s = e.storage[i];
    bool null = false;
    struct V {
      std::string& s;
      bool& null;
      int& format;
      void operator()(std::monostate) const { null = true; }
      void operator()(std::int32_t x) const { s = std::to_string(x); }
      void operator()(std::int64_t x) const { s = std::to_string(x); }
      void operator()(bool x) const { s = x ? "t" : "f"; }
      void operator()(double x) const { s = float_text(x); }
      void operator()(const std::string& x) const { s = x; }
      void operator()(const Bytes& x) const {
        s.assign(reinterpret_cast<const char*>(x.data()), x.size());
        format = 1;
      }
      void operator()(const std::vector<std::int32_t>& x) const { s = int_array_text(x); }
      void operator()(const std::vector<std::int64_t>& x) const { s = int_array_text(x); }
      void operator()(const std::vector<std::string>& x) const {
        s = "{";
        for (std::size_t k = 0; k < x.size(); ++k) {
          if (k) s += ',';
          append_array_text(s, x[k]);
        }
        s += '}';
      }
    };
    std::visit(V{s, null, e.formats[i]}, p.data);
    if (!null) {
      e.values[i] = s.data();
      e.lengths[i] = static_cast<int>(s.size());
    }
  }
  return e;
}

std::optional<std::int64_t> parse_int(std::string_view s) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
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
      std::size_t n = 0;
      unsigned char* p = PQunescapeBytea(reinterpret_cast<const unsigned char*>(raw), &n);
      if (!p) return std::string(s);
      Bytes out(p, p + n);
      PQfreemem(p);
      return out;
    }
    default: return std::string(s);
  }
}

}  // namespace

DbResult<std::unique_ptr<PostgresConnection>> PostgresConnection::connect(const std::string& url,
                                                                          std::chrono::seconds timeout) {
  const std::string secs = std::to_string(std::max<long long>(1, timeout.count()));
  // Earlier keywords are defaults: the settings inside the URL override them.
  // TCP keepalives bound how long a call waits on a server that vanished
  // without closing the connection (power loss, a dropped route): about a
  // minute instead of the kernel's two hours, after which the read fails and
  // the pool drops the connection.
  const char* keys[] = {"connect_timeout", "client_encoding", "keepalives", "keepalives_idle", "keepalives_interval",
                        "keepalives_count", "dbname", nullptr};
  const char* vals[] = {secs.c_str(), "UTF8", "1", "30", "10", "3", url.c_str(), nullptr};
  PGconn* c = PQconnectdbParams(keys, vals, 1);
  if (c == nullptr) return std::unexpected(DbError{DbErrorKind::Connection, "out of memory"});
  if (PQstatus(c) != CONNECTION_OK) {
    DbError e{DbErrorKind::Connection, trim_message(PQerrorMessage(c))};
    PQfinish(c);
    return std::unexpected(std::move(e));
  }
  // Notices ("relation already exists, skipping") would go to stderr.
  PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
  return std::unique_ptr<PostgresConnection>(new PostgresConnection(c));
}

PostgresConnection::~PostgresConnection() { PQfinish(conn_); }

bool PostgresConnection::connection_lost() const { return PQstatus(conn_) != CONNECTION_OK; }

bool PostgresConnection::in_transaction() const { return PQtransactionStatus(conn_) != PQTRANS_IDLE; }

bool PostgresConnection::alive() {
  if (!usable()) return false;
  // No round trip: an idle session is sent nothing unasked (we never LISTEN),
  // so a readable socket means the server ended it (a fatal notice, or the
  // closed socket itself). At worst a healthy connection is reopened.
  pollfd p{PQsocket(conn_), POLLIN, 0};
  const int ready = ::poll(&p, 1, 0);
  return ready == 0;
}

namespace {

DbError result_error(PGconn* conn, PGresult* res) {
  DbError e;
  const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  const char* primary = res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  e.message = trim_message(primary ? primary : (res ? PQresultErrorMessage(res) : PQerrorMessage(conn)));
  if (e.message.empty()) e.message = trim_message(PQerrorMessage(conn));
  if (state && std::string_view(state) == "23505")
    e.kind = DbErrorKind::UniqueViolation;
  else if (PQstatus(conn) != CONNECTION_OK)
    e.kind = DbErrorKind::Connection;
  return e;
}

struct ResultGuard {
  PGresult* r;
  ~ResultGuard() { PQclear(r); }
};

}  // namespace

DbResult<void> PostgresConnection::exec_script(std::string_view sql) {
  const std::string text(sql);
  ResultGuard res{PQexec(conn_, text.c_str())};
  const auto status = res.r ? PQresultStatus(res.r) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_EMPTY_QUERY)
    return std::unexpected(result_error(conn_, res.r));
  // The server answers COMMIT of an aborted transaction with a rollback, not
  // an error: a body that went on after a failed statement lost its writes.
  if (sql == "COMMIT" && std::string_view(PQcmdStatus(res.r)) == "ROLLBACK")
    return std::unexpected(DbError{DbErrorKind::Other, "COMMIT rolled back a transaction aborted by an earlier error"});
  return {};
}

DbResult<Rows> PostgresConnection::run(std::string_view sql, std::span<const Param> binds, bool cacheable,
                                       std::size_t* affected) {
  const std::string text(sql);
  // libpq takes parameter lengths as int: refuse what would be truncated.
  Encoded e = encode(binds);
  for (std::size_t i = 0; i < e.storage.size(); ++i) {
    if (e.storage[i].size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
      return std::unexpected(
          DbError{DbErrorKind::Other, fmt::format("bind {}: value of {} bytes is too large", i + 1, e.storage[i].size())});
  }
  const int n = static_cast<int>(binds.size());
  PGresult* raw = nullptr;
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
      ResultGuard prep{PQprepare(conn_, name.c_str(), text.c_str(), n, e.types.data())};
      if (!prep.r || PQresultStatus(prep.r) != PGRES_COMMAND_OK) return std::unexpected(result_error(conn_, prep.r));
      it = cache_.emplace(std::move(key), std::move(name)).first;
    }
    raw = PQexecPrepared(conn_, it->second.c_str(), n, e.values.data(), e.lengths.data(), e.formats.data(), 0);
  } else {
    raw = PQexecParams(conn_, text.c_str(), n, e.types.data(), e.values.data(), e.lengths.data(),
                       e.formats.data(), 0);
  }
  ResultGuard res{raw};
  const auto status = raw ? PQresultStatus(raw) : PGRES_FATAL_ERROR;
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
  return std::unexpected(result_error(conn_, raw));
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
