/*
 * Builds the expression trees that the renderer later turns into SQL. The functions fill a node
 * with a kind and its parts and pass it to make, which puts it behind a shared pointer to const. A
 * finished tree therefore never changes, and copies of an expression can share it. The kind
 * decides which node fields carry meaning, so a new function must fill the ones its kind expects.
 */
#include "kestal/sql/expr.hpp"

#include "node.hpp"

namespace kestal::sql {
namespace {

using Kind = Expr::Node::Kind;

// Fields must be set before this call, since the node is const afterwards.
Expr make(Expr::Node n) { return Expr(std::make_shared<const Expr::Node>(std::move(n))); }

Expr binary(Kind k, std::string op, Expr a, Expr b) {
  Expr::Node n{.kind = k, .op = std::move(op)};
  n.args = {std::move(a), std::move(b)};
  return make(std::move(n));
}

Expr unary(Kind k, Expr a, bool negated = false) {
  Expr::Node n{.kind = k};
  n.args = {std::move(a)};
  n.negated = negated;
  return make(std::move(n));
}

}  // namespace

// A bare Value turns into a Bind node, whereas lit makes a Literal. Comparing a column with
// int8(5) therefore uses a bind unless the caller wraps the value in lit.
Expr::Expr(Value v) : node_(std::make_shared<const Node>(Node{.kind = Kind::Bind, .value = std::move(v)})) {}

Expr col(std::string_view table, std::string_view column) {
  // A column node has no operator, so op carries the table name.
  return make({.kind = Kind::Column, .op = std::string(table), .name = std::string(column)});
}

std::vector<Expr> Table::cols(std::initializer_list<std::string_view> columns) const {
  return cols(std::span<const std::string_view>(columns.begin(), columns.size()));
}
std::vector<Expr> Table::cols(std::span<const std::string_view> columns) const {
  std::vector<Expr> out;
  out.reserve(columns.size());
  for (auto c : columns) out.push_back(col(name, c));
  return out;
}
std::vector<Expr> Table::cols(std::span<const std::string> columns) const {
  std::vector<Expr> out;
  out.reserve(columns.size());
  for (const auto& c : columns) out.push_back(col(name, c));
  return out;
}

Expr lit(Value v) { return make({.kind = Kind::Literal, .value = std::move(v)}); }

Expr eq(Expr a, Expr b) { return binary(Kind::Compare, "=", std::move(a), std::move(b)); }
Expr ne(Expr a, Expr b) { return binary(Kind::Compare, "!=", std::move(a), std::move(b)); }
Expr lt(Expr a, Expr b) { return binary(Kind::Compare, "<", std::move(a), std::move(b)); }
Expr le(Expr a, Expr b) { return binary(Kind::Compare, "<=", std::move(a), std::move(b)); }
Expr gt(Expr a, Expr b) { return binary(Kind::Compare, ">", std::move(a), std::move(b)); }
Expr ge(Expr a, Expr b) { return binary(Kind::Compare, ">=", std::move(a), std::move(b)); }

Expr like(Expr a, Expr pattern) { return binary(Kind::Like, "LIKE", std::move(a), std::move(pattern)); }
Expr like_escaped(Expr a, Expr pattern) {
  Expr::Node n{.kind = Kind::Like, .op = "LIKE"};
  // The pattern is stored as given; escaping wildcards inside it is up to the caller, and the flag
  // only records that this was done.
  n.args = {std::move(a), std::move(pattern)};
  n.escaped = true;
  return make(std::move(n));
}
Expr is_null(Expr a) { return unary(Kind::NullTest, std::move(a)); }
// Shares its kind with is_null; the negated flag alone tells them apart.
Expr is_not_null(Expr a) { return unary(Kind::NullTest, std::move(a), true); }

static Expr list_test(Expr a, Value list, bool negated) {
  // A NULL list behaves as an empty one: it binds an empty array, so that a
  // negated test still matches every row instead of none.
  if (list.is_null()) {
    // The type tag survives in a NULL value and picks the element type of the empty array. Types
    // other than the two integer arrays become an empty text list.
    switch (list.type) {
      case Type::Int4Array: list = int4_list({}); break;
      case Type::Int8Array: list = int8_list({}); break;
      default: list = text_list(std::vector<std::string>{}); break;
    }
  } else if (!list.is_array()) {
    // A single value is a list of one: without this SQLite would see no
    // elements, (1=0), while PostgreSQL refuses a scalar after ANY.
    switch (list.type) {
      // An Int4 value of 7 becomes the list {7}, with the element type kept.
      case Type::Int4: list = int4_list({std::get<std::int32_t>(list.data)}); break;
      case Type::Int8: list = int8_list({std::get<std::int64_t>(list.data)}); break;
      case Type::Text: list = text_list(std::vector<std::string>{std::get<std::string>(list.data)}); break;
      default: break;
    }
  }
  Expr::Node n{.kind = Kind::InList, .value = std::move(list)};
  n.args = {std::move(a)};
  n.negated = negated;
  return make(std::move(n));
}
Expr in_list(Expr a, Value list) { return list_test(std::move(a), std::move(list), false); }
Expr not_in_list(Expr a, Value list) { return list_test(std::move(a), std::move(list), true); }

Expr in_select(Expr a, Select sub) {
  Expr::Node n{.kind = Kind::InSelect};
  n.args = {std::move(a)};
  // The select moves into shared const storage, so later changes to the caller's own builder do
  // not reach this expression.
  n.sub = std::make_shared<const Select>(std::move(sub));
  return make(std::move(n));
}
Expr exists(Select sub) {
  Expr::Node n{.kind = Kind::Exists};
  n.sub = std::make_shared<const Select>(std::move(sub));
  return make(std::move(n));
}

Expr and_(Expr a, Expr b) { return binary(Kind::Logic, "AND", std::move(a), std::move(b)); }
Expr or_(Expr a, Expr b) { return binary(Kind::Logic, "OR", std::move(a), std::move(b)); }
Expr not_(Expr a) { return unary(Kind::Not, std::move(a)); }
Expr all_of(std::vector<Expr> preds) {
  // An empty conjunction is true; callers build chains from at least one filter.
  if (preds.empty()) return lit(boolean(true));
  // Folds from the left: a, b and c become (a AND b) AND c, and a single predicate comes back
  // without any AND.
  Expr acc = preds.front();
  for (std::size_t i = 1; i < preds.size(); ++i) acc = and_(std::move(acc), std::move(preds[i]));
  return acc;
}

Expr row(std::vector<Expr> items) {
  Expr::Node n{.kind = Kind::Row};
  n.args = std::move(items);
  return make(std::move(n));
}

// Matches the rows that follow a cursor when time and then id are sorted descending. After the
// cursor (100, "m"), the rows (99, "z") and (100, "k") match, but (100, "m") itself does not.
// Comparing time alone would lose rows that share the cursor's time.
Expr after_in_newest_first(Expr time, Expr id, std::int64_t t, std::string_view id_value) {
  return lt(row({std::move(time), std::move(id)}), row({int8(t), text(id_value)}));
}

Expr add(Expr a, Expr b) { return binary(Kind::Arith, "+", std::move(a), std::move(b)); }
Expr sub(Expr a, Expr b) { return binary(Kind::Arith, "-", std::move(a), std::move(b)); }

// The empty argument list is what makes this COUNT(*), which counts all rows; count_of skips rows
// where its argument is NULL.
Expr count_all() { return make({.kind = Kind::Call, .op = "COUNT"}); }
static Expr call(std::string fn, std::vector<Expr> args) {
  Expr::Node n{.kind = Kind::Call, .op = std::move(fn)};
  n.args = std::move(args);
  return make(std::move(n));
}
Expr count_of(Expr a) { return call("count", {std::move(a)}); }
Expr min_of(Expr a) { return call("min", {std::move(a)}); }
// SUM over no rows is NULL, not 0; wrap it in coalesce where a number is needed.
Expr sum_of(Expr a) { return call("sum", {std::move(a)}); }

Expr coalesce(Expr a, Expr b) { return call("COALESCE", {std::move(a), std::move(b)}); }

}  // namespace kestal::sql
