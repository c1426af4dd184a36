// The expression tree behind Expr; private to the renderer.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kestal/sql/expr.hpp"
#include "kestal/sql/query.hpp"
#include "kestal/sql/value.hpp"

namespace kestal::sql {

struct Expr::Node {
  enum class Kind : std::uint8_t {
    Column,     // table, name
    Bind,       // value
    Literal,    // value
    Compare,    // op, args[0], args[1]
    Like,       // args[0] LIKE args[1], escaped
    NullTest,   // args[0], negated: IS NOT NULL
    InList,     // args[0], value (an array), negated: NOT IN
    InSelect,   // args[0], sub
    Exists,     // sub
    Logic,      // op ("AND"/"OR"), args[0], args[1]
    Not,        // args[0]
    Arith,      // op ("+"/"-"), args[0], args[1]
    Call,       // op (function name) of args, comma-separated; no args: COUNT(*)
    Row,        // (args, comma-separated): a row value
  };
  Kind kind;
  std::string op;      // operator, function name or table
  std::string name;    // column name
  Value value;
  std::vector<Expr> args;
  std::shared_ptr<const Select> sub;
  bool negated = false;
  bool escaped = false;
};

}  // namespace kestal::sql
