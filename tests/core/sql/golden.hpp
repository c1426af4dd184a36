// Golden-text cases: one statement shape, its text and binds in each dialect.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "kestal/sql/sql.hpp"

namespace kestal::sql {

// Holds the record and the check behind the statement tests. A Golden builds one statement for a
// given dialect, and expect_statement compares its text, binds and cacheable flag with the
// Expected of that dialect. PrintTo and the stream operator only shape failure messages;
// googletest finds PrintTo by argument-dependent lookup, so it must stay where lookup for Value
// reaches it.
inline void PrintTo(const Value& v, std::ostream* os) {
  *os << "Value{type=" << static_cast<int>(v.type) << ", ";
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // A type without a branch of its own falls to the last one and must have size().
        if constexpr (std::is_same_v<T, std::monostate>)
          *os << "NULL";
        else if constexpr (std::is_same_v<T, std::string>)
          *os << '"' << x << '"';
        else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t> ||
                           std::is_same_v<T, bool> || std::is_same_v<T, double>)
          *os << x;
        else
          *os << "[" << x.size() << " items]";
      },
      v.data);
  *os << "}";
}

}  // namespace kestal::sql

namespace kestal::sql::testing {

struct Expected {
  std::string text;
  std::vector<Value> binds;
  bool cacheable = true;
};

struct Golden {
  std::string name;
  std::function<Result<Statement>(Dialect)> build;
  Expected pg;
  Expected sqlite;
};

inline std::ostream& operator<<(std::ostream& os, const Golden& g) { return os << g.name; }

// ASSERT_TRUE leaves this function before an error result is dereferenced, but the caller goes on
// to the other dialect.
inline void expect_statement(const Result<Statement>& got, const Expected& want, const char* dialect) {
  SCOPED_TRACE(dialect);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->text, want.text);
  EXPECT_EQ(got->binds, want.binds);
  EXPECT_EQ(got->cacheable, want.cacheable);
}

// Adapts the builders that cannot fail to the golden signature.
template <class B>
std::function<Result<Statement>(Dialect)> ok(B build) {
  // The builder is captured by copy because the returned function outlives this call.
  return [build](Dialect d) -> Result<Statement> { return build(d); };
}

}  // namespace kestal::sql::testing
