// Golden texts and binds of the token-bucket statements, both dialects.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "golden.hpp"
#include "kestal/statements/rate_limits.hpp"

namespace kestal::statements {
namespace {

using sql::Dialect;
using sql::Type;
using sql::testing::LITE;
using sql::testing::PG;

using sql::testing::check_all;
using sql::testing::ok;
using sql::testing::repeat;

// Checks the statements that read, seed, lock and save a token bucket row against exact SQL and
// binds. One sample row feeds both save cases, so the two dialects are compared on identical
// input. The read, seed and lock builders take no dialect argument: the read is expected in SQLite
// form, the other two in PostgreSQL form.
TEST(OpsRateLimitStatements, Texts) {
  const RateLimitRow row{"rate_limit:t", 4.5, 5, 2, 77};
  // Same order as the table columns. PostgreSQL needs the list twice, as $1 to $5 for the insert
  // and $6 to $10 for the update, while SQLite's REPLACE needs it once.
  const std::vector<sql::Value> v = {sql::text("rate_limit:t"), sql::float8(4.5), sql::float8(5), sql::float8(2),
                                     sql::int8(77)};
  // The seed uses $2 for both tokens and max_tokens, so a new bucket starts full and five columns
  // need four binds; an existing row is left untouched.
  check_all({
      {"select", [] { return ok(select_rate_limit("k")); },
       "SELECT `rate_limits`.`key`, `rate_limits`.`tokens`, `rate_limits`.`max_tokens`, `rate_limits`.`refill_rate`, "
       "`rate_limits`.`last_refill` FROM `rate_limits` WHERE (`rate_limits`.`key` = ?) LIMIT ?",
       {sql::text("k"), sql::int8(1)}},
      {"seed", [] { return ok(insert_rate_limit_if_absent("k", 5, 2, 77)); },
       "INSERT INTO rate_limits (key, tokens, max_tokens, refill_rate, last_refill) VALUES ($1, $2, $2, $3, $4) ON "
       "CONFLICT (key) DO NOTHING",
       {sql::text("k"), sql::float8(5), sql::float8(2), sql::int8(77)}},
      {"lock", [] { return ok(select_rate_limit_for_update("k")); },
       "SELECT key, tokens, max_tokens, refill_rate, last_refill FROM rate_limits WHERE key = $1 FOR UPDATE",
       {sql::text("k")}},
      {"save pg", [&] { return save_rate_limit(PG, row); },
       "INSERT INTO \"rate_limits\" (\"key\", \"tokens\", \"max_tokens\", \"refill_rate\", \"last_refill\") VALUES "
       "($1, $2, $3, $4, $5) ON CONFLICT (\"key\") DO UPDATE SET \"key\" = $6, \"tokens\" = $7, \"max_tokens\" = $8, "
       "\"refill_rate\" = $9, \"last_refill\" = $10",
       repeat(v, v)},
      {"save sqlite", [&] { return save_rate_limit(LITE, row); },
       "REPLACE INTO `rate_limits` (`key`, `tokens`, `max_tokens`, `refill_rate`, `last_refill`) VALUES (?, ?, ?, ?, "
       "?)",
       v},
  });
}

}  // namespace
}  // namespace kestal::statements
