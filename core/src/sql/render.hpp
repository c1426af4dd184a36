// The text writer shared by every statement kind: quoting, placeholders, binds,
// and the two parenthesisation styles (query statements and schema text).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/sql/ddl.hpp"
#include "kestal/sql/expr.hpp"
#include "kestal/sql/query.hpp"
#include "kestal/sql/statement.hpp"

namespace kestal::sql {

class Renderer {
 public:
  enum class Style : std::uint8_t { Query, Schema };
  // Where an expression stands; schema text adds parentheses only by position.
  enum class Pos : std::uint8_t { Top, CompareOperand, AndOperand, OrOperand, Other };

  Renderer(Dialect d, Style s) : dialect_(d), style_(s) {}
  // Lists the binds alone, in placeholder order, and writes no text.
  static Renderer binds_only(Dialect d) {
    Renderer r(d, Style::Query);
    r.writes_text_ = false;
    return r;
  }

  void raw(std::string_view s) {
    if (writes_text_) text_ += s;
  }
  void ident(std::string_view name);
  void expr(const Expr& e, Pos pos = Pos::Top);
  void literal(const Value& v);
  void bind(Value v);
  void where(const std::optional<Expr>& w);
  void select(const Select& s);
  // " ORDER BY ... LIMIT $n [OFFSET $m]"; with `by_name` each term is a
  // column written by its name alone, as a compound select's order names
  // its result columns. No limit writes none (SQLite's -1 before an offset).
  // With `unseen`, PostgreSQL's are " LIMIT (SELECT $n::int8) OFFSET (SELECT $m::int8)".
  void order_limit(const std::vector<OrderTerm>& order, std::optional<std::int64_t> limit,
                   std::optional<std::int64_t> offset, bool by_name, bool unseen = false);
  void assignments(const std::vector<Assignment>& set);

  Statement finish() &&;
  Dialect dialect() const { return dialect_; }
  bool postgres() const { return dialect_ == Dialect::Postgres; }
  void not_cacheable() { cacheable_ = false; }

  // Builders' private state, reached through the Renderer's friendship.
  static Result<Statement> insert_one(const Insert& ins, Dialect d, std::size_t row);
  static Result<Statement> insert_all_pg(const Insert& ins);
  static Result<Statement> update(const Update& u, Dialect d);
  static Statement remove(const Delete& del, Dialect d);

 private:
  template <class T, class F>
  void join(const std::vector<T>& items, F&& each) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) raw(", ");
      each(items[i]);
    }
  }
  void in_list(const Expr::Node& n);
  static Result<void> check_insert(const Insert& ins);
  void conflict(const Insert& ins, const std::vector<Cell>* row);

  Dialect dialect_;
  Style style_;
  std::string text_;
  std::vector<Value> binds_;
  std::uint32_t counter_ = 0;
  bool cacheable_ = true;
  bool writes_text_ = true;
};

}  // namespace kestal::sql
