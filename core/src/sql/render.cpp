/*
 * Turns expression trees and SELECT statements into SQL text and a list of bound values. expr()
 * recurses through the tree, handing values to bind() and subqueries to select(), so text, binds
 * and placeholder numbers grow together in reading order. Query style writes placeholders and
 * column prefixes; schema style writes values inline and column names alone. A binds-only renderer
 * walks the same path with its text suppressed, so a bind must not depend on whether text is
 * written. finish() comes last and moves the results out.
 */
#include "render.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "kestal/sql/quote.hpp"
#include "node.hpp"

namespace kestal::sql {
namespace {

using Kind = Expr::Node::Kind;

bool is_predicate(Kind k) {
  switch (k) {
    case Kind::Compare:
    case Kind::Like:
    case Kind::NullTest:
    case Kind::InList:
    case Kind::InSelect:
    case Kind::Exists:
    case Kind::Logic:
    case Kind::Not: return true;
    default: return false;
  }
}

// Schema text encloses a predicate only where it would otherwise read wrongly:
// as an operand of a comparison, an OR inside an AND, an AND inside an OR.
bool schema_needs_parens(const Expr::Node& n, Renderer::Pos pos) {
  if (!is_predicate(n.kind)) return false;
  // A predicate compared with something keeps its own pair, as in (a IS NULL) = b.
  if (pos == Renderer::Pos::CompareOperand) return true;
  if (n.kind == Kind::Logic) {
    if (pos == Renderer::Pos::AndOperand && n.op == "OR") return true;
    if (pos == Renderer::Pos::OrOperand && n.op == "AND") return true;
  }
  return false;
}

}  // namespace

void Renderer::ident(std::string_view name) {
  // append_ident() and append_text_literal() write to text_ directly, bypassing the check in
  // raw(), so it is repeated here and in literal().
  if (!writes_text_) return;
  append_ident(text_, name, (style_ == Style::Query && dialect_ == Dialect::Sqlite) ? '`' : '"');
}

void Renderer::literal(const Value& v) {
  if (!writes_text_) return;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // A null holds monostate whatever its Type, so a null of any type is written the same way.
        if constexpr (std::is_same_v<T, std::monostate>) {
          raw("NULL");
        } else if constexpr (std::is_same_v<T, bool>) {
          raw(x ? "TRUE" : "FALSE");
        } else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>) {
          raw(fmt::format("{}", x));
        } else if constexpr (std::is_same_v<T, double>) {
          raw(fmt::format("{}", x));
        } else if constexpr (std::is_same_v<T, std::string>) {
          append_text_literal(text_, dialect_, x);
        } else if constexpr (std::is_same_v<T, SharedBytes>) {
          // Two hex digits per byte, zero-padded: the bytes 1 and 171 give X'01ab' on SQLite and
          // decode('01ab', 'hex') on PostgreSQL.
          std::string hex;
          for (auto b : x) hex += fmt::format("{:02x}", b);
          raw(dialect_ == Dialect::Postgres ? fmt::format("decode('{}', 'hex')", hex) : fmt::format("X'{}'", hex));
        } else {
          // Writes the array's elements without brackets; in_list() puts the parentheses round
          // them. The recursion is one level deep, as array_element() returns a scalar here.
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i) raw(", ");
            literal(v.array_element(i));
          }
        }
      },
      v.data);
}

void Renderer::bind(Value v) {
  // Schema text has no binds: every value, a limit or an offset included, is
  // written into the text.
  if (style_ == Style::Schema) {
    literal(v);
    return;
  }
  if (!writes_text_) {
    // No text: the binds alone.
  } else if (dialect_ == Dialect::Postgres) {
    // Incremented before use, so the first placeholder is $1 and $n stands for the nth entry of
    // binds_.
    ++counter_;
    raw(fmt::format("${}", counter_));
  } else {
    raw("?");
  }
  // Runs in binds-only mode too, which is how that mode collects the same values in the same
  // order.
  binds_.push_back(std::move(v));
}

void Renderer::in_list(const Expr::Node& n) {
  const Value& list = n.value;
  if (style_ == Style::Schema) {
    expr(n.args[0], Pos::Other);
    raw(n.negated ? " NOT IN (" : " IN (");
    literal(list);
    raw(")");
    return;
  }
  raw("(");
  if (dialect_ == Dialect::Postgres) {
    expr(n.args[0], Pos::Other);
    // The whole array is one bind, so the text is the same for lists of any length and stays
    // cacheable.
    raw(n.negated ? " != ALL(" : " = ANY(");
    bind(list);
    raw(")");
  } else {
    // The number of markers follows the list length.
    not_cacheable();
    const std::size_t size = list.array_size();
    // An empty list becomes a constant: nothing is in it (1=0), everything is outside it (1=1).
    // The left operand is then not rendered, so its binds are not added either. Three elements
    // give IN (?, ?, ?) and three binds.
    if (size == 0) {
      raw(n.negated ? "1=1" : "1=0");
    } else {
      expr(n.args[0], Pos::Other);
      raw(n.negated ? " NOT IN (" : " IN (");
      for (std::size_t i = 0; i < size; ++i) {
        if (i) raw(", ");
        bind(list.array_element(i));
      }
      raw(")");
    }
  }
  raw(")");
}

void Renderer::expr(const Expr& e, Pos pos) {
  const Expr::Node& n = e.node();
  const bool query = style_ == Style::Query;
  // Query text: every test brings its own parentheses; AND/OR and list tests
  // write theirs themselves; a negation gets a pair only as an operand of a
  // comparison, where NOT would otherwise take in the whole comparison.
  const bool wrap = query ? ((is_predicate(n.kind) && n.kind != Kind::Not && n.kind != Kind::Logic &&
                              n.kind != Kind::InList) ||
                             (n.kind == Kind::Not && pos == Pos::CompareOperand))
                          : schema_needs_parens(n, pos);
  if (wrap) raw("(");
  switch (n.kind) {
    case Kind::Column:
      // For a column, op holds the prefix and name the column itself.
      if (query) {
        ident(n.op);
        raw(".");
      }
      ident(n.name);
      break;
    case Kind::Bind: bind(n.value); break;
    case Kind::Literal: literal(n.value); break;
    case Kind::Compare:
      expr(n.args[0], Pos::CompareOperand);
      raw(" ");
      raw(!query && n.op == "!=" ? "<>" : n.op);
      raw(" ");
      expr(n.args[1], Pos::CompareOperand);
      break;
    case Kind::Like:
      expr(n.args[0], Pos::CompareOperand);
      raw(" LIKE ");
      expr(n.args[1], Pos::CompareOperand);
      if (n.escaped) {
        raw(" ESCAPE ");
        // Going through literal() gives each dialect its own spelling: E'\\' on PostgreSQL, '\' on
        // SQLite. This is the escape character like_contains_pattern() puts into its patterns.
        literal(text("\\"));
      }
      break;
    case Kind::NullTest:
      expr(n.args[0], Pos::CompareOperand);
      raw(n.negated ? " IS NOT NULL" : " IS NULL");
      break;
    case Kind::InList: in_list(n); break;
    case Kind::InSelect:
      expr(n.args[0], Pos::CompareOperand);
      raw(" IN (");
      // The subquery uses this same renderer, so numbering carries on: if the left operand took
      // $1, the subquery starts at $2.
      select(*n.sub);
      raw(")");
      break;
    case Kind::Exists:
      raw("EXISTS (");
      select(*n.sub);
      raw(")");
      break;
    case Kind::Logic: {
      // Passing the position down lets schema text write a AND b AND c bare but a AND (b OR c)
      // with a pair. Query text ignores it here and wraps each AND/OR, giving ((a AND b) AND c).
      const Pos inner = n.op == "AND" ? Pos::AndOperand : Pos::OrOperand;
      if (query) raw("(");
      expr(n.args[0], inner);
      raw(" ");
      raw(n.op);
      raw(" ");
      expr(n.args[1], inner);
      if (query) raw(")");
      break;
    }
    case Kind::Not:
      if (query) {
        // " NOT " then the operand in parentheses. Tests, AND/OR, list tests
        // and arithmetic bring their own; a bare column, value, aggregate or
        // a further negation gets a pair here.
        raw(" NOT ");
        const Kind inner = n.args[0].node().kind;
        const bool needs_parens = inner == Kind::Column || inner == Kind::Bind || inner == Kind::Literal ||
                                  inner == Kind::Call || inner == Kind::Not;
        if (needs_parens) raw("(");
        expr(n.args[0], Pos::Other);
        if (needs_parens) raw(")");
      } else {
        // The pair is unconditional, and the operand is rendered as Top so that
        // schema_needs_parens() adds no second one.
        raw("NOT (");
        expr(n.args[0], Pos::Top);
        raw(")");
      }
      break;
    case Kind::Arith:
      // Parenthesised in both styles, so the tree's grouping holds whatever the operators'
      // precedence.
      raw("(");
      expr(n.args[0], Pos::Other);
      raw(" ");
      raw(n.op);
      raw(" ");
      expr(n.args[1], Pos::Other);
      raw(")");
      break;
    case Kind::Row:
      raw("(");
      join(n.args, [&](const Expr& item) { expr(item, Pos::Other); });
      raw(")");
      break;
    case Kind::Call:
      // A call without arguments is written as COUNT(*), whatever its op says.
      if (n.args.empty()) {
        raw("COUNT(*)");
      } else {
        raw(n.op);
        raw("(");
        for (std::size_t i = 0; i < n.args.size(); ++i) {
          if (i > 0) raw(", ");
          expr(n.args[i], Pos::Other);
        }
        raw(")");
      }
      break;
  }
  if (wrap) raw(")");
}

void Renderer::where(const std::optional<Expr>& w) {
  if (!w) return;
  raw(" WHERE ");
  expr(*w);
}

void Renderer::select(const Select& s) {
  raw(s.distinct_ ? "SELECT DISTINCT " : "SELECT ");
  join(s.columns_, [&](const Expr& c) { expr(c, Pos::Other); });
  raw(" FROM ");
  if (s.join_on_) raw("(");
  ident(s.table_);
  if (!s.alias_.empty()) {
    raw(" AS ");
    ident(s.alias_);
  }
  if (s.join_on_) {
    raw(" LEFT OUTER JOIN ");
    ident(s.join_table_);
    raw(" ON ");
    // The join condition's binds come before those of WHERE, matching their order in the text.
    expr(*s.join_on_);
    raw(")");
  }
  where(s.where_);
  if (!s.group_by_.empty()) {
    raw(" GROUP BY ");
    join(s.group_by_, [&](const Expr& g) { expr(g, Pos::Other); });
  }
  order_limit(s.order_by_, s.limit_, s.offset_, false, s.bounds_unseen_);
  // SQLite has no row locks, so a requested lock changes nothing in its text. On PostgreSQL every
  // mode but None and ForShare is written as FOR UPDATE.
  if (dialect_ == Dialect::Postgres && s.lock_ == Lock::ForShare) {
    raw(" FOR SHARE");
  } else if (dialect_ == Dialect::Postgres && s.lock_ != Lock::None) {
    raw(" FOR UPDATE");
    if (s.lock_ == Lock::ForUpdateSkipLocked) raw(" SKIP LOCKED");
  }
}

void Renderer::order_limit(const std::vector<OrderTerm>& order, std::optional<std::int64_t> limit,
                           std::optional<std::int64_t> offset, bool by_name, bool unseen) {
  if (!order.empty()) {
    raw(" ORDER BY ");
    join(order, [&](const OrderTerm& t) {
      if (by_name && t.expr.node().kind == Kind::Column)
        ident(t.expr.node().name);
      else
        expr(t.expr, Pos::Other);
      if (t.dir == Dir::Asc) raw(" ASC");
      if (t.dir == Dir::Desc) raw(" DESC");
    });
  }
  // A negative limit would read as "no limit" on SQLite and is refused by
  // PostgreSQL; a negative offset is refused by PostgreSQL. Both bind as 0.
  unseen = unseen && dialect_ == Dialect::Postgres;
  // The subselect hides the number from PostgreSQL's planner, and the cast types the parameter,
  // which would otherwise be taken as text. The bind is the same either way: a limit of -5 is sent
  // as 0.
  const auto bound = [&](const char* clause, std::int64_t n) {
    raw(clause);
    if (unseen) raw("(SELECT ");
    bind(int8(std::max<std::int64_t>(n, 0)));
    if (unseen) raw("::int8)");
  };
  if (limit) {
    bound(" LIMIT ", *limit);
  } else if (offset && dialect_ == Dialect::Sqlite) {
    // SQLite accepts OFFSET only after a LIMIT, and -1 means no limit. It is written as text, not
    // bound, so the offset is still the only bind added here.
    raw(" LIMIT -1 ");
  }
  if (offset) bound(" OFFSET ", *offset);
}

void Renderer::assignments(const std::vector<Assignment>& set) {
  // A flag rather than the index, because assignments without a value are skipped: if the first of
  // two is unset, the second must not start with a comma.
  bool first = true;
  for (const auto& a : set) {
    if (!a.value) continue;
    if (!first) raw(", ");
    first = false;
    ident(a.column);
    raw(" = ");
    expr(*a.value, Pos::Top);
  }
}

Statement Renderer::finish() && {
  return Statement{std::move(text_), std::move(binds_), cacheable_};
}

}  // namespace kestal::sql
