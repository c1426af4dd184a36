// The rendered form of a statement, ready for a connection to prepare and run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kestal/sql/value.hpp"

namespace kestal::sql {

enum class Dialect : std::uint8_t { Postgres, Sqlite };

struct Statement {
  std::string text;            // no trailing semicolon
  std::vector<Value> binds;    // in placeholder order ($1.. or ?)
  bool cacheable = true;       // whether the prepared form may be kept per connection, keyed by text
};

}  // namespace kestal::sql
