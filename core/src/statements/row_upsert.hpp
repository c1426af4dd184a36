// The upsert that rewrites a row whole in both dialects: SQLite REPLACE INTO,
// PostgreSQL INSERT ... ON CONFLICT (key) DO UPDATE SET every column, where an
// absent optional value is set to NULL instead of keeping the stored one. A
// re-registration thus never inherits a stale field on either backend.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "kestal/sql/sql.hpp"

namespace kestal::statements::detail {

// One column of the row: its name, its cell (absent: DEFAULT on insert) and its
// type (for the NULL written on update).
struct UpsertColumn {
  std::string name;
  sql::Cell cell;
  sql::Type type;
};

inline Result<sql::Statement> whole_row_upsert(sql::Dialect d, std::string table, std::string key,
                                               std::vector<UpsertColumn> columns,
                                               std::vector<sql::Assignment> extra_set = {}) {
  std::vector<std::string> names;
  std::vector<sql::Cell> row;
  std::vector<sql::Assignment> set;
  for (auto& c : columns) {
    names.push_back(c.name);
    set.push_back({c.name, c.cell ? sql::Expr(*c.cell) : sql::Expr(sql::null_of(c.type))});
    row.push_back(std::move(c.cell));
  }
  for (auto& a : extra_set) set.push_back(std::move(a));
  return sql::Insert(std::move(table), std::move(names))
      .values(std::move(row))
      .replace_on_sqlite()
      .on_conflict_do_update({std::move(key)}, std::move(set))
      .render(d);
}

}  // namespace kestal::statements::detail
