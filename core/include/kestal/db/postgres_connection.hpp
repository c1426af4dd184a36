// One libpq connection with a cache of prepared statements keyed by their
// text. Parameters are sent with their PostgreSQL types (int4, int8, bool,
// float8, text, bytea and the arrays int4[], int8[], text[], empty ones too);
// rows come back read by position.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kestal/db/error.hpp"
#include "kestal/db/rows.hpp"
#include "kestal/db/statement_calls.hpp"
#include "kestal/db/value.hpp"
#include "kestal/sql/quote.hpp"
#include "kestal/sql/statement.hpp"

struct pg_conn;

namespace kestal::db {

class PostgresConnection : public StatementCalls<PostgresConnection> {
 public:
  using StatementCalls::try_execute;
  using StatementCalls::try_query;

  // Connects to `url` (a URI or a key=value string, passed to libpq unchanged),
  // giving up after `timeout` unless the URL sets its own connect_timeout.
  static DbResult<std::unique_ptr<PostgresConnection>> connect(const std::string& url,
                                                               std::chrono::seconds timeout);
  ~PostgresConnection();
  PostgresConnection(const PostgresConnection&) = delete;
  PostgresConnection& operator=(const PostgresConnection&) = delete;

  // Runs SQL text as a simple query (one or more statements, no binds).
  DbResult<void> exec_script(std::string_view sql);

  // One statement with binds. A cacheable text is prepared once per connection.
  DbResult<std::size_t> try_execute(std::string_view sql, std::span<const Param> binds = {},
                                    bool cacheable = true);
  DbResult<Rows> try_query(std::string_view sql, std::span<const Param> binds = {}, bool cacheable = true);
  // StatementCalls adds both for a built statement, and execute/query, which
  // report failures as CoreError::storage.

  // Inside a transaction block (also an aborted one, or an unknown state).
  bool in_transaction() const;
  bool connection_lost() const;
  void mark_broken() { broken_ = true; }
  bool broken() const { return broken_; }
  bool usable() const { return !broken_ && !connection_lost() && !in_transaction(); }
  // The checkout health check, without a round trip: usable(), and nothing
  // waiting on the socket. A connection the server ended while it sat idle
  // (terminated backend, restart) has a closed socket or a fatal notice there.
  bool alive();

  std::size_t cached_statements() const { return cache_.size(); }
  pg_conn* handle() const { return conn_; }
  int& nesting() { return nesting_; }

 private:
  explicit PostgresConnection(pg_conn* c) : conn_(c) {}
  DbResult<Rows> run(std::string_view sql, std::span<const Param> binds, bool cacheable, std::size_t* affected);

  pg_conn* conn_ = nullptr;
  std::unordered_map<std::string, std::string> cache_;  // text and types -> prepared statement name
  std::size_t next_name_ = 0;
  bool broken_ = false;
  int nesting_ = 0;
};

// An identifier in double quotes, each double quote inside doubled (the one
// identifier quoter of the SQL builder).
using sql::quote_ident;

}  // namespace kestal::db
