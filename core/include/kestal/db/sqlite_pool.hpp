// The SQLite connection pool and the settings every new connection receives.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kestal/db/pool.hpp"
#include "kestal/db/sqlite_connection.hpp"
#include "kestal/db/transaction.hpp"

namespace kestal::db {

using SqlitePool = Pool<SqliteConnection>;
using SqlitePooled = Pooled<SqliteConnection>;

// Run on every new connection, in this order; the first failure ends the hook
// and the connection is not handed out. The busy timeout comes first
// ("PRAGMA busy_timeout = <ms>", 5000 unless the pool's options say
// otherwise): the journal mode reads the database, which waits for the lock of
// a connection that has it (one checkpointing as it closes, say) like any
// statement, rather than failing at once with "database is locked".
inline constexpr std::array<std::string_view, 3> kSqlitePragmas = {
    "PRAGMA journal_mode = WAL",
    "PRAGMA journal_size_limit = 67108864",
    "PRAGMA synchronous = NORMAL",
};

// The new-connection hook (debug name "SqlitePragmaCustomizer").
struct SqlitePragmaCustomizer {
  static constexpr std::string_view kDebugName = "SqlitePragmaCustomizer";
  std::chrono::milliseconds busy_timeout{5'000};
  DbResult<void> operator()(SqliteConnection& c) const;
};

// The pool settings of the SQLite backend for `max_size` connections: all of
// them opened while the pool is built, 30 s to open them and for a checkout,
// idle timeout 600 s, lifetime 1800 s, busy timeout 5 s.
PoolOptions sqlite_pool_options(std::uint32_t max_size);

// Builds the pool over `path`. A path whose connections would not share one
// lasting database (":memory:", "", a file: URI asking for memory) is refused
// before any connection with CoreError::Config (sqlite_path.hpp). Any other
// failure is CoreError::Pool carrying the open or hook error: at once when
// waiting cannot mend it (a directory, a missing folder, not a database
// file); otherwise, after the connection timeout, "timed out waiting for
// connection" followed by ": " and the last error.
Result<std::shared_ptr<SqlitePool>> open_sqlite_pool(const std::string& path, const PoolOptions& options);

// Runs `body` in a transaction of the given mode (a savepoint when nested).
template <class F>
auto transaction(SqliteConnection& c, TxMode mode, F&& body) {
  return detail::run_transaction(c, mode, std::forward<F>(body));
}

}  // namespace kestal::db
