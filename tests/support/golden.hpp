// Golden-text cases: a built statement against the exact text and binds it
// must have. `Golden` holds one statement shape in both dialects; `GoldenCase`
// one statement already bound to its dialect.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "assert_ok.hpp"
#include "kestal/sql/sql.hpp"

namespace kestal::sql {

inline void PrintTo(const Value& v, std::ostream* os) {
  *os << "Value{type=" << static_cast<int>(v.type) << ", ";
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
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

// The two dialects, by the short names the statement tables use.
inline constexpr Dialect PG = Dialect::Postgres;
inline constexpr Dialect LITE = Dialect::Sqlite;

// A table that checks texts only (its binds are checked elsewhere) gives the text alone.
struct Expected {
  Expected(std::string text, std::vector<Value> binds = {}, bool cacheable = true)  // NOLINT(google-explicit-constructor)
      : text(std::move(text)), binds(std::move(binds)), cacheable(cacheable) {}
  Expected(const char* text, std::vector<Value> binds = {}, bool cacheable = true)  // NOLINT(google-explicit-constructor)
      : Expected(std::string(text), std::move(binds), cacheable) {}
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

// Text and binds; false (after a failure) when the statement was not built.
inline bool expect_text_and_binds(const Result<Statement>& got, const std::string& text,
                                  const std::vector<Value>& binds) {
  EXPECT_OK(got);
  if (!got) return false;
  EXPECT_EQ(got->text, text);
  EXPECT_EQ(got->binds, binds);
  return true;
}

inline void expect_statement(const Result<Statement>& got, const Expected& want, const char* dialect) {
  SCOPED_TRACE(dialect);
  if (!expect_text_and_binds(got, want.text, want.binds)) return;
  EXPECT_EQ(got->cacheable, want.cacheable);
}

// The texts of both dialects, binds and cacheability left to other checks.
inline void expect_texts(const Golden& g) {
  SCOPED_TRACE(g.name);
  for (auto [d, want, label] : {std::tuple{Dialect::Postgres, &g.pg, "postgres"},
                                std::tuple{Dialect::Sqlite, &g.sqlite, "sqlite"}}) {
    SCOPED_TRACE(label);
    auto got = g.build(d);
    EXPECT_OK(got);
    if (got) {
      EXPECT_EQ(got->text, want->text);
    }
  }
}

struct GoldenCase {
  std::string name;
  std::function<Result<Statement>()> build;
  std::string text;
  std::vector<Value> binds;
};

// Stops at the first case whose statement cannot be built.
inline void check_all(const std::vector<GoldenCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!expect_text_and_binds(c.build(), c.text, c.binds)) return;
  }
}

// The binds of `a` followed by those of `b` (an upsert binds its row twice).
inline std::vector<Value> repeat(const std::vector<Value>& a, const std::vector<Value>& b) {
  auto out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Lifts a statement to the result a golden case builds.
inline Result<Statement> ok(Statement s) { return s; }

// Adapts the builders that cannot fail to the golden signature.
template <class B>
std::function<Result<Statement>(Dialect)> ok(B build) {
  return [build](Dialect d) -> Result<Statement> { return build(d); };
}

}  // namespace kestal::sql::testing
