// Golden texts and binds of the circuit breaker statements, both dialects.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "golden.hpp"
#include "kestal/statements/breakers.hpp"

namespace kestal::statements {
namespace {

using sql::Dialect;
using sql::Type;
using sql::testing::LITE;
using sql::testing::PG;

using sql::testing::check_all;
using sql::testing::ok;
using sql::testing::repeat;

// Checks the circuit breaker upsert and single-row select against full expected texts and binds. A
// closed state without times and an opened one with all three are run through the upsert, since
// absent times change both the column list and the placeholder numbers. Small local helpers build
// the repetitive parts of the expectations, and check_all receives the finished table of cases.
CircuitBreakerState closed_breaker() {
  CircuitBreakerState s;
  s.task_name = "t";
  s.threshold = 5;
  s.window_ms = 60000;
  s.cooldown_ms = 300000;
  return s;
}

TEST(OpsBreakerStatements, Texts) {
  auto closed = closed_breaker();
  // Copying first keeps the two states equal except for the fields set below. The times 10, 11 and
  // 12 differ, so swapped columns would show in the binds.
  auto opened = closed;
  opened.state = 1;
  opened.failure_count = 5;
  opened.last_failure_at = 10;
  opened.opened_at = 11;
  opened.half_open_at = 12;
  // This column order is repeated in the names array and in the values list below. All three must
  // change together, or texts and binds no longer line up.
  const std::string cols =
      "(\"task_name\", \"state\", \"failure_count\", \"last_failure_at\", \"opened_at\", \"half_open_at\", "
      "\"threshold\", \"window_ms\", \"cooldown_ms\", \"half_open_max_probes\", \"half_open_success_rate\", "
      "\"half_open_probe_count\", \"half_open_success_count\", \"half_open_failure_count\")";
  // The argument n is the number of the first SET placeholder, one past the last used in VALUES.
  // All fourteen columns are assigned, the conflict key included, so set_from(12) runs from $12 to
  // $25.
  auto set_from = [](int n) {
    const char* names[] = {"task_name",   "state",       "failure_count",        "last_failure_at",
                           "opened_at",   "half_open_at", "threshold",           "window_ms",
                           "cooldown_ms", "half_open_max_probes", "half_open_success_rate",
                           "half_open_probe_count", "half_open_success_count", "half_open_failure_count"};
    std::string s = " ON CONFLICT (\"task_name\") DO UPDATE SET ";
    for (int i = 0; i < 14; ++i) s += (i ? ", \"" : "\"") + std::string(names[i]) + "\" = $" + std::to_string(n + i);
    return s;
  };
  // With nulls false an absent time is left out, as in VALUES where DEFAULT takes no bind. With
  // nulls true it becomes a typed null, because SET gives every column a placeholder and must
  // clear old times.
  auto values = [](const CircuitBreakerState& s, bool nulls) {
    auto t = [&](const std::optional<std::int64_t>& v) {
      return v ? std::optional<sql::Value>(sql::int8(*v))
               : (nulls ? std::optional<sql::Value>(sql::null_of(Type::Int8)) : std::nullopt);
    };
    std::vector<std::optional<sql::Value>> all = {
        sql::text(s.task_name), sql::int4(s.state), sql::int4(s.failure_count), t(s.last_failure_at),
        t(s.opened_at), t(s.half_open_at), sql::int4(s.threshold), sql::int8(s.window_ms), sql::int8(s.cooldown_ms),
        sql::int4(s.half_open_max_probes), sql::float8(s.half_open_success_rate),
        sql::int4(s.half_open_probe_count), sql::int4(s.half_open_success_count),
        sql::int4(s.half_open_failure_count)};
    std::vector<sql::Value> out;
    // Only absent times are empty here, so a closed state gives eleven values without nulls and
    // fourteen with them.
    for (auto& v : all)
      if (v) out.push_back(*v);
    return out;
  };
  // The closed Postgres case uses $1 to $11 in VALUES and starts SET at $12, while the opened one
  // uses fourteen and starts at $15. SQLite needs no SET part: REPLACE deletes the conflicting row
  // and inserts a new one, so the three unnamed time columns fall back to their defaults rather
  // than keep old values. The select binds its limit of 1 as an int8 after the task name.
  check_all({
      {"pg all times", [&] { return upsert_circuit_breaker(PG, opened); },
       "INSERT INTO \"circuit_breakers\" " + cols +
           " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14)" + set_from(15),
       repeat(values(opened, false), values(opened, true))},
      {"pg closed: DEFAULT in VALUES, NULL in SET", [&] { return upsert_circuit_breaker(PG, closed); },
       "INSERT INTO \"circuit_breakers\" " + cols +
           " VALUES ($1, $2, $3, DEFAULT, DEFAULT, DEFAULT, $4, $5, $6, $7, $8, $9, $10, $11)" + set_from(12),
       repeat(values(closed, false), values(closed, true))},
      {"sqlite closed names eleven columns", [&] { return upsert_circuit_breaker(LITE, closed); },
       "REPLACE INTO `circuit_breakers` (`task_name`, `state`, `failure_count`, `threshold`, `window_ms`, "
       "`cooldown_ms`, `half_open_max_probes`, `half_open_success_rate`, `half_open_probe_count`, "
       "`half_open_success_count`, `half_open_failure_count`) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
       values(closed, false)},
      {"select one", [] { return ok(select_circuit_breaker(LITE, "t")); },
       "SELECT `circuit_breakers`.`task_name`, `circuit_breakers`.`state`, `circuit_breakers`.`failure_count`, "
       "`circuit_breakers`.`last_failure_at`, `circuit_breakers`.`opened_at`, `circuit_breakers`.`half_open_at`, "
       "`circuit_breakers`.`threshold`, `circuit_breakers`.`window_ms`, `circuit_breakers`.`cooldown_ms`, "
       "`circuit_breakers`.`half_open_max_probes`, `circuit_breakers`.`half_open_success_rate`, "
       "`circuit_breakers`.`half_open_probe_count`, `circuit_breakers`.`half_open_success_count`, "
       "`circuit_breakers`.`half_open_failure_count` FROM `circuit_breakers` WHERE (`circuit_breakers`.`task_name` = "
       "?) LIMIT ?",
       {sql::text("t"), sql::int8(1)}},
  });
}

}  // namespace
}  // namespace kestal::statements
