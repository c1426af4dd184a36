// The storage operations' connection handle over a test connection of either
// dialect (test binaries linked with the storage library only).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "held_conn.hpp"
#include "kestal/sql/quote.hpp"
#include "kestal/storage/sql_common/sql_conn.hpp"

namespace kestal::testing {

inline storage::sql_common::SqlConn sql_conn(AnyConn& c) {
  if (auto* s = c.sqlite()) return storage::sql_common::SqlConn(*s);
  return storage::sql_common::SqlConn(*c.postgres());
}

// A dialect test holding one connection for its body.
class ConnDialectTest : public HeldConnTest {
 protected:
  storage::sql_common::SqlConn sc() { return sql_conn(*c_); }
};

// The engine's plan of `st`, one line per row of its EXPLAIN. PostgreSQL's is
// the plan a prepared statement keeps once reused, for any values (EXPLAIN
// with the values bound plans for those values alone), with scans of the whole
// table ruled out, since on a test's small table one would be cheapest;
// `settings` (SET statements) rule out more there.
inline std::string query_plan(storage::sql_common::SqlConn sc, sql::Statement st,
                              std::vector<std::string> settings = {}) {
  if (sc.postgres()) {
    for (std::string s : {"SET plan_cache_mode = force_generic_plan", "SET enable_seqscan = off", "DEALLOCATE ALL"})
      settings.push_back(std::move(s));
    settings.push_back("PREPARE planned AS " + st.text);
    for (const std::string& setting : settings)
      EXPECT_TRUE(sc.execute(sql::Statement{setting, {}, false}));
    // EXECUTE takes its values written out: a statement of its own binds none.
    std::string args;
    for (const sql::Value& v : st.binds) {
      if (!args.empty()) args += ", ";
      if (const auto* t = std::get_if<std::string>(&v.data)) args += sql::text_literal(sql::Dialect::Postgres, *t);
      else if (const auto* b = std::get_if<bool>(&v.data)) args += *b ? "TRUE" : "FALSE";
      else if (const auto* n = std::get_if<std::int64_t>(&v.data)) args += std::to_string(*n);
      else if (const auto* n4 = std::get_if<std::int32_t>(&v.data)) args += std::to_string(*n4);
      else if (const auto* list = std::get_if<std::vector<std::int32_t>>(&v.data)) {
        args += "'{";
        for (std::size_t i = 0; i < list->size(); ++i) args += (i ? "," : "") + std::to_string((*list)[i]);
        args += "}'";
      } else if (const auto* texts = std::get_if<std::vector<std::string>>(&v.data)) {
        args += "ARRAY[";
        for (std::size_t i = 0; i < texts->size(); ++i)
          args += (i ? ", " : "") + sql::text_literal(sql::Dialect::Postgres, (*texts)[i]);
        args += "]::text[]";
      } else {
        ADD_FAILURE() << "a bind of type " << static_cast<int>(v.type) << " cannot be written out here";
      }
    }
    st.binds.clear();
    st.text = "EXPLAIN EXECUTE planned(" + args + ")";
  } else {
    st.text = "EXPLAIN QUERY PLAN " + st.text;
  }
  st.cacheable = false;
  auto rows = sc.query(st);
  EXPECT_TRUE(rows) << rows.error().message();
  std::string out;
  if (!rows) return out;
  for (const auto& r : rows->rows)
    for (std::size_t i = 0; i < rows->columns.size(); ++i)
      if (auto t = r.text(i)) out += *t + "\n";
  return out;
}

}  // namespace kestal::testing
