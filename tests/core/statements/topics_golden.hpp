// Golden-text helpers of the topic statement tests.
#pragma once

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/sql/sql.hpp"

namespace kestal::statements::topics_test {

// Writes a statement given in its bare form (lower-case identifiers, upper-case
// keywords, $n markers) the way the dialect renders it: identifiers quoted
// ("x" or `x`), and ? for every marker on SQLite. A lower-case word directly
// followed by "(" is a function name and stays bare.
inline std::string quoted(sql::Dialect d, std::string_view bare) {
  const char q = d == sql::Dialect::Postgres ? '"' : '`';
  std::string out;
  for (std::size_t i = 0; i < bare.size();) {
    const char ch = bare[i];
    if (ch == '$' && d == sql::Dialect::Sqlite) {
      out += '?';
      for (++i; i < bare.size() && std::isdigit(static_cast<unsigned char>(bare[i])); ++i) {
      }
      continue;
    }
    if (std::islower(static_cast<unsigned char>(ch)) || ch == '_') {
      std::size_t j = i;
      while (j < bare.size() && (std::islower(static_cast<unsigned char>(bare[j])) || bare[j] == '_' ||
                                 std::isdigit(static_cast<unsigned char>(bare[j]))))
        ++j;
      const std::string_view word = bare.substr(i, j - i);
      if (j < bare.size() && bare[j] == '(')
        out += word;
      else
        (out += q) += std::string(word) + q;
      i = j;
      continue;
    }
    out += ch;
    ++i;
  }
  return out;
}

// Text binds of a list of ids.
inline std::vector<sql::Value> ids(std::vector<std::string> v) {
  std::vector<sql::Value> out;
  for (auto& s : v) out.push_back(sql::text(s));
  return out;
}

}  // namespace kestal::statements::topics_test
