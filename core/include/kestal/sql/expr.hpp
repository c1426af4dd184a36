// Expressions and predicates of statements: immutable values shared by pointer,
// cheap to copy, built with the free functions below.
//
// Rendering in query statements (Select/Insert/Update/Delete):
//  - a column is always qualified: "jobs"."status" / `jobs`.`status`;
//  - a Value is a bind ($n or ?); lit() is written into the text;
//  - every comparison, null test, LIKE and list test has its own parentheses,
//    AND/OR join two operands and add one more pair (chains nest left), and
//    arithmetic has parentheses of its own: (("jobs"."started_at" + "jobs"."timeout_ms") < $2);
//  - not_(p) is " NOT " followed by p in parentheses (a test brings its own:
//    WHERE  NOT ("jobs"."id" = $1); a bare column gets a pair: NOT ("jobs"."has_deps")).
// Schema statements (ddl.hpp) render the same expressions with bare double-quoted
// column names, values written as literals and the sparse parenthesisation of
// schema text.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/sql/value.hpp"

namespace kestal::sql {

class Select;

class Expr {
 public:
  struct Node;  // defined by the renderer
  // A bound value.
  Expr(Value v);  // NOLINT(google-explicit-constructor): binds read as plain values
  explicit Expr(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  const Node& node() const { return *node_; }

 private:
  std::shared_ptr<const Node> node_;
};

// Column references.
Expr col(std::string_view table, std::string_view column);

// A table name with helpers for its columns: Table jobs{"jobs"}; jobs["id"], jobs.cols({...}).
struct Table {
  std::string name;
  Expr operator[](std::string_view column) const { return col(name, column); }
  std::vector<Expr> cols(std::initializer_list<std::string_view> columns) const;
  std::vector<Expr> cols(std::span<const std::string_view> columns) const;
  std::vector<Expr> cols(std::span<const std::string> columns) const;
};

// A constant written into the text (decimal integer, TRUE/FALSE, 'quoted text',
// shortest double). Only for fixed constants of the statement shape, such as the
// 1 of SELECT 1 or schema defaults; every value of an operation is a bind.
Expr lit(Value v);

// Comparisons.
Expr eq(Expr a, Expr b);   // =
Expr ne(Expr a, Expr b);   // != (schema text: <>)
Expr lt(Expr a, Expr b);   // <
Expr le(Expr a, Expr b);   // <=
Expr gt(Expr a, Expr b);   // >
Expr ge(Expr a, Expr b);   // >=
Expr like(Expr a, Expr pattern);          // (a LIKE p)
Expr like_escaped(Expr a, Expr pattern);  // (a LIKE p ESCAPE '\'), see like_contains_pattern()
Expr is_null(Expr a);
Expr is_not_null(Expr a);

// A row value, (a, b, ...): rows compare item by item, the first that
// differs deciding, so that lt(row({t, id}), row({x, y})) holds for every row
// strictly before (x, y) in the order t, id; both engines start a range of an
// index on (t, id) at it, or one of an index on t alone at x.
Expr row(std::vector<Expr> items);

// A keyset cursor of a listing ordered newest first, time DESC, id DESC: the
// rows strictly after (t, id) in that order, as one row comparison
// (time, id) < (t, id). Both engines start the range of an index on
// (time, id) at the cursor and read only the page's rows, however many share
// the time t; an index on the time alone starts at t and sorts those of t.
Expr after_in_newest_first(Expr time, Expr id, std::int64_t t, std::string_view id_value);

// Membership in a list value (text_list/int4_list/int8_list). PostgreSQL binds one
// array: (a = ANY($n)) / (a != ALL($n)). SQLite writes one ? per element:
// (a IN (?, ?)) / (a NOT IN (?, ?)); an empty list writes (1=0) / (1=1) and binds nothing.
// A NULL list reads as empty; a single text, int4 or int8 value as a list of one.
Expr in_list(Expr a, Value list);
Expr not_in_list(Expr a, Value list);

// Subqueries: (a IN (SELECT ...)) and EXISTS (SELECT ...); the subquery's binds
// are numbered in text order with the rest of the statement.
Expr in_select(Expr a, Select sub);
Expr exists(Select sub);

// Logic. and_/or_ join exactly two operands; all_of nests left:
// all_of({a, b, c}) == and_(and_(a, b), c). all_of of one predicate is that predicate.
Expr and_(Expr a, Expr b);
Expr or_(Expr a, Expr b);
Expr not_(Expr a);
Expr all_of(std::vector<Expr> preds);  // an empty list is the literal TRUE

// Arithmetic, in parentheses of its own: (a + b), (a - b).
Expr add(Expr a, Expr b);
Expr sub(Expr a, Expr b);

// Aggregates: COUNT(*), count(col), min(col), sum(col).
Expr count_all();
Expr count_of(Expr a);
Expr min_of(Expr a);
Expr sum_of(Expr a);

// COALESCE(a, b).
Expr coalesce(Expr a, Expr b);

// ORDER BY terms. `Unspecified` writes no direction.
enum class Dir : std::uint8_t { Unspecified, Asc, Desc };
struct OrderTerm {
  Expr expr;
  Dir dir = Dir::Unspecified;
};
inline OrderTerm asc(Expr e) { return {std::move(e), Dir::Asc}; }
inline OrderTerm desc(Expr e) { return {std::move(e), Dir::Desc}; }

}  // namespace kestal::sql
