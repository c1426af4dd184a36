// The calls a connection offers on top of its two primitives,
//   DbResult<std::size_t> try_execute(std::string_view, std::span<const Param>, bool cacheable)
//   DbResult<Rows>        try_query(std::string_view, std::span<const Param>, bool cacheable)
// : the same with a built statement, and both forms with failures as
// CoreError::storage. A connection derives from StatementCalls<itself> and
// names the base's try_execute and try_query in a using-declaration (its own
// primitives would hide them otherwise).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "kestal/db/error.hpp"
#include "kestal/db/rows.hpp"
#include "kestal/db/value.hpp"
#include "kestal/sql/statement.hpp"

namespace kestal::db {

template <class Conn>
class StatementCalls {
 public:
  DbResult<std::size_t> try_execute(const sql::Statement& st) {
    return self().try_execute(std::string_view(st.text), std::span<const Param>(st.binds),
                              st.kept_under_generic_plan());
  }
  DbResult<Rows> try_query(const sql::Statement& st) {
    if constexpr (requires(Conn& c) { c.try_query_planned_each_run(st); })
      if (st.plan_each_run && st.cacheable) return self().try_query_planned_each_run(st);
    return self().try_query(std::string_view(st.text), std::span<const Param>(st.binds), st.cacheable);
  }

  Result<std::size_t> execute(std::string_view sql, std::span<const Param> binds = {}, bool cacheable = true) {
    return to_core(self().try_execute(sql, binds, cacheable));
  }
  Result<Rows> query(std::string_view sql, std::span<const Param> binds = {}, bool cacheable = true) {
    return to_core(self().try_query(sql, binds, cacheable));
  }
  Result<std::size_t> execute(const sql::Statement& st) { return to_core(try_execute(st)); }
  Result<Rows> query(const sql::Statement& st) { return to_core(try_query(st)); }

 private:
  Conn& self() { return static_cast<Conn&>(*this); }
};

}  // namespace kestal::db
