#include "kestal/db/sqlite_connection.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <thread>
#include <utility>

#include "kestal/common/random.hpp"
#include "kestal/db/sqlite_checkpointer.hpp"
#include "kestal/db/stop_check.hpp"
#include "kestal/db/wait_limit.hpp"

namespace kestal::db {

namespace {

// Whether `sql` (a script of statements) names the busy timeout: a PRAGMA
// that reads or sets it.
bool names_busy_timeout(std::string_view sql) {
  static constexpr std::string_view kName = "busy_timeout";
  constexpr std::size_t kUnderscore = 4;  // kName[4] == '_'
  for (auto at = sql.find('_'); at != std::string_view::npos; at = sql.find('_', at + 1)) {
    if (at < kUnderscore || sql.size() - (at - kUnderscore) < kName.size()) continue;
    const auto word = sql.substr(at - kUnderscore, kName.size());
    if (std::equal(word.begin(), word.end(), kName.begin(),
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }))
      return true;
  }
  return false;
}

// The same for the one statement `sql` (a prepared text runs its first
// statement only): only a PRAGMA can name the busy timeout, so the statements
// of the job path are told apart by their first word, not scanned whole.
bool statement_names_busy_timeout(std::string_view sql) {
  constexpr std::string_view kPragma = "pragma";
  const auto start = sql.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos || sql.size() - start < kPragma.size()) return false;
  const auto word = sql.substr(start, kPragma.size());
  const bool pragma = std::equal(word.begin(), word.end(), kPragma.begin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
  return pragma && names_busy_timeout(sql);
}

// Whether `sql` ends a transaction or a savepoint: COMMIT, END, ROLLBACK or
// RELEASE.
bool ends_transaction(std::string_view sql) {
  const auto start = sql.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return false;
  const auto word = sql.substr(start, sql.find_first_of(" \t\r\n;", start) - start);
  for (std::string_view end : {"commit", "end", "rollback", "release"})
    if (std::equal(word.begin(), word.end(), end.begin(), end.end(),
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }))
      return true;
  return false;
}

// How often a wait at the writer gate looks at its stop check and its limit.
constexpr std::chrono::milliseconds kGateRecheck{20};

std::atomic<std::uint64_t> g_lock_pauses{0};

int read_busy_timeout(sqlite3* db) {
  int ms = 0;
  sqlite3_exec(
      db, "PRAGMA busy_timeout",
      [](void* out, int columns, char** values, char**) {
        if (columns > 0 && values[0]) *static_cast<int*>(out) = std::atoi(values[0]);
        return 0;
      },
      &ms, nullptr);
  return ms;
}

// The pause before the next try for a lock that a caller has waited for
// `waited`, and that no write has let go of for `since_progress`. While
// writers take turns, a caller that has just begun to wait tries again after
// pauses that grow from 1 ms to 8 ms, as SQLite's own handler's first ones do, so that
// a writer that is about to write again (a program sending calls one after
// another) mostly keeps the lock and its warm cache; past 20 ms the pauses
// shrink again, to 0.25 ms, so that the callers that have waited longest are
// the ones that find the lock free (SQLite's own handler pauses longer the
// longer it has waited, up to 100 ms, and so loses the lock to newer callers
// again and again). While one connection holds the lock, the pauses grow
// with its hold, up to 20 ms. Each is drawn from the upper half of its span,
// so that callers that began together do not try in step.
std::chrono::microseconds lock_pause(std::chrono::steady_clock::duration waited,
                                     std::chrono::steady_clock::duration since_progress) {
  using std::chrono::microseconds;
  constexpr microseconds kEager{20'000}, kLongest{20'000};
  const auto w = std::chrono::duration_cast<microseconds>(waited);
  const microseconds turn = w < kEager ? std::clamp(w / 2, microseconds(1000), microseconds(8000))
                                       : std::clamp(microseconds(40'000'000 / std::max<std::int64_t>(w.count(), 1)),
                                                    microseconds(250), microseconds(2000));
  const auto span = std::clamp(std::chrono::duration_cast<microseconds>(since_progress / 8), turn, kLongest);
  const auto half = span.count() / 2;
  return microseconds(half + static_cast<std::int64_t>(random_u64() % static_cast<std::uint64_t>(half + 1)));
}

// Prepared statements kept per connection. Cacheable texts are a fixed set in
// practice; the bound only guards against a caller that marks run-time texts
// cacheable.
constexpr std::size_t kCacheLimit = 512;

DbErrorKind kind_of(int extended_code) {
  switch (extended_code) {
    case SQLITE_CONSTRAINT_UNIQUE:
    case SQLITE_CONSTRAINT_PRIMARYKEY: return DbErrorKind::UniqueViolation;
    case SQLITE_CONSTRAINT_FOREIGNKEY:
    case SQLITE_CONSTRAINT_NOTNULL:
    case SQLITE_CONSTRAINT_CHECK: return DbErrorKind::Constraint;
    default: break;
  }
  switch (extended_code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return DbErrorKind::Busy;
    // A file that cannot serve as a database now will not later either.
    case SQLITE_CANTOPEN:
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_READONLY: return DbErrorKind::Rejected;
    default: return DbErrorKind::Other;
  }
}

DbResult<void> bind_one(sqlite3_stmt* st, int pos, const Param& v) {
  int rc = SQLITE_OK;
  struct V {
    sqlite3_stmt* st;
    int pos;
    int operator()(std::monostate) const { return sqlite3_bind_null(st, pos); }
    int operator()(std::int32_t x) const { return sqlite3_bind_int(st, pos, x); }
    int operator()(std::int64_t x) const { return sqlite3_bind_int64(st, pos, x); }
    int operator()(bool x) const { return sqlite3_bind_int(st, pos, x ? 1 : 0); }
    int operator()(double x) const { return sqlite3_bind_double(st, pos, x); }
    int operator()(const std::string& x) const {
      return sqlite3_bind_text64(st, pos, x.data(), x.size(), SQLITE_STATIC, SQLITE_UTF8);
    }
    int operator()(const SharedBytes& x) const {
      // A null pointer would bind NULL: an empty blob needs its own call.
      // The bytes are bound in place (the bind outlives the statement's run).
      if (x.empty()) return sqlite3_bind_zeroblob(st, pos, 0);
      return sqlite3_bind_blob64(st, pos, x.data(), x.size(), SQLITE_STATIC);
    }
    int operator()(const std::vector<std::int32_t>&) const { return -1; }
    int operator()(const std::vector<std::int64_t>&) const { return -1; }
    int operator()(const std::vector<std::string>&) const { return -1; }
  };
  rc = std::visit(V{st, pos}, v.data);
  if (rc == -1)
    return std::unexpected(DbError{DbErrorKind::Other,
                                   fmt::format("bind {}: SQLite takes no array values", pos)});
  if (rc != SQLITE_OK)
    return std::unexpected(DbError{kind_of(rc), fmt::format("bind {}: {}", pos, sqlite3_errstr(rc))});
  return {};
}

Cell read_cell(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER: return std::int64_t{sqlite3_column_int64(st, i)};
    case SQLITE_FLOAT: return sqlite3_column_double(st, i);
    case SQLITE_TEXT: {
      auto p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
    }
    case SQLITE_BLOB: {
      auto p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, i));
      auto n = static_cast<std::size_t>(sqlite3_column_bytes(st, i));
      if (!p || n == 0) return SharedBytes{};
      SharedBytesBuffer b = allocate_shared_bytes(n);
      std::memcpy(b.data, p, n);
      return std::move(b.bytes);
    }
    default: return std::monostate{};
  }
}

// Leaves a cached statement ready for its next run, or frees a one-off one.
struct StmtGuard {
  sqlite3_stmt* st;
  bool owned;
  ~StmtGuard() {
    if (owned) {
      sqlite3_finalize(st);
    } else {
      sqlite3_reset(st);
      sqlite3_clear_bindings(st);
    }
  }
};

}  // namespace

DbResult<std::unique_ptr<SqliteConnection>> SqliteConnection::open(const std::string& path) {
  sqlite3* db = nullptr;
  // URIs on whatever the library's build says, so that "file:" paths read the
  // same everywhere (sqlite_path.hpp judges them by SQLite's URI rules).
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite says only "unable to open database file": name the file and the
    // system's reason (a directory, a missing folder, no permission).
    std::string message = fmt::format("{} \"{}\"", db ? sqlite3_errmsg(db) : sqlite3_errstr(rc), path);
    if (const int sys = db ? sqlite3_system_errno(db) : 0; sys != 0) message += fmt::format(": {}", std::strerror(sys));
    const int code = db ? sqlite3_extended_errcode(db) : rc;
    // At open, a plain SQLITE_ERROR is SQLite refusing the URI itself (an
    // access or cache mode it does not know, no such VFS, an authority other
    // than localhost): the same text every time.
    DbError e{code == SQLITE_ERROR ? DbErrorKind::Rejected : kind_of(code), std::move(message)};
    sqlite3_close_v2(db);
    return std::unexpected(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  std::unique_ptr<SqliteConnection> c(new SqliteConnection(db));
  sqlite3_busy_handler(db, &SqliteConnection::on_busy, c.get());
  return c;
}

SqliteConnection::~SqliteConnection() {
  if (!db_) return;
  for (auto& [_, st] : cache_) sqlite3_finalize(st);
  sqlite3_close_v2(db_);
  // Closing ended the transaction the turn was taken for.
  if (in_gate_) gate_->leave();
}

void SqliteConnection::forsake() {
  // A turn taken in the process this one was forked from is that process's.
  in_gate_ = false;
  committing_ = false;
  cache_.clear();
  db_ = nullptr;
}

void SqliteConnection::skip_checkpoint_on_close() {
  sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

DbError SqliteConnection::last_error() const {
  return DbError{kind_of(sqlite3_extended_errcode(db_)), sqlite3_errmsg(db_)};
}

bool SqliteConnection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

DbResult<void> SqliteConnection::exec_script(std::string_view sql) { return run_script(sql, false); }

DbResult<void> SqliteConnection::begin(TxMode mode) {
  return run_script(begin_text(mode), mode != TxMode::Deferred);
}

DbResult<void> SqliteConnection::run_script(std::string_view sql, bool takes_turn) {
  std::string text(sql);
  char* msg = nullptr;
  SettingsUnderSqlite own{*this, names_busy_timeout(sql)};
  // What waits to end a transaction (told to commit, or to roll back) is not
  // stopped: stopping it would leave the transaction open.
  begin_statement(stop_checked() && !ends_transaction(sql));
  if (takes_turn && gate_ && !in_gate_ && !in_transaction()) KESTAL_TRY(enter_gate());
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  leave_gate_when_done();
  if (rc != SQLITE_OK) {
    DbError e{kind_of(sqlite3_extended_errcode(db_)), msg ? msg : sqlite3_errstr(rc)};
    sqlite3_free(msg);
    return std::unexpected(failure(std::move(e)));
  }
  return {};
}

void SqliteConnection::share_writer_gate(std::shared_ptr<SqliteWriterGate> gate) {
  gate_ = std::move(gate);
  // Each commit is progress for the writers waiting at the gate, also one
  // that a script makes without giving its turn back (COMMIT; BEGIN IMMEDIATE).
  sqlite3_commit_hook(
      db_,
      [](void* self) {
        static_cast<SqliteConnection*>(self)->on_commit();
        return 0;
      },
      this);
}

void SqliteConnection::hand_checkpoints_to(std::shared_ptr<SqliteCheckpointer> checkpointer) {
  checkpointer_ = std::move(checkpointer);
  checkpointer_->watch(db_);
}

void SqliteConnection::on_commit() {
  if (!in_gate_) {
    gate_->progressed();
    return;
  }
  // The rest of the statement (writing the commit, and the checkpoint SQLite
  // may run after it) is the commit's.
  committing_ = true;
  gate_->committing();
}

std::uint64_t SqliteConnection::lock_pauses() { return g_lock_pauses.load(std::memory_order_relaxed); }

bool SqliteConnection::wait_ends(Clock::time_point now, Clock::time_point& end) {
  LockWait& w = wait_;
  const auto own_end = w.progress + std::chrono::milliseconds(std::max(busy_timeout_ms_, 0));
  end = limited(own_end);
  if (now >= end) {
    w.gave_up = true;
    w.at_limit = end < own_end;
    w.ended = now;
    return true;
  }
  if (w.stoppable && stop_requested()) {
    w.stopped = true;
    return true;
  }
  return false;
}

DbResult<void> SqliteConnection::enter_gate() {
  if (gate_->try_enter()) {
    in_gate_ = true;
    return {};
  }
  // The same wait as for SQLite's lock (keep_waiting): on as long as writers
  // ahead keep finishing, over at the busy timeout with none finishing, at
  // the thread's wait limit, or at a stop.
  LockWait& w = wait_;
  w.began = w.progress = Clock::now();
  SqliteWriterGate::Seen last = gate_->seen();
  for (;;) {
    const auto now = Clock::now();
    Clock::time_point end;
    if (wait_ends(now, end)) return std::unexpected(failure(DbError{DbErrorKind::Busy, sqlite3_errstr(SQLITE_BUSY)}));
    SqliteWriterGate::Seen seen;
    if (gate_->enter_until(std::min<Clock::time_point>(end, now + kGateRecheck), seen)) {
      in_gate_ = true;
      return {};
    }
    if (seen.moves != last.moves || seen.committing) w.progress = Clock::now();
    last = seen;
  }
}

void SqliteConnection::leave_gate_when_done() {
  if (!in_gate_) return;
  const bool committed = std::exchange(committing_, false);
  if (in_transaction()) {
    if (committed) gate_->settled();
    return;
  }
  in_gate_ = false;
  gate_->leave();
}

void SqliteConnection::begin_statement(bool stoppable) {
  wait_ = LockWait{};
  wait_.stoppable = stoppable;
}

SqliteConnection::SettingsUnderSqlite::SettingsUnderSqlite(SqliteConnection& c, bool names_busy_timeout)
    : c_(names_busy_timeout ? &c : nullptr) {
  if (c_) sqlite3_busy_timeout(c_->db_, c_->busy_timeout_ms_);
}

SqliteConnection::SettingsUnderSqlite::~SettingsUnderSqlite() {
  if (!c_) return;
  c_->busy_timeout_ms_ = read_busy_timeout(c_->db_);
  sqlite3_busy_handler(c_->db_, &SqliteConnection::on_busy, c_);
}

DbError SqliteConnection::failure(DbError e) const {
  if (wait_.stopped) return stopped_error();
  if (!wait_.gave_up || e.kind != DbErrorKind::Busy) return e;
  const double waited = std::chrono::duration<double>(wait_.ended - wait_.began).count();
  if (wait_.at_limit)
    e.message = fmt::format("{}: waited {:.1f} s for another connection's lock, until the end set for this "
                            "thread's waits (a stopping worker's); nothing of it was stored",
                            e.message, waited);
  else
    e.message = fmt::format("{}: waited {:.1f} s for another connection's lock, {:.1f} s of it with no write "
                            "finishing (the busy timeout is {:g} s); nothing of it was stored",
                            e.message, waited, std::chrono::duration<double>(wait_.ended - wait_.progress).count(),
                            busy_timeout_ms_ / 1000.0);
  return e;
}

int SqliteConnection::on_busy(void* self, int count) {
  return static_cast<SqliteConnection*>(self)->keep_waiting(count) ? 1 : 0;
}

bool SqliteConnection::keep_waiting(int count) {
  LockWait& w = wait_;
  const auto now = Clock::now();
  if (busy_timeout_ms_ <= 0) {
    // No wait at all; the error still says so, in the words of any other.
    w.began = w.progress = w.ended = now;
    w.gave_up = true;
    return false;
  }
  // Each try reads the database afresh: the version moves on when a write
  // finished since the last one.
  unsigned version = 0;
  sqlite3_file_control(db_, "main", SQLITE_FCNTL_DATA_VERSION, &version);
  if (count == 0) {
    w.began = w.progress = now;
    w.version = version;
  } else if (version != w.version) {
    w.version = version;
    w.progress = now;
    // The writers of this process waiting behind this one wait as long.
    if (in_gate_) gate_->progressed();
  }
  Clock::time_point end;
  if (wait_ends(now, end)) return false;
  g_lock_pauses.fetch_add(1, std::memory_order_relaxed);
  std::this_thread::sleep_for(std::min<Clock::duration>(lock_pause(now - w.began, now - w.progress), end - now));
  return true;
}

DbResult<sqlite3_stmt*> SqliteConnection::prepare(std::string_view sql, bool cacheable, bool& owned) {
  owned = !cacheable;
  if (cacheable) {
    if (auto it = cache_.find(std::string(sql)); it != cache_.end()) return it->second;
  }
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                    cacheable ? SQLITE_PREPARE_PERSISTENT : 0, &st, &tail);
  if (rc != SQLITE_OK) return std::unexpected(last_error());
  if (st == nullptr) return std::unexpected(DbError{DbErrorKind::Other, "empty statement text"});
  for (const char* p = tail; p && p < sql.data() + sql.size(); ++p) {
    if (*p != ' ' && *p != '\n' && *p != '\t' && *p != '\r' && *p != ';') {
      sqlite3_finalize(st);
      return std::unexpected(DbError{DbErrorKind::Other, "statement text holds more than one statement"});
    }
  }
  if (cacheable) {
    if (cache_.size() >= kCacheLimit) {
      for (auto& [_, old] : cache_) sqlite3_finalize(old);
      cache_.clear();
    }
    cache_.emplace(std::string(sql), st);
  }
  return st;
}

template <class Fn>
auto SqliteConnection::run(std::string_view sql, std::span<const Param> binds, bool cacheable, Fn&& on_stmt)
    -> DbResult<std::invoke_result_t<Fn, sqlite3_stmt*>> {
  // Inside a transaction, which its caller ends with COMMIT or ROLLBACK (never
  // through here), a stop of the caller's ends the work before each statement;
  // the transaction is then rolled back.
  if (stop_checked() && in_transaction() && stop_requested()) return std::unexpected(stopped_error());
  // SQLite reads the busy timeout as it prepares a statement that names it.
  const bool sets = statement_names_busy_timeout(sql);
  SettingsUnderSqlite own{*this, sets};
  bool owned = false;
  KESTAL_TRY_ASSIGN(auto st, prepare(sql, cacheable && !sets, owned));
  StmtGuard guard{st, owned};
  const int expected = sqlite3_bind_parameter_count(st);
  if (expected != static_cast<int>(binds.size()))
    return std::unexpected(DbError{DbErrorKind::Other, fmt::format("statement takes {} binds, {} given",
                                                                   expected, binds.size())});
  for (std::size_t i = 0; i < binds.size(); ++i) {
    KESTAL_TRY(bind_one(st, static_cast<int>(i + 1), binds[i]));
  }
  begin_statement(stop_checked());
  auto r = on_stmt(st);
  // A statement may end the transaction (COMMIT run as one, or SQLite's own
  // rollback on some errors).
  leave_gate_when_done();
  if (!r) return std::unexpected(failure(std::move(r.error())));
  return r;
}

DbResult<std::size_t> SqliteConnection::try_execute(std::string_view sql, std::span<const Param> binds,
                                                    bool cacheable) {
  auto r = run(sql, binds, cacheable, [this](sqlite3_stmt* st) -> DbResult<std::size_t> {
    // sqlite3_changes64 keeps the count of the last INSERT, UPDATE or DELETE:
    // a statement that changed nothing (DDL, a SELECT) must not report it.
    const auto before = sqlite3_total_changes64(db_);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return std::unexpected(last_error());
    if (sqlite3_total_changes64(db_) == before) return std::size_t{0};
    return static_cast<std::size_t>(sqlite3_changes64(db_));
  });
  KESTAL_TRY(r);
  return std::move(*r);
}

DbResult<std::vector<Answer>> SqliteConnection::try_run_all(std::span<const sql::Statement> statements) {
  std::vector<Answer> out;
  out.reserve(statements.size());
  for (const auto& stmt : statements) {
    auto r = run(stmt.text, stmt.binds, stmt.cacheable, [this](sqlite3_stmt* st) -> DbResult<Answer> {
      Answer a;
      const int n = sqlite3_column_count(st);
      a.rows.columns.reserve(static_cast<std::size_t>(n));
      for (int i = 0; i < n; ++i) {
        const char* name = sqlite3_column_name(st, i);
        a.rows.columns.emplace_back(name ? name : "");
      }
      const auto before = sqlite3_total_changes64(db_);
      int rc;
      while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        std::vector<Cell> cells;
        cells.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) cells.push_back(read_cell(st, i));
        a.rows.rows.emplace_back(std::move(cells));
      }
      if (rc != SQLITE_DONE) return std::unexpected(last_error());
      if (sqlite3_total_changes64(db_) != before) a.affected = static_cast<std::size_t>(sqlite3_changes64(db_));
      return a;
    });
    KESTAL_TRY(r);
    KESTAL_TRY(*r);
    out.push_back(std::move(**r));
  }
  return out;
}

DbResult<Rows> SqliteConnection::try_query(std::string_view sql, std::span<const Param> binds, bool cacheable) {
  auto r = run(sql, binds, cacheable, [this](sqlite3_stmt* st) -> DbResult<Rows> {
    Rows out;
    const int n = sqlite3_column_count(st);
    out.columns.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(st, i);
      out.columns.emplace_back(name ? name : "");
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::vector<Cell> cells;
      cells.reserve(static_cast<std::size_t>(n));
      for (int i = 0; i < n; ++i) cells.push_back(read_cell(st, i));
      out.rows.emplace_back(std::move(cells));
    }
    if (rc != SQLITE_DONE) return std::unexpected(last_error());
    return out;
  });
  KESTAL_TRY(r);
  return std::move(*r);
}

}  // namespace kestal::db
