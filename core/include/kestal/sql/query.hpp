// Statement builders: SELECT, INSERT (also REPLACE and upserts), UPDATE, DELETE.
// Each is a value built per call and rendered once for a dialect (see sql.hpp).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/model/error.hpp"
#include "kestal/sql/expr.hpp"
#include "kestal/sql/statement.hpp"
#include "kestal/sql/value.hpp"

namespace kestal::sql {

// The message of an UPDATE (or DO UPDATE) with nothing to set.
inline constexpr std::string_view kNoChangesMessage =
    "There are no changes to save. This query cannot be built";

// Adds `p` to an optional predicate: the first becomes the predicate, a later one
// Q turns P into (P AND Q).
void and_where(std::optional<Expr>& where, Expr p);

// One assignment of a SET list. An absent value drops the assignment (with its
// separator); to write NULL, pass a typed NULL value (text_or_null etc.).
struct Assignment {
  std::string column;
  std::optional<Expr> value;
};

enum class Lock : std::uint8_t { None, ForUpdate, ForUpdateSkipLocked, ForShare };

class Select {
 public:
  Select(std::string table, std::vector<Expr> columns);
  // FROM "table" AS "alias": for a subquery over a table the outer query also reads.
  Select& alias(std::string a);
  Select& distinct();  // SELECT DISTINCT
  // FROM ("table" LEFT OUTER JOIN "other" ON <on>).
  Select& left_join(std::string other, Expr on);
  Select& columns(std::vector<Expr> c);  // replaces the select list
  Select& where(Expr p);                  // chained with AND, see and_where()
  Select& group_by(std::vector<Expr> g);
  Select& order_by(std::vector<OrderTerm> o);
  // Bound as int8. A negative limit or offset is bound as 0: a negative SQLite
  // LIMIT would mean "no limit" and PostgreSQL refuses one.
  Select& limit(std::int64_t n);
  Select& offset(std::int64_t n);
  // PostgreSQL: the limit and offset as values its planner does not see
  // (each the value of a subquery, read when the statement runs). It then
  // plans the page as it plans one of any size and depth: through an index
  // in the order asked where one gives it, a read that stops at the page's
  // last row, rather than, where it takes the rows the filter holds to be
  // fewer than the page reaches, reading them all and sorting them. SQLite
  // writes them as always.
  Select& bounds_unseen_by_planner();
  Select& lock(Lock l);  // PostgreSQL only; SQLite writes nothing
  bool has_where() const { return where_.has_value(); }

  Statement render(Dialect d) const;

 private:
  friend class Renderer;
  std::string table_;
  std::string alias_;
  bool distinct_ = false;
  std::string join_table_;
  std::optional<Expr> join_on_;
  std::vector<Expr> columns_;
  std::optional<Expr> where_;
  std::vector<Expr> group_by_;
  std::vector<OrderTerm> order_by_;
  std::optional<std::int64_t> limit_;
  std::optional<std::int64_t> offset_;
  bool bounds_unseen_ = false;
  Lock lock_ = Lock::None;
};

// The rows of every arm in one order, in one statement, so that both engines
// read them all at one moment (PostgreSQL with one snapshot, SQLite in one
// read transaction): SELECT * FROM (arm 1) AS "arm_1" UNION ALL SELECT *
// FROM (arm 2) AS "arm_2" ... ORDER BY ... LIMIT $n [OFFSET $m]. The arms give
// the same number of columns, of types that agree; each is ordered as the
// union is (by its own table's columns), with no limit or offset of its own
// (PostgreSQL's arms are written with the limit plus the offset as theirs).
// Each term of `order` is a column, which the union orders by its name. Where
// an index gives each arm in its order, both engines read every arm in it and
// merge them (SQLite's MERGE (UNION ALL), PostgreSQL's Merge Append), stopping
// at the offset plus the limit: a deep offset is skipped by the engine, never
// read into the caller.
// A negative limit or offset binds as 0.
Statement union_all(const std::vector<Select>& arms, const std::vector<OrderTerm>& order, std::int64_t limit,
                    std::optional<std::int64_t> offset, Dialect d);
// The binds union_all() gives for the same arguments, without writing its
// text: for a statement whose text is kept and only its binds change.
std::vector<Value> union_all_binds(const std::vector<Select>& arms, const std::vector<OrderTerm>& order,
                                   std::int64_t limit, std::optional<std::int64_t> offset, Dialect d);

class Insert {
 public:
  Insert(std::string table, std::vector<std::string> columns);
  Insert(std::string table, std::initializer_list<std::string_view> columns);
  Insert(std::string table, std::span<const std::string_view> columns);

  // Adds one row, one cell per column, in column order. An absent cell is written
  // DEFAULT on PostgreSQL; on SQLite its column is left out of the statement.
  Insert& values(std::vector<Cell> row);
  std::size_t row_count() const { return rows_.size(); }

  // SQLite writes REPLACE INTO and no conflict clause; PostgreSQL keeps
  // INSERT INTO with its conflict clause (an upsert pairs replace_on_sqlite() with
  // on_conflict(...).do_update_columns(...)).
  Insert& replace_on_sqlite();

  // " ON CONFLICT" [" (" targets ")"] " DO NOTHING".
  Insert& on_conflict_do_nothing(std::vector<std::string> targets = {});
  // " ON CONFLICT (" targets ") DO UPDATE SET " with explicit assignments; when
  // every assignment is absent it is written " DO NOTHING".
  Insert& on_conflict_do_update(std::vector<std::string> targets, std::vector<Assignment> set);
  // As above, each named column set from its own cell of the (single) row, bound a
  // second time; a column whose cell is absent is left out of the SET list.
  Insert& on_conflict_do_update_columns(std::vector<std::string> targets,
                                        std::vector<std::string> columns);
  // " RETURNING " list; PostgreSQL only (SQLite writes nothing).
  Insert& returning(std::vector<Expr> cols);

  // The whole insert as one statement. PostgreSQL: every row in one VALUES list
  // (zero rows: SELECT 1 FROM "t" WHERE 1=0). SQLite: exactly one row, else an error.
  Result<Statement> render(Dialect d) const;
  // PostgreSQL: one statement for all rows. SQLite: one statement per row (none
  // for zero rows).
  Result<std::vector<Statement>> render_each(Dialect d) const;

 private:
  friend class Renderer;
  enum class Conflict : std::uint8_t { None, DoNothing, DoUpdate, DoUpdateColumns };
  std::string table_;
  std::vector<std::string> columns_;
  std::vector<std::vector<Cell>> rows_;
  bool replace_on_sqlite_ = false;
  Conflict conflict_ = Conflict::None;
  std::vector<std::string> targets_;
  std::vector<Assignment> conflict_set_;
  std::vector<std::string> conflict_columns_;
  std::vector<Expr> returning_;
};

class Update {
 public:
  explicit Update(std::string table);
  Update& set(std::string column, Expr value);
  Update& set(std::string column, Value value);
  Update& set(std::string column, Cell value);  // absent: the assignment is dropped
  Update& set(std::vector<Assignment> assignments);              // appends
  Update& where(Expr p);                                         // chained with AND
  bool has_where() const { return where_.has_value(); }

  // Fails with kNoChangesMessage (as a storage error) when no assignment is present.
  // Never cacheable.
  Result<Statement> render(Dialect d) const;

 private:
  friend class Renderer;
  std::string table_;
  std::vector<Assignment> set_;
  std::optional<Expr> where_;
};

class Delete {
 public:
  explicit Delete(std::string table);
  Delete& where(Expr p);  // chained with AND
  Statement render(Dialect d) const;

 private:
  friend class Renderer;
  std::string table_;
  std::optional<Expr> where_;
};

}  // namespace kestal::sql
