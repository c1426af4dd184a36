// One checked-out connection of either dialect for one workflow operation.
// Statements are written once with "?" placeholders; on PostgreSQL they are
// numbered "$n" before they are sent.
#pragma once

#include <cstddef>
#include <string_view>
#include <variant>
#include <vector>

#include "kestal/db/postgres_pool.hpp"
#include "kestal/db/sqlite_pool.hpp"
#include "kestal/workflow/sql_store.hpp"

namespace kestal::workflow::detail {

class SqlSession {
 public:
  // CoreError::Pool when no connection is free within the pool's timeout.
  static Result<SqlSession> checkout(const SqlWorkflowStore::Pool& pool);

  bool postgres() const { return std::holds_alternative<db::PostgresPooled>(c_); }
  Result<db::Rows> query(std::string_view sql, const std::vector<db::Param>& values);
  // The number of rows the statement changed.
  Result<std::size_t> execute(std::string_view sql, const std::vector<db::Param>& values);
  // Transaction control and other texts without values.
  db::DbResult<void> script(std::string_view sql);
  bool in_transaction() const;
  void mark_broken();

 private:
  template <class P>
  explicit SqlSession(P c) : c_(std::move(c)) {}
  std::variant<db::SqlitePooled, db::PostgresPooled> c_;
};

// The value of an optional text: text or a NULL of type text.
db::Param opt_text(std::optional<std::string_view> v);
db::Param opt_text(const std::optional<std::string>& v);
db::Param opt_int8(std::optional<std::int64_t> v);
db::Param opt_int4(std::optional<std::int32_t> v);

}  // namespace kestal::workflow::detail
