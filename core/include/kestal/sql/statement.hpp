// The rendered form of a statement, ready for a connection to prepare and run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/sql/value.hpp"

namespace kestal::sql {

enum class Dialect : std::uint8_t { Postgres, Sqlite };

struct Statement {
  std::string text;            // no trailing semicolon
  std::vector<Value> binds;    // in placeholder order ($1.. or ?)
  bool cacheable = true;       // whether the prepared form may be kept per connection, keyed by text
  // PostgreSQL, a cacheable statement: kept prepared (parsed once), but
  // planned for its values on each run, never with one plan for any values
  // (for a text whose best plan depends on its values).
  bool plan_each_run = false;

  // Kept prepared and run under the plan the server chooses for it, which
  // may be one generic plan for any values.
  bool kept_under_generic_plan() const { return cacheable && !plan_each_run; }
};

// PostgreSQL: the statement that tells the server, until the end of the
// current transaction (a pipeline's own, when sent before a statement in it),
// to plan each run of a prepared statement for its values.
std::string_view plan_each_run_for_its_values();

}  // namespace kestal::sql
