// One checked-out connection of the store's pool for one operation, seen as
// the shared SqlConn: the statements of the workflow tables run on it like
// every other table family's.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

#include "kestal/db/postgres_pool.hpp"
#include "kestal/db/sqlite_pool.hpp"
#include "kestal/storage/sql_common/sql_conn.hpp"
#include "kestal/workflow/sql_store.hpp"

namespace kestal::workflow::detail {

using storage::sql_common::SqlConn;

// Runs `body(SqlConn)` on a connection checked out for its duration;
// CoreError::Pool when none is free within the pool's timeout.
template <class F>
auto with_conn(const SqlWorkflowStore::Pool& pool, F&& body) -> std::invoke_result_t<F, SqlConn> {
  using R = std::invoke_result_t<F, SqlConn>;
  return std::visit(
      [&](const auto& p) -> R {
        auto c = p->get();
        if (!c) return std::unexpected(std::move(c.error()));
        return body(SqlConn(**c));
      },
      pool);
}

}  // namespace kestal::workflow::detail
