// Statements over circuit-breaker states (`circuit_breakers`).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kestal/model/breaker_state.hpp"
#include "kestal/model/error.hpp"
#include "kestal/sql/sql.hpp"

namespace kestal::statements {

// The 14 columns, in the order of `CircuitBreakerState`'s fields.
const std::vector<std::string>& circuit_breaker_columns();

sql::Statement select_circuit_breakers(sql::Dialect d);
// One task's state, LIMIT 1. `lock` holds the row for a read-modify-write
// (PostgreSQL; SQLite relies on its immediate transaction).
sql::Statement select_circuit_breaker(sql::Dialect d, std::string_view task_name,
                                      sql::Lock lock = sql::Lock::None);
// Saves the state whole: SQLite REPLACE INTO; PostgreSQL ON CONFLICT (task_name)
// DO UPDATE SET every column, an absent time set to NULL, as REPLACE leaves it.
Result<sql::Statement> upsert_circuit_breaker(sql::Dialect d, const CircuitBreakerState& s);
// Creates the task's state unless a row exists (ON CONFLICT (task_name) DO
// NOTHING on both dialects): the first writer's row is kept.
Result<sql::Statement> insert_circuit_breaker_if_absent(sql::Dialect d, const CircuitBreakerState& s);

}  // namespace kestal::statements
