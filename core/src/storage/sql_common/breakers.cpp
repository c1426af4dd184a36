/*
 * Loads, lists and stores circuit breaker state keyed by task name, and converts optional
 * durations in seconds to milliseconds. Both the single and the list reads decode rows through one
 * shared reader, so they agree on the column order. A plain save writes the state it is given
 * without looking at the stored one. A change that depends on the stored state belongs in
 * update_circuit_breaker(), which reads, decides and writes inside one write transaction.
 */
#include "kestal/storage/sql_common/breakers.hpp"

#include <algorithm>

#include "kestal/common/saturating.hpp"
#include "kestal/statements/breakers.hpp"

namespace kestal::storage::sql_common {

namespace st = kestal::statements;

namespace {

// Columns are taken by position, so the select statements must keep this order. `rd` remembers a
// failed column, which lets one check at the end cover all fourteen reads; `s` must not be used
// before that check.
Result<CircuitBreakerState> read_breaker(const db::Row& r) {
  RowReader rd;
  CircuitBreakerState s;
  s.task_name = rd(r.text(0));
  s.state = rd(r.i32(1));
  s.failure_count = rd(r.i32(2));
  s.last_failure_at = rd(r.opt_i64(3));
  s.opened_at = rd(r.opt_i64(4));
  s.half_open_at = rd(r.opt_i64(5));
  s.threshold = rd(r.i32(6));
  s.window_ms = rd(r.i64(7));
  s.cooldown_ms = rd(r.i64(8));
  s.half_open_max_probes = rd(r.i32(9));
  s.half_open_success_rate = rd(r.f64(10));
  s.half_open_probe_count = rd(r.i32(11));
  s.half_open_success_count = rd(r.i32(12));
  s.half_open_failure_count = rd(r.i32(13));
  if (rd.failed()) return std::unexpected(rd.error());
  return s;
}

// An absent row is a success holding an empty optional; only a failed query or a row that does not
// decode is an error.
Result<std::optional<CircuitBreakerState>> read_one(SqlConn c, std::string_view task_name, sql::Lock lock) {
  KESTAL_TRY_ASSIGN(auto rows, c.query(st::select_circuit_breaker(c.dialect(), task_name, lock)));
  const db::Row* r = first_row(rows);
  if (!r) return std::optional<CircuitBreakerState>{};
  KESTAL_TRY_ASSIGN(auto s, read_breaker(*r));
  return std::optional<CircuitBreakerState>(std::move(s));
}

// Null takes the fallback, which is already in milliseconds. A negative value counts as 0, 2
// becomes 2000, and a huge value saturates instead of overflowing.
std::int64_t seconds_to_ms(std::optional<std::int64_t> seconds, std::int64_t fallback) {
  if (!seconds) return fallback;
  return sat_mul(std::max<std::int64_t>(*seconds, 0), 1000);
}

}  // namespace

Result<std::optional<CircuitBreakerState>> get_circuit_breaker(SqlConn c, std::string_view task_name) {
  return read_one(c, task_name, sql::Lock::None);
}

Result<std::vector<CircuitBreakerState>> list_circuit_breakers(SqlConn c) {
  KESTAL_TRY_ASSIGN(auto rows, c.query(st::select_circuit_breakers(c.dialect())));
  return read_all<CircuitBreakerState>(rows, read_breaker);
}

Result<void> save_circuit_breaker(SqlConn c, const CircuitBreakerState& state) {
  KESTAL_TRY(c.execute(st::upsert_circuit_breaker(c.dialect(), state)));
  return {};
}

// `change` gets the stored state, or an empty optional when there is no row, and answers the state
// to store, or nothing to leave the row alone. It can run twice in one call, so it must work only
// from its argument. The result is the state that stands afterwards.
Result<std::optional<CircuitBreakerState>> update_circuit_breaker(SqlConn c, std::string_view task_name,
                                                                  const BreakerChange& change) {
  return c.write_transaction(db::TxMode::Immediate,
                             [&](SqlConn tx) -> Result<std::optional<CircuitBreakerState>> {
                               auto current = read_one(tx, task_name, sql::Lock::ForUpdate);
                               if (!current) return current;
                               auto next = change(*current);
                               if (!next) return current;
                               if (*current) {
                                 KESTAL_TRY(save_circuit_breaker(tx, *next));
                                 return next;
                               }
                               // No row to lock yet: create it only if still absent. A
                               // concurrent first writer that got there before keeps its
                               // row, and the change is applied to that row instead.
                               KESTAL_TRY_ASSIGN(auto inserted,
                                                 tx.execute(st::insert_circuit_breaker_if_absent(tx.dialect(), *next)));
                               if (inserted > 0) return next;
                               // The insert lost to another writer, so `next` was computed from a
                               // missing row and is dropped. The change is worked out again from
                               // the winner's row, now read with the lock.
                               current = read_one(tx, task_name, sql::Lock::ForUpdate);
                               if (!current || !*current) return current;
                               next = change(*current);
                               if (!next) return current;
                               KESTAL_TRY(save_circuit_breaker(tx, *next));
                               return next;
                             });
}

BreakerDurations breaker_durations_ms(std::optional<std::int64_t> window_seconds,
                                      std::optional<std::int64_t> cooldown_seconds) {
  const BreakerDurations defaults;
  return {seconds_to_ms(window_seconds, defaults.window_ms), seconds_to_ms(cooldown_seconds, defaults.cooldown_ms)};
}

}  // namespace kestal::storage::sql_common
