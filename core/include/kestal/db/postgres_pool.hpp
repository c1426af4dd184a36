// The PostgreSQL connection pool: schema-name checks, the once-only TLS
// set-up, and the search path given to every new connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kestal/db/pool.hpp"
#include "kestal/db/postgres_connection.hpp"
#include "kestal/db/transaction.hpp"

namespace kestal::db {

using PostgresPool = Pool<PostgresConnection>;
using PostgresPooled = Pooled<PostgresConnection>;

// The longest identifier PostgreSQL keeps whole (NAMEDATALEN - 1).
inline constexpr std::size_t kMaxSchemaNameBytes = 63;

// CoreError::Config "Schema name cannot be empty", or "Invalid schema name '{}':
// only alphanumeric characters and underscores are allowed" for anything but
// ASCII letters, digits and underscores, or, for a name longer than
// kMaxSchemaNameBytes, a text that names the limit.
Result<void> validate_schema_name(std::string_view schema);

// "SET search_path TO " and the schema as a quoted identifier.
std::string search_path_statement(std::string_view schema);

// Initialises OpenSSL (SSL error strings, no exit handler); the calls after
// the first that ended do nothing, and concurrent first calls are safe.
void init_tls_once();

// Pool settings for `pool_size` connections: one opened while building, 10 s
// for the first connection and for a checkout (and at most that for one
// connect), idle 300 s, lifetime 1800 s, and the default command time-out.
PoolOptions postgres_pool_options(std::uint32_t pool_size);

// Builds the pool. Every new connection runs the search-path statement once,
// before it is first handed out; a connection is never handed out without it.
// A refusal that waiting cannot mend (an unknown database or role, a bad
// password, nothing listening at the address while building) fails at once
// with the server's or libpq's message.
Result<std::shared_ptr<PostgresPool>> open_postgres_pool(const std::string& url, const std::string& schema,
                                                         const PoolOptions& options);

// Runs `body` inside BEGIN ... COMMIT (a savepoint when nested); no isolation
// level is named, so the server's default applies.
template <class F>
auto transaction(PostgresConnection& c, F&& body) {
  return detail::run_transaction(c, TxMode::Deferred, std::forward<F>(body));
}

}  // namespace kestal::db
