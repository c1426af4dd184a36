#include "kestal/storage/sql_common/rate_limits.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "kestal/common/saturating.hpp"

namespace kestal::storage::sql_common {

namespace st = kestal::statements;

namespace {

// SQLite: a missing bucket starts full, in memory; the save creates it.
Result<st::RateLimitRow> bucket_sqlite(SqlConn tx, std::string_view key, double capacity, double refill_rate,
                                       std::int64_t now) {
  KESTAL_TRY_ASSIGN(auto rows, tx.query(st::select_rate_limit(key)));
  const db::Row* r = first_row(rows);
  if (!r) return st::RateLimitRow{std::string(key), capacity, capacity, refill_rate, now};
  RowReader rd;
  st::RateLimitRow b{rd(r->text(0)), rd(r->f64(1)), rd(r->f64(2)), rd(r->f64(3)), rd(r->i64(4))};
  if (rd.failed()) return std::unexpected(rd.error());
  return b;
}

// PostgreSQL: seeded full when missing, then read under a row lock that
// serialises the takes of this key until commit.
Result<st::RateLimitRow> bucket_postgres(SqlConn tx, std::string_view key, double capacity, double refill_rate,
                                         std::int64_t now) {
  KESTAL_TRY(tx.execute(st::insert_rate_limit_if_absent(key, capacity, refill_rate, now)));
  KESTAL_TRY_ASSIGN(auto rows, tx.query(st::select_rate_limit_for_update(key)));
  const db::Row* r = first_row(rows);
  if (!r) return std::unexpected(CoreError::storage(fmt::format("rate limit bucket '{}' not found", key)));
  const auto pos = [&](std::string_view name) { return rows.column(name).value_or(rows.columns.size()); };
  RowReader rd;
  st::RateLimitRow b{rd(r->text(pos("key"))), rd(r->f64(pos("tokens"))), rd(r->f64(pos("max_tokens"))),
                     rd(r->f64(pos("refill_rate"))), rd(r->i64(pos("last_refill")))};
  if (rd.failed()) return std::unexpected(rd.error());
  return b;
}

}  // namespace

bool refill_and_take(st::RateLimitRow& b, double capacity, double refill_rate, std::int64_t now) {
  const std::int64_t elapsed = std::max<std::int64_t>(0, sat_sub(now, b.last_refill));
  // Multiplied before divided, the one rounding every backend's bucket must
  // share: rate * (elapsed / 1000) rounds differently and, at a token's edge,
  // grants differently. fmin returns the other operand when one is NaN.
  b.tokens = std::fmin(b.tokens + refill_rate * static_cast<double>(elapsed) / 1000.0, capacity);
  const bool taken = b.tokens >= 1.0;
  if (taken) b.tokens -= 1.0;
  b.last_refill = std::max(b.last_refill, now);
  return taken;
}

Result<bool> acquire_rate_token(SqlConn c, std::string_view key, double capacity, double refill_rate,
                                std::int64_t now) {
  return c.write_transaction(db::TxMode::Immediate, [&](SqlConn tx) -> Result<bool> {
    KESTAL_TRY_ASSIGN(auto bucket, tx.postgres() ? bucket_postgres(tx, key, capacity, refill_rate, now)
                                                 : bucket_sqlite(tx, key, capacity, refill_rate, now));
    const bool taken = refill_and_take(bucket, capacity, refill_rate, now);
    KESTAL_TRY(tx.execute(st::save_rate_limit(tx.dialect(), bucket)));
    return taken;
  });
}

}  // namespace kestal::storage::sql_common
