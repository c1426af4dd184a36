/*
 * Builds the statements that load and store one circuit breaker row per task name. Reads name
 * their columns through one shared list, and writes get their names and cells from one row
 * builder, so a new persisted field has to be added in both places. The two writes differ on a
 * conflict: one replaces the stored state, the other leaves it untouched.
 */
#include "kestal/statements/breakers.hpp"

#include "row_upsert.hpp"

namespace kestal::statements {
namespace {

using namespace kestal::sql;

const Table kBreakers{"circuit_breakers"};

}  // namespace

const std::vector<std::string>& circuit_breaker_columns() {
  // The vector is allocated once and never destroyed, so the reference stays valid even for code
  // that runs during static destruction.
  static const auto& cols = *new std::vector<std::string>{
      "task_name",   "state",     "failure_count",        "last_failure_at",        "opened_at",
      "half_open_at", "threshold", "window_ms",           "cooldown_ms",            "half_open_max_probes",
      "half_open_success_rate",  "half_open_probe_count", "half_open_success_count", "half_open_failure_count"};
  return cols;
}

Statement select_circuit_breakers(Dialect d) {
  return Select("circuit_breakers", kBreakers.cols(std::span<const std::string>(circuit_breaker_columns())))
      .render(d);
}

Statement select_circuit_breaker(Dialect d, std::string_view task_name, Lock lock) {
  return Select("circuit_breakers", kBreakers.cols(std::span<const std::string>(circuit_breaker_columns())))
      .where(eq(kBreakers["task_name"], text(task_name)))
      .limit(1)
      .lock(lock)
      .render(d);
}

namespace {

// Name, cell and type travel together, so the order here cannot pair a value with the wrong
// column.
std::vector<detail::UpsertColumn> breaker_row(const CircuitBreakerState& s) {
  return {{"task_name", text(s.task_name), Type::Text},
          {"state", int4(s.state), Type::Int4},
          {"failure_count", int4(s.failure_count), Type::Int4},
          {"last_failure_at", opt_int8(s.last_failure_at), Type::Int8},
          {"opened_at", opt_int8(s.opened_at), Type::Int8},
          {"half_open_at", opt_int8(s.half_open_at), Type::Int8},
          {"threshold", int4(s.threshold), Type::Int4},
          {"window_ms", int8(s.window_ms), Type::Int8},
          {"cooldown_ms", int8(s.cooldown_ms), Type::Int8},
          {"half_open_max_probes", int4(s.half_open_max_probes), Type::Int4},
          {"half_open_success_rate", float8(s.half_open_success_rate), Type::Float8},
          {"half_open_probe_count", int4(s.half_open_probe_count), Type::Int4},
          {"half_open_success_count", int4(s.half_open_success_count), Type::Int4},
          {"half_open_failure_count", int4(s.half_open_failure_count), Type::Int4}};
}

}  // namespace

Result<Statement> upsert_circuit_breaker(Dialect d, const CircuitBreakerState& s) {
  return detail::whole_row_upsert(d, "circuit_breakers", "task_name", breaker_row(s));
}

// Seeds a breaker without disturbing one that exists: a conflict on task_name writes nothing, so
// counters already stored survive.
Result<Statement> insert_circuit_breaker_if_absent(Dialect d, const CircuitBreakerState& s) {
  std::vector<std::string> names;
  std::vector<Cell> row;
  // The temporary row lives for the whole loop, which makes moving out of its elements valid.
  for (auto& c : breaker_row(s)) {
    names.push_back(std::move(c.name));
    row.push_back(std::move(c.cell));
  }
  return Insert("circuit_breakers", std::move(names))
      .values(std::move(row))
      .on_conflict_do_nothing({"task_name"})
      .render(d);
}

}  // namespace kestal::statements
