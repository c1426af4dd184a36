/*
 * Builds the statements that load and store rate limit rows, keyed by name. SQLite reads with a
 * plain select, while PostgreSQL creates the row if absent and then reads it under a row lock;
 * save_rate_limit() writes the new state back on either.
 */
#include "kestal/statements/rate_limits.hpp"

namespace kestal::statements {
namespace {

using namespace kestal::sql;

const Table kRateLimits{"rate_limits"};
const std::vector<std::string> kRateColumns = {"key", "tokens", "max_tokens", "refill_rate", "last_refill"};

}  // namespace

Statement select_rate_limit(std::string_view key) {
  return Select("rate_limits", kRateLimits.cols(std::span<const std::string>(kRateColumns)))
      .where(eq(kRateLimits["key"], text(key)))
      .limit(1)
      .render(Dialect::Sqlite);
}

// $2 is bound once and used for both tokens and max_tokens, so a new row starts full: capacity 10
// stores 10 and 10.
Statement insert_rate_limit_if_absent(std::string_view key, double capacity, double refill_rate,
                                      std::int64_t now) {
  return Statement{
      "INSERT INTO rate_limits (key, tokens, max_tokens, refill_rate, last_refill) VALUES ($1, $2, $2, $3, $4) "
      "ON CONFLICT (key) DO NOTHING",
      {text(key), float8(capacity), float8(refill_rate), int8(now)},
      true};
}

// Without SKIP LOCKED this waits for another transaction holding the row, so the lock lasts until
// the caller's transaction ends.
Statement select_rate_limit_for_update(std::string_view key) {
  return Statement{"SELECT key, tokens, max_tokens, refill_rate, last_refill FROM rate_limits WHERE key = $1 FOR UPDATE",
                   {text(key)},
                   true};
}

Result<Statement> save_rate_limit(Dialect d, const RateLimitRow& r) {
  return Insert("rate_limits", kRateColumns)
      .values({text(r.key), float8(r.tokens), float8(r.max_tokens), float8(r.refill_rate), int8(r.last_refill)})
      .replace_on_sqlite()
      .on_conflict_do_update_columns({"key"}, kRateColumns)
      .render(d);
}

}  // namespace kestal::statements
