// Golden texts and binds of the operational-table statements, both dialects.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "golden.hpp"
#include "kestal/statements/breakers.hpp"
#include "kestal/statements/locks.hpp"
#include "kestal/statements/metrics.hpp"
#include "kestal/statements/periodic.hpp"
#include "kestal/statements/rate_limits.hpp"
#include "kestal/statements/settings.hpp"
#include "kestal/statements/steps.hpp"
#include "kestal/statements/task_logs.hpp"
#include "kestal/statements/workers.hpp"

namespace kestal::statements {
namespace {

using sql::Dialect;
using sql::Type;
// Postgres texts quote names with double quotes and number their placeholders $1, $2 and so on.
// The number is part of the golden text, so adding or dropping one bind shifts the digits of those
// after it.
constexpr Dialect PG = Dialect::Postgres;
// SQLite texts quote names with backticks and use a bare ? for each bind. Two swapped binds leave
// the text unchanged here, so only the expected value list pins their order.
constexpr Dialect LITE = Dialect::Sqlite;

using sql::testing::check_all;
using sql::testing::ok;

// Joins two bind lists, a first and then b. The Postgres upserts bind the VALUES part and the SET
// part separately, so the expected list is one after the other. The two parts need not be equal: a
// row with absent optionals passes a shorter list for a and a longer one with typed NULLs for b.
std::vector<sql::Value> repeat(const std::vector<sql::Value>& a, const std::vector<sql::Value>& b) {
  auto out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// ---------------------------------------------------------------- workers

WorkerRow full_worker() {
  // Filled by position, so the order must follow the member order of WorkerRow. Several neighbours
  // are strings, and swapping two of them would still compile and only show up as wrong binds.
  // Each optional column has a value here, which gives 15 binds for 15 columns.
  return WorkerRow{"w1", 1000, "default", "active", "t", "r", "h", 4, 1000, "host", 42, "prefork",
                   "python", "2.0.0", "abcdef0123456789"};
}

// Sets the six required fields by name and leaves the rest as WorkerRow default-constructs them.
// The cases below rely on those being empty: tags, resources, resource_health, hostname, pid,
// pool_type, sdk, sdk_version and registry_fingerprint.
WorkerRow bare_worker() {
  WorkerRow w;
  w.worker_id = "w1";
  w.last_heartbeat = 1000;
  w.queues = "default";
  w.status = "active";
  w.threads = 2;
  w.started_at = 1000;
  return w;
}

// Stops right after VALUES so that a case can append its own placeholder list. The full and the
// bare row can share it because the Postgres insert names all 15 columns either way and writes
// DEFAULT where an optional is absent.
constexpr const char* kPgWorkerInsert =
    "INSERT INTO \"workers\" (\"worker_id\", \"last_heartbeat\", \"queues\", \"status\", \"tags\", \"resources\", "
    "\"resource_health\", \"threads\", \"started_at\", \"hostname\", \"pid\", \"pool_type\", \"sdk\", \"sdk_version\", "
    "\"registry_fingerprint\") VALUES ";

// Covers both ways an upsert is written. Postgres uses ON CONFLICT DO UPDATE and binds the row a
// second time for the SET list. SQLite uses REPLACE, which binds it once.
TEST(OpsWorkerStatements, UpsertWritesEveryColumnInBothDialects) {
  const auto full = full_worker();
  // Listed in column order, because the same list serves as the VALUES binds, the SET binds and
  // the SQLite binds. Note the widths: heartbeat and start time are int8, threads and pid are
  // int4.
  const std::vector<sql::Value> full_values = {
      sql::text("w1"),   sql::int8(1000),     sql::text("default"), sql::text("active"), sql::text("t"),
      sql::text("r"),    sql::text("h"),      sql::int4(4),         sql::int8(1000),     sql::text("host"),
      sql::int4(42),     sql::text("prefork"), sql::text("python"), sql::text("2.0.0"),  sql::text("abcdef0123456789")};
  const auto bare = bare_worker();
  // An absent optional contributes no bind to VALUES, in either dialect, so six values remain. In
  // the Postgres text threads therefore takes $5, although it is the eighth column, and started_at
  // takes $6.
  const std::vector<sql::Value> bare_values = {sql::text("w1"), sql::int8(1000), sql::text("default"),
                                               sql::text("active"), sql::int4(2), sql::int8(1000)};
  // On conflict every column is set; an absent optional is written as NULL so
  // that a re-registration never keeps a stale hostname or pid.
  const std::vector<sql::Value> bare_set = {
      sql::text("w1"), sql::int8(1000), sql::text("default"), sql::text("active"), sql::null_of(Type::Text),
      sql::null_of(Type::Text), sql::null_of(Type::Text), sql::int4(2), sql::int8(1000), sql::null_of(Type::Text),
      sql::null_of(Type::Int4), sql::null_of(Type::Text), sql::null_of(Type::Text), sql::null_of(Type::Text),
      sql::null_of(Type::Text)};
  // The placeholders are written as $N1 to $N15, counted within the SET list. Their final numbers
  // depend on how many binds VALUES used, so they are filled in per case by the lambda below.
  const std::string set_list =
      " ON CONFLICT (\"worker_id\") DO UPDATE SET \"worker_id\" = $N1, \"last_heartbeat\" = $N2, \"queues\" = $N3, "
      "\"status\" = $N4, \"tags\" = $N5, \"resources\" = $N6, \"resource_health\" = $N7, \"threads\" = $N8, "
      "\"started_at\" = $N9, \"hostname\" = $N10, \"pid\" = $N11, \"pool_type\" = $N12, \"sdk\" = $N13, "
      "\"sdk_version\" = $N14, \"registry_fingerprint\" = $N15";
  // Turns marker $Nk into $(first + k - 1), where first is the first number not used by VALUES.
  // With first = 16 the list runs from $16 to $30; with first = 7 it runs from $7 to $21.
  auto numbered = [&](int first) {
    std::string s = set_list;
    // Has to count down, since $N1 is also the start of $N10 to $N15. Counting up with first = 16
    // would replace the front of $N10 at once and leave $160 instead of $25.
    for (int i = 15; i >= 1; --i) {
      const std::string from = "$N" + std::to_string(i);
      // Searching again from the start terminates because the replacement is a dollar sign
      // followed by digits and so never contains a marker itself.
      for (auto p = s.find(from); p != std::string::npos; p = s.find(from))
        s.replace(p, from.size(), "$" + std::to_string(first + i - 1));
    }
    return s;
  };
  // Each case holds a label, a callable that builds the statement, the expected text and the
  // expected binds in placeholder order. The bare Postgres case has 6 + 15 = 21 binds. SQLite
  // leaves absent columns out altogether; since REPLACE deletes the conflicting row and inserts a
  // new one, those columns fall back to their defaults and keep nothing from the old row.
  check_all({
      {"pg full", [&] { return upsert_worker(PG, full); },
       std::string(kPgWorkerInsert) +
           "($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15)" + numbered(16),
       repeat(full_values, full_values)},
      {"pg bare", [&] { return upsert_worker(PG, bare); },
       std::string(kPgWorkerInsert) +
           "($1, $2, $3, $4, DEFAULT, DEFAULT, DEFAULT, $5, $6, DEFAULT, DEFAULT, DEFAULT, DEFAULT, DEFAULT, DEFAULT)" +
           numbered(7),
       repeat(bare_values, bare_set)},
      {"sqlite full", [&] { return upsert_worker(LITE, full); },
       "REPLACE INTO `workers` (`worker_id`, `last_heartbeat`, `queues`, `status`, `tags`, `resources`, "
       "`resource_health`, `threads`, `started_at`, `hostname`, `pid`, `pool_type`, `sdk`, `sdk_version`, "
       "`registry_fingerprint`) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
       full_values},
      {"sqlite bare", [&] { return upsert_worker(LITE, bare); },
       "REPLACE INTO `workers` (`worker_id`, `last_heartbeat`, `queues`, `status`, `threads`, `started_at`) "
       "VALUES (?, ?, ?, ?, ?, ?)",
       bare_values},
  });
}

// Pins the statements around worker liveness. The stale test is strict and the live test is its
// exact complement, so with a cutoff of 100 a heartbeat of 99 is stale and one of 100 is live; no
// worker with a heartbeat falls into both sets or neither.
TEST(OpsWorkerStatements, ReadsUpdatesAndReaping) {
  // The stale delete repeats the cutoff next to the ids, so a worker that sent a heartbeat after
  // its id was collected no longer matches and survives. Postgres takes the ids as one array bind,
  // which keeps the text the same for any number of ids. SQLite expands them to one ? each, so the
  // cutoff is the fourth bind for three ids; for an empty list it writes 1=0, which matches no
  // row, and the cutoff is still bound.
  check_all({
      {"select pg", [] { return ok(select_workers(PG)); },
       "SELECT \"workers\".\"worker_id\", \"workers\".\"last_heartbeat\", \"workers\".\"queues\", "
       "\"workers\".\"status\", \"workers\".\"tags\", \"workers\".\"resources\", \"workers\".\"resource_health\", "
       "\"workers\".\"threads\", \"workers\".\"started_at\", \"workers\".\"hostname\", \"workers\".\"pid\", "
       "\"workers\".\"pool_type\", \"workers\".\"sdk\", \"workers\".\"sdk_version\", "
       "\"workers\".\"registry_fingerprint\" FROM \"workers\"",
       {}},
      {"delete", [] { return ok(delete_worker(PG, "w1")); },
       "DELETE FROM \"workers\" WHERE (\"workers\".\"worker_id\" = $1)", {sql::text("w1")}},
      {"heartbeat with health", [] { return update_worker_heartbeat(PG, 7, std::string("ok"), "w1"); },
       "UPDATE \"workers\" SET \"last_heartbeat\" = $1, \"resource_health\" = $2 WHERE (\"workers\".\"worker_id\" = $3)",
       {sql::int8(7), sql::text("ok"), sql::text("w1")}},
      {"heartbeat without health writes NULL", [] { return update_worker_heartbeat(LITE, 7, std::nullopt, "w1"); },
       "UPDATE `workers` SET `last_heartbeat` = ?, `resource_health` = ? WHERE (`workers`.`worker_id` = ?)",
       {sql::int8(7), sql::null_of(Type::Text), sql::text("w1")}},
      {"status", [] { return update_worker_status(PG, "draining", "w1"); },
       "UPDATE \"workers\" SET \"status\" = $1 WHERE (\"workers\".\"worker_id\" = $2)",
       {sql::text("draining"), sql::text("w1")}},
      {"stale", [] { return ok(select_stale_worker_ids(PG, 100)); },
       "SELECT \"workers\".\"worker_id\" FROM \"workers\" WHERE (\"workers\".\"last_heartbeat\" < $1)",
       {sql::int8(100)}},
      {"stale locked", [] { return ok(select_stale_worker_ids(PG, 100, sql::Lock::ForUpdate)); },
       "SELECT \"workers\".\"worker_id\" FROM \"workers\" WHERE (\"workers\".\"last_heartbeat\" < $1) FOR UPDATE",
       {sql::int8(100)}},
      {"live", [] { return ok(select_live_worker_ids(LITE, 100)); },
       "SELECT `workers`.`worker_id` FROM `workers` WHERE (`workers`.`last_heartbeat` >= ?)", {sql::int8(100)}},
      {"delete stale pg", [] { return ok(delete_stale_workers(PG, {"a", "b", "c"}, 100)); },
       "DELETE FROM \"workers\" WHERE ((\"workers\".\"worker_id\" = ANY($1)) AND (\"workers\".\"last_heartbeat\" < $2))",
       {sql::text_list(std::vector<std::string>{"a", "b", "c"}), sql::int8(100)}},
      {"delete stale sqlite, three ids", [] { return ok(delete_stale_workers(LITE, {"a", "b", "c"}, 100)); },
       "DELETE FROM `workers` WHERE ((`workers`.`worker_id` IN (?, ?, ?)) AND (`workers`.`last_heartbeat` < ?))",
       {sql::text("a"), sql::text("b"), sql::text("c"), sql::int8(100)}},
      {"delete stale sqlite, no ids", [] { return ok(delete_stale_workers(LITE, {}, 100)); },
       "DELETE FROM `workers` WHERE ((1=0) AND (`workers`.`last_heartbeat` < ?))", {sql::int8(100)}},
  });
}

// ---------------------------------------------------------------- locks

TEST(OpsLockStatements, Texts) {
  // Acquired at 10 and expiring at 20, given by position. The two times differ so that exchanging
  // them would change the expected binds of the insert and the replace.
  const DistributedLockRow row{"kestal:reaper", "me", 10, 20};
  // Taking over a lock filters on the name alone, so the statement itself checks neither the old
  // owner nor the expiry; that has to be settled before it runs. Extending and releasing also
  // compare owner_id, and affect no row once someone else owns the lock. The locking read uses
  // SKIP LOCKED: a row held by another transaction is left out instead of waited for, so an empty
  // result does not prove that the lock is absent. Reaping is inclusive, so expires_at = 5 goes at
  // time 5.
  check_all({
      {"select", [] { return ok(select_lock(PG, "L")); },
       "SELECT \"distributed_locks\".\"lock_name\", \"distributed_locks\".\"owner_id\", "
       "\"distributed_locks\".\"acquired_at\", \"distributed_locks\".\"expires_at\" FROM \"distributed_locks\" "
       "WHERE (\"distributed_locks\".\"lock_name\" = $1) LIMIT $2",
       {sql::text("L"), sql::int8(1)}},
      {"select for update", [] { return ok(select_lock_for_update("L")); },
       "SELECT lock_name, owner_id, acquired_at, expires_at FROM distributed_locks WHERE lock_name = $1 FOR UPDATE "
       "SKIP LOCKED",
       {sql::text("L")}},
      {"insert if absent", [&] { return insert_lock_if_absent(row); },
       "INSERT INTO \"distributed_locks\" (\"lock_name\", \"owner_id\", \"acquired_at\", \"expires_at\") VALUES ($1, "
       "$2, $3, $4) ON CONFLICT (\"lock_name\") DO NOTHING",
       {sql::text("kestal:reaper"), sql::text("me"), sql::int8(10), sql::int8(20)}},
      {"take over", [] { return take_over_lock("me", 10, 20, "L"); },
       "UPDATE \"distributed_locks\" SET \"owner_id\" = $1, \"acquired_at\" = $2, \"expires_at\" = $3 WHERE "
       "(\"distributed_locks\".\"lock_name\" = $4)",
       {sql::text("me"), sql::int8(10), sql::int8(20), sql::text("L")}},
      {"replace", [&] { return replace_lock(row); },
       "REPLACE INTO `distributed_locks` (`lock_name`, `owner_id`, `acquired_at`, `expires_at`) VALUES (?, ?, ?, ?)",
       {sql::text("kestal:reaper"), sql::text("me"), sql::int8(10), sql::int8(20)}},
      {"extend", [] { return update_lock_expiry(PG, 99, "L", "me"); },
       "UPDATE \"distributed_locks\" SET \"expires_at\" = $1 WHERE ((\"distributed_locks\".\"lock_name\" = $2) AND "
       "(\"distributed_locks\".\"owner_id\" = $3))",
       {sql::int8(99), sql::text("L"), sql::text("me")}},
      {"release", [] { return ok(delete_owned_lock(LITE, "L", "me")); },
       "DELETE FROM `distributed_locks` WHERE ((`distributed_locks`.`lock_name` = ?) AND "
       "(`distributed_locks`.`owner_id` = ?))",
       {sql::text("L"), sql::text("me")}},
      {"reap", [] { return ok(delete_expired_locks(PG, 5)); },
       "DELETE FROM \"distributed_locks\" WHERE (\"distributed_locks\".\"expires_at\" <= $1)", {sql::int8(5)}},
  });
}

// ---------------------------------------------------------------- settings

TEST(OpsSettingStatements, Texts) {
  // Both dialects upsert with ON CONFLICT here, and the key stays out of the SET list. Value and
  // time are bound twice, which gives five binds for three columns. The compare-and-set puts the
  // old value in its WHERE, so it changes no row when the key is missing or the value has moved
  // on; the affected row count tells the caller which way it went. Its binds follow the text: new
  // value and time first, then key and old value.
  check_all({
      {"select all", [] { return ok(select_settings(LITE)); },
       "SELECT `dashboard_settings`.`key`, `dashboard_settings`.`value`, `dashboard_settings`.`updated_at` FROM "
       "`dashboard_settings`",
       {}},
      {"select one", [] { return ok(select_setting(PG, "k")); },
       "SELECT \"dashboard_settings\".\"key\", \"dashboard_settings\".\"value\", \"dashboard_settings\".\"updated_at\" "
       "FROM \"dashboard_settings\" WHERE (\"dashboard_settings\".\"key\" = $1) LIMIT $2",
       {sql::text("k"), sql::int8(1)}},
      {"upsert pg", [] { return upsert_setting(PG, "k", "v", 9); },
       "INSERT INTO \"dashboard_settings\" (\"key\", \"value\", \"updated_at\") VALUES ($1, $2, $3) ON CONFLICT "
       "(\"key\") DO UPDATE SET \"value\" = $4, \"updated_at\" = $5",
       {sql::text("k"), sql::text("v"), sql::int8(9), sql::text("v"), sql::int8(9)}},
      {"upsert sqlite is no REPLACE", [] { return upsert_setting(LITE, "k", "v", 9); },
       "INSERT INTO `dashboard_settings` (`key`, `value`, `updated_at`) VALUES (?, ?, ?) ON CONFLICT (`key`) DO "
       "UPDATE SET `value` = ?, `updated_at` = ?",
       {sql::text("k"), sql::text("v"), sql::int8(9), sql::text("v"), sql::int8(9)}},
      {"insert if absent has no target", [] { return insert_setting_if_absent(LITE, "k", "v", 9); },
       "INSERT INTO `dashboard_settings` (`key`, `value`, `updated_at`) VALUES (?, ?, ?) ON CONFLICT DO NOTHING",
       {sql::text("k"), sql::text("v"), sql::int8(9)}},
      {"compare and set", [] { return update_setting_if_equal(PG, "new", 9, "k", "old"); },
       "UPDATE \"dashboard_settings\" SET \"value\" = $1, \"updated_at\" = $2 WHERE "
       "((\"dashboard_settings\".\"key\" = $3) AND (\"dashboard_settings\".\"value\" = $4))",
       {sql::text("new"), sql::int8(9), sql::text("k"), sql::text("old")}},
      {"delete", [] { return ok(delete_setting_row(PG, "k")); },
       "DELETE FROM \"dashboard_settings\" WHERE (\"dashboard_settings\".\"key\" = $1)", {sql::text("k")}},
  });
}

// ---------------------------------------------------------------- rate limits and breakers

TEST(OpsRateLimitStatements, Texts) {
  // Tokens (4.5) and capacity (5) differ on purpose of the bind check: a builder that wrote one
  // into the other's column would produce a different list. The order is key, tokens, max_tokens,
  // refill_rate, last_refill.
  const RateLimitRow row{"rate_limit:t", 4.5, 5, 2, 77};
  // Serves once for SQLite and twice in a row for Postgres, where the key is also part of the SET
  // list. That makes ten binds, $1 to $10, for five columns.
  const std::vector<sql::Value> v = {sql::text("rate_limit:t"), sql::float8(4.5), sql::float8(5), sql::float8(2),
                                     sql::int8(77)};
  // The seed uses $2 for both tokens and max_tokens, so a new bucket starts full and four binds
  // fill five columns. It does nothing if the key exists, so seeding again cannot refill a bucket.
  // FOR UPDATE can lock only a row that exists, which is why a seed belongs before the locking
  // read. That read has no SKIP LOCKED, so a second transaction on the same key waits for the
  // first.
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

// A breaker with no recorded times. State, counters and the half-open settings keep the defaults
// of CircuitBreakerState. The expected binds are read back from the same object, so a changed
// default does not need new numbers in the test.
CircuitBreakerState closed_breaker() {
  CircuitBreakerState s;
  s.task_name = "t";
  s.threshold = 5;
  s.window_ms = 60000;
  s.cooldown_ms = 300000;
  return s;
}

// Checks the breaker upsert with the three optional times present and absent, because the Postgres
// text treats an absent time differently in VALUES and in SET.
TEST(OpsBreakerStatements, Texts) {
  auto closed = closed_breaker();
  auto opened = closed;
  // The three times get different values, 10, 11 and 12, so that a mix-up between the neighbouring
  // int8 columns would show in the binds.
  opened.state = 1;
  opened.failure_count = 5;
  opened.last_failure_at = 10;
  opened.opened_at = 11;
  opened.half_open_at = 12;
  // Shared by both Postgres cases, as the insert names all 14 columns whether or not the times are
  // present. The names list and the value slots below must keep this same order.
  const std::string cols =
      "(\"task_name\", \"state\", \"failure_count\", \"last_failure_at\", \"opened_at\", \"half_open_at\", "
      "\"threshold\", \"window_ms\", \"cooldown_ms\", \"half_open_max_probes\", \"half_open_success_rate\", "
      "\"half_open_probe_count\", \"half_open_success_count\", \"half_open_failure_count\")";
  // Builds the SET list with consecutive numbers starting at n, the first one after the VALUES
  // binds. All times present uses $1 to $14, so n = 15 and the list ends at $28. Without times
  // VALUES uses 11 binds, so n = 12 and it ends at $25.
  auto set_from = [](int n) {
    const char* names[] = {"task_name",   "state",       "failure_count",        "last_failure_at",
                           "opened_at",   "half_open_at", "threshold",           "window_ms",
                           "cooldown_ms", "half_open_max_probes", "half_open_success_rate",
                           "half_open_probe_count", "half_open_success_count", "half_open_failure_count"};
    std::string s = " ON CONFLICT (\"task_name\") DO UPDATE SET ";
    for (int i = 0; i < 14; ++i) s += (i ? ", \"" : "\"") + std::string(names[i]) + "\" = $" + std::to_string(n + i);
    return s;
  };
  // Gives the binds of one state in column order. With nulls false an absent time yields no bind,
  // as VALUES and the SQLite column list need; with nulls true it yields a typed NULL, as SET
  // needs.
  auto values = [](const CircuitBreakerState& s, bool nulls) {
    // The outer optional says whether there is a bind at all, which is not the same as binding
    // NULL. An empty result means the slot is dropped; a NULL of type Int8 is a real bind that
    // takes up a placeholder.
    auto t = [&](const std::optional<std::int64_t>& v) {
      return v ? std::optional<sql::Value>(sql::int8(*v))
               : (nulls ? std::optional<sql::Value>(sql::null_of(Type::Int8)) : std::nullopt);
    };
    // One slot per column, 14 in total. Only the three times can be empty, so the list filtered
    // below has either 14 or 11 entries.
    std::vector<std::optional<sql::Value>> all = {
        sql::text(s.task_name), sql::int4(s.state), sql::int4(s.failure_count), t(s.last_failure_at),
        t(s.opened_at), t(s.half_open_at), sql::int4(s.threshold), sql::int8(s.window_ms), sql::int8(s.cooldown_ms),
        sql::int4(s.half_open_max_probes), sql::float8(s.half_open_success_rate),
        sql::int4(s.half_open_probe_count), sql::int4(s.half_open_success_count),
        sql::int4(s.half_open_failure_count)};
    std::vector<sql::Value> out;
    // Skipping empty slots keeps the order of the others. For the closed breaker threshold moves
    // up from seventh to fourth place, which matches the $4 after the three DEFAULTs.
    for (auto& v : all)
      if (v) out.push_back(*v);
    return out;
  };
  // The closed Postgres case binds 11 + 14 = 25 values. An absent time must be set to NULL on
  // conflict, or a breaker that closes again would keep the opened_at of its last opening. SQLite
  // needs no such NULLs, because REPLACE drops the old row.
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

// ---------------------------------------------------------------- periodic

PeriodicEntry periodic_entry(bool with_optionals) {
  // Produces one schedule in two shapes. The flag controls args, kwargs and timezone together; the
  // required fields are the same in both, so the expected lists differ just by those three.
  PeriodicEntry e;
  e.name = "nightly";
  e.task_name = "report";
  e.cron_expr = "0 0 * * *";
  e.queue = "default";
  e.enabled = true;
  e.next_run = 500;
  if (with_optionals) {
    // Lengths two and one keep args and kwargs apart, so exchanged byte columns cannot pass
    // unnoticed.
    e.args = sql::Bytes{1, 2};
    e.kwargs = sql::Bytes{3};
    e.timezone = "Europe/Paris";
  }
  return e;
}

// Besides the upsert this pins the scheduler's reads and updates, including the conditional update
// by which a due run is claimed.
TEST(OpsPeriodicStatements, Texts) {
  const auto bare = periodic_entry(false);
  const auto full = periodic_entry(true);
  // Nine columns, without last_run. A fresh row thus gets that column's default, while the
  // conflict branch below does set it.
  const std::string cols =
      "(\"name\", \"task_name\", \"cron_expr\", \"args\", \"kwargs\", \"queue\", \"enabled\", \"next_run\", "
      "\"timezone\")";
  // Three of the nine columns are DEFAULT and bind nothing, which leaves six values; queue, the
  // sixth column, becomes $4.
  const std::vector<sql::Value> bare_v = {sql::text("nightly"), sql::text("report"), sql::text("0 0 * * *"),
                                          sql::text("default"), sql::boolean(true), sql::int8(500)};
  // Ten values, one per assigned column. NULLs stand for args, kwargs and timezone, each with the
  // type of its column, and the last one is for last_run. Registering an existing name again
  // therefore clears its last run.
  const std::vector<sql::Value> bare_set = {
      sql::text("nightly"), sql::text("report"), sql::text("0 0 * * *"), sql::null_of(Type::Bytes),
      sql::null_of(Type::Bytes), sql::text("default"), sql::boolean(true), sql::int8(500), sql::null_of(Type::Text),
      sql::null_of(Type::Int8)};
  const std::vector<sql::Value> full_v = {sql::text("nightly"), sql::text("report"), sql::text("0 0 * * *"),
                                          sql::bytes(std::vector<std::uint8_t>{1, 2}),
                                          sql::bytes(std::vector<std::uint8_t>{3}), sql::text("default"),
                                          sql::boolean(true), sql::int8(500), sql::text("Europe/Paris")};
  // Even with all optionals given, the SET list is one longer than VALUES: last_run is still
  // written as NULL at the end. That gives 9 + 10 = 19 binds.
  auto full_set = full_v;
  full_set.push_back(sql::null_of(Type::Int8));
  // Numbers ten assignments upwards from n: $7 to $16 for the bare entry, $10 to $19 for the full
  // one. last_run comes last here, whereas the select list below has it between enabled and
  // next_run.
  auto set_from = [](int n) {
    const char* names[] = {"name",  "task_name", "cron_expr", "args",     "kwargs",
                           "queue", "enabled",   "next_run",  "timezone", "last_run"};
    std::string s = " ON CONFLICT (\"name\") DO UPDATE SET ";
    for (int i = 0; i < 10; ++i) s += (i ? ", \"" : "\"") + std::string(names[i]) + "\" = $" + std::to_string(n + i);
    return s;
  };
  // Has no WHERE, so it is the complete text of the list case and the front part of the due case.
  // The two reads thereby keep the same columns in the same order.
  const std::string select_list =
      "SELECT \"periodic_tasks\".\"name\", \"periodic_tasks\".\"task_name\", \"periodic_tasks\".\"cron_expr\", "
      "\"periodic_tasks\".\"args\", \"periodic_tasks\".\"kwargs\", \"periodic_tasks\".\"queue\", "
      "\"periodic_tasks\".\"enabled\", \"periodic_tasks\".\"last_run\", \"periodic_tasks\".\"next_run\", "
      "\"periodic_tasks\".\"timezone\" FROM \"periodic_tasks\"";
  // A task is due when it is enabled and next_run is at or before the given time, so 600 is due at
  // 600. Claiming also compares next_run with the value the caller read: the first claim moves it
  // from 1 to 2, and a second one still expecting 1 matches no row, so one run has one winner. The
  // plain run-times update has no such guard.
  check_all({
      {"pg without optionals", [&] { return upsert_periodic_task(PG, bare); },
       "INSERT INTO \"periodic_tasks\" " + cols + " VALUES ($1, $2, $3, DEFAULT, DEFAULT, $4, $5, $6, DEFAULT)" +
           set_from(7),
       repeat(bare_v, bare_set)},
      {"pg with optionals", [&] { return upsert_periodic_task(PG, full); },
       "INSERT INTO \"periodic_tasks\" " + cols + " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)" + set_from(10),
       repeat(full_v, full_set)},
      {"sqlite without optionals", [&] { return upsert_periodic_task(LITE, bare); },
       "REPLACE INTO `periodic_tasks` (`name`, `task_name`, `cron_expr`, `queue`, `enabled`, `next_run`) VALUES (?, "
       "?, ?, ?, ?, ?)",
       bare_v},
      {"list", [] { return ok(select_periodic_tasks(PG)); }, select_list, {}},
      {"due", [] { return ok(select_due_periodic_tasks(PG, 600)); },
       select_list +
           " WHERE ((\"periodic_tasks\".\"enabled\" = $1) AND (\"periodic_tasks\".\"next_run\" <= $2))",
       {sql::boolean(true), sql::int8(600)}},
      {"delete", [] { return ok(delete_periodic_task(LITE, "n")); },
       "DELETE FROM `periodic_tasks` WHERE (`periodic_tasks`.`name` = ?)", {sql::text("n")}},
      {"enable", [] { return update_periodic_enabled(PG, false, "n"); },
       "UPDATE \"periodic_tasks\" SET \"enabled\" = $1 WHERE (\"periodic_tasks\".\"name\" = $2)",
       {sql::boolean(false), sql::text("n")}},
      {"run times", [] { return update_periodic_run_times(PG, 1, 2, "n"); },
       "UPDATE \"periodic_tasks\" SET \"last_run\" = $1, \"next_run\" = $2 WHERE (\"periodic_tasks\".\"name\" = $3)",
       {sql::int8(1), sql::int8(2), sql::text("n")}},
      {"claim a due run", [] { return claim_periodic_run(PG, 1, 2, "n", 1); },
       "UPDATE \"periodic_tasks\" SET \"last_run\" = $1, \"next_run\" = $2 WHERE ((\"periodic_tasks\".\"name\" = $3) "
       "AND (\"periodic_tasks\".\"next_run\" = $4))",
       {sql::int8(1), sql::int8(2), sql::text("n"), sql::int8(1)}},
  });
}

// ---------------------------------------------------------------- steps

TEST(OpsStepStatements, Texts) {
  // The two rows complement each other. This one has a result but no namespace and no wake_at; the
  // sleep row has both of those and no result. Together they show each optional column of a step
  // both present and absent.
  JobStepRow run{"id1", "j", std::nullopt, "a:1", 0, "run", sql::Bytes{9}, 1, std::nullopt, 50};
  JobStepRow sleep{"id2", "j", std::string("ns"), "s#0", 1, "sleep", std::nullopt, 0, 900, 50};
  // All ten columns in table order, used for both Postgres inserts; absent optionals become
  // DEFAULT in VALUES. SQLite shortens the column list instead, so its case spells out its own.
  const std::string cols =
      "(\"id\", \"job_id\", \"namespace\", \"step_key\", \"seq\", \"kind\", \"result\", \"result_len\", \"wake_at\", "
      "\"created_at\")";
  // The inserts have no conflict clause, so a row that breaks a unique constraint is reported as
  // an error and not skipped. result_len is not optional: the sleep step binds 0 although its
  // result is DEFAULT. For a job without steps COUNT gives 0 but SUM gives NULL, which the reader
  // of the sum must handle. Leaving out the namespace on a page removes the filter; it does not
  // search for rows whose namespace is NULL.
  check_all({
      {"run without namespace, pg", [&] { return insert_job_step(PG, run); },
       "INSERT INTO \"job_steps\" " + cols + " VALUES ($1, $2, DEFAULT, $3, $4, $5, $6, $7, DEFAULT, $8)",
       {sql::text("id1"), sql::text("j"), sql::text("a:1"), sql::int4(0), sql::text("run"),
        sql::bytes(std::vector<std::uint8_t>{9}), sql::int4(1), sql::int8(50)}},
      {"run without namespace, sqlite", [&] { return insert_job_step(LITE, run); },
       "INSERT INTO `job_steps` (`id`, `job_id`, `step_key`, `seq`, `kind`, `result`, `result_len`, `created_at`) "
       "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
       {sql::text("id1"), sql::text("j"), sql::text("a:1"), sql::int4(0), sql::text("run"),
        sql::bytes(std::vector<std::uint8_t>{9}), sql::int4(1), sql::int8(50)}},
      {"sleep, pg", [&] { return insert_job_step(PG, sleep); },
       "INSERT INTO \"job_steps\" " + cols + " VALUES ($1, $2, $3, $4, $5, $6, DEFAULT, $7, $8, $9)",
       {sql::text("id2"), sql::text("j"), sql::text("ns"), sql::text("s#0"), sql::int4(1), sql::text("sleep"),
        sql::int4(0), sql::int8(900), sql::int8(50)}},
      {"count", [] { return ok(count_job_steps(PG, "j")); },
       "SELECT COUNT(*) FROM \"job_steps\" WHERE (\"job_steps\".\"job_id\" = $1)", {sql::text("j")}},
      {"sum", [] { return ok(sum_job_step_bytes(PG, "j")); },
       "SELECT sum(\"job_steps\".\"result_len\") FROM \"job_steps\" WHERE (\"job_steps\".\"job_id\" = $1) LIMIT $2",
       {sql::text("j"), sql::int8(1)}},
      {"at seq", [] { return ok(select_step_at_seq(LITE, "j", 3)); },
       "SELECT `job_steps`.`step_key`, `job_steps`.`kind`, `job_steps`.`result` FROM `job_steps` WHERE "
       "((`job_steps`.`job_id` = ?) AND (`job_steps`.`seq` = ?)) LIMIT ?",
       {sql::text("j"), sql::int4(3), sql::int8(1)}},
      {"sleep at seq", [] { return ok(select_sleep_step_at_seq(PG, "j", 3)); },
       "SELECT \"job_steps\".\"step_key\", \"job_steps\".\"kind\", \"job_steps\".\"wake_at\" FROM \"job_steps\" WHERE "
       "((\"job_steps\".\"job_id\" = $1) AND (\"job_steps\".\"seq\" = $2)) LIMIT $3",
       {sql::text("j"), sql::int4(3), sql::int8(1)}},
      {"seq by key", [] { return ok(select_step_seq_by_key(PG, "j", "k")); },
       "SELECT \"job_steps\".\"seq\" FROM \"job_steps\" WHERE ((\"job_steps\".\"job_id\" = $1) AND "
       "(\"job_steps\".\"step_key\" = $2)) LIMIT $3",
       {sql::text("j"), sql::text("k"), sql::int8(1)}},
      {"delete", [] { return ok(delete_job_steps_for_job(LITE, "j")); },
       "DELETE FROM `job_steps` WHERE (`job_steps`.`job_id` = ?)", {sql::text("j")}},
      {"page with namespace", [] { return ok(select_job_steps_page(PG, "j", std::string("ns"))); },
       "SELECT \"job_steps\".\"id\", \"job_steps\".\"job_id\", \"job_steps\".\"namespace\", \"job_steps\".\"step_key\", "
       "\"job_steps\".\"seq\", \"job_steps\".\"kind\", \"job_steps\".\"result\", \"job_steps\".\"result_len\", "
       "\"job_steps\".\"wake_at\", \"job_steps\".\"created_at\" FROM \"job_steps\" WHERE "
       "((\"job_steps\".\"job_id\" = $1) AND (\"job_steps\".\"namespace\" = $2)) ORDER BY \"job_steps\".\"seq\" ASC",
       {sql::text("j"), sql::text("ns")}},
      {"page without namespace", [] { return ok(select_job_steps_page(LITE, "j", std::nullopt)); },
       "SELECT `job_steps`.`id`, `job_steps`.`job_id`, `job_steps`.`namespace`, `job_steps`.`step_key`, "
       "`job_steps`.`seq`, `job_steps`.`kind`, `job_steps`.`result`, `job_steps`.`result_len`, `job_steps`.`wake_at`, "
       "`job_steps`.`created_at` FROM `job_steps` WHERE (`job_steps`.`job_id` = ?) ORDER BY `job_steps`.`seq` ASC",
       {sql::text("j")}},
  });
}

// ---------------------------------------------------------------- task logs and metrics

TEST(OpsTaskLogStatements, Texts) {
  // Entries are given by position: id, job, task, level, message, extra, logged_at, namespace.
  // This one lacks extra and namespace, so six binds remain and logged_at, the seventh column,
  // becomes $6.
  LogEntry bare{"id", "j", "t", "info", "m", std::nullopt, 5, std::nullopt};
  LogEntry full{"id", "j", "t", "info", "m", std::string("x"), 5, std::string("ns")};
  // Common front of the three kinds of log read below that return whole rows. The cases append
  // just WHERE, ORDER BY and LIMIT, so a new column is added here once.
  const std::string cols =
      "SELECT \"task_logs\".\"id\", \"task_logs\".\"job_id\", \"task_logs\".\"task_name\", \"task_logs\".\"level\", "
      "\"task_logs\".\"message\", \"task_logs\".\"extra\", \"task_logs\".\"logged_at\", \"task_logs\".\"namespace\" "
      "FROM \"task_logs\"";
  // Filters that are given join the time bound in a fixed order, task, level, namespace, and each
  // AND wraps what came before; a missing one leaves no gap in the numbering. A limit of -3 is
  // bound as 0, because SQLite reads a negative LIMIT as no limit and Postgres rejects it. Ids
  // before 50 exclude a log at exactly 50 and come in batches of at most 500, which suits the
  // delete by ids. An empty id list deletes nothing in both dialects: 1=0 in SQLite, an empty
  // array in Postgres.
  check_all({
      {"insert bare pg", [&] { return insert_task_log(PG, bare); },
       "INSERT INTO \"task_logs\" (\"id\", \"job_id\", \"task_name\", \"level\", \"message\", \"extra\", "
       "\"logged_at\", \"namespace\") VALUES ($1, $2, $3, $4, $5, DEFAULT, $6, DEFAULT)",
       {sql::text("id"), sql::text("j"), sql::text("t"), sql::text("info"), sql::text("m"), sql::int8(5)}},
      {"insert bare sqlite names six columns", [&] { return insert_task_log(LITE, bare); },
       "INSERT INTO `task_logs` (`id`, `job_id`, `task_name`, `level`, `message`, `logged_at`) VALUES (?, ?, ?, ?, ?, "
       "?)",
       {sql::text("id"), sql::text("j"), sql::text("t"), sql::text("info"), sql::text("m"), sql::int8(5)}},
      {"insert full pg", [&] { return insert_task_log(PG, full); },
       "INSERT INTO \"task_logs\" (\"id\", \"job_id\", \"task_name\", \"level\", \"message\", \"extra\", "
       "\"logged_at\", \"namespace\") VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
       {sql::text("id"), sql::text("j"), sql::text("t"), sql::text("info"), sql::text("m"), sql::text("x"),
        sql::int8(5), sql::text("ns")}},
      {"per job, bounded", [] { return ok(select_task_logs_for_job(PG, "j", std::string("ns"), 100)); },
       cols +
           " WHERE ((\"task_logs\".\"job_id\" = $1) AND (\"task_logs\".\"namespace\" = $2)) ORDER BY "
           "\"task_logs\".\"logged_at\" ASC LIMIT $3",
       {sql::text("j"), sql::text("ns"), sql::int8(100)}},
      {"query, all filters",
       [] { return ok(select_task_logs_page(PG, {10, std::string("t"), std::string("error"), std::string("ns"), 5})); },
       cols +
           " WHERE ((((\"task_logs\".\"logged_at\" >= $1) AND (\"task_logs\".\"task_name\" = $2)) AND "
           "(\"task_logs\".\"level\" = $3)) AND (\"task_logs\".\"namespace\" = $4)) ORDER BY "
           "\"task_logs\".\"logged_at\" DESC LIMIT $5",
       {sql::int8(10), sql::text("t"), sql::text("error"), sql::text("ns"), sql::int8(5)}},
      {"query, level only",
       [] { return ok(select_task_logs_page(PG, {10, std::nullopt, std::string("error"), std::nullopt, 5})); },
       cols +
           " WHERE ((\"task_logs\".\"logged_at\" >= $1) AND (\"task_logs\".\"level\" = $2)) ORDER BY "
           "\"task_logs\".\"logged_at\" DESC LIMIT $3",
       {sql::int8(10), sql::text("error"), sql::int8(5)}},
      {"query, negative limit reads nothing",
       [] { return ok(select_task_logs_page(PG, {10, std::nullopt, std::nullopt, std::nullopt, -3})); },
       cols + " WHERE (\"task_logs\".\"logged_at\" >= $1) ORDER BY \"task_logs\".\"logged_at\" DESC LIMIT $2",
       {sql::int8(10), sql::int8(0)}},
      {"ids before", [] { return ok(select_task_log_ids_before(LITE, 50, 500)); },
       "SELECT `task_logs`.`id` FROM `task_logs` WHERE (`task_logs`.`logged_at` < ?) LIMIT ?",
       {sql::int8(50), sql::int8(500)}},
      {"count before", [] { return ok(count_task_logs_before(PG, 50)); },
       "SELECT COUNT(*) FROM \"task_logs\" WHERE (\"task_logs\".\"logged_at\" < $1)", {sql::int8(50)}},
      {"delete ids, empty sqlite", [] { return ok(delete_task_logs_by_ids(LITE, {})); },
       "DELETE FROM `task_logs` WHERE (1=0)", {}},
      {"delete ids, empty pg binds an empty array", [] { return ok(delete_task_logs_by_ids(PG, {})); },
       "DELETE FROM \"task_logs\" WHERE (\"task_logs\".\"id\" = ANY($1))",
       {sql::text_list(std::vector<std::string>{})}},
      {"delete for jobs", [] { return ok(delete_task_logs_for_jobs(LITE, {"a", "b"})); },
       "DELETE FROM `task_logs` WHERE (`task_logs`.`job_id` IN (?, ?))", {sql::text("a"), sql::text("b")}},
  });
}

// Metrics follow the same pattern as the logs: a page with optional filters, then ids, count and
// deletes for old rows. Here too the time bound of a page is inclusive and that of the cleanup is
// strict, so a row recorded at the cutoff is kept.
TEST(OpsTaskMetricStatements, Texts) {
  // The task name comes before the job id, the reverse of a log entry, and both are text, so a
  // swap would compile. Time, memory and recording time are 10, 20 and 30 to tell the three int8
  // columns apart.
  MetricEntry bare{"id", "t", "j", 10, 20, true, 30, std::nullopt};
  const std::string cols =
      "SELECT \"task_metrics\".\"id\", \"task_metrics\".\"task_name\", \"task_metrics\".\"job_id\", "
      "\"task_metrics\".\"wall_time_ns\", \"task_metrics\".\"memory_bytes\", \"task_metrics\".\"succeeded\", "
      "\"task_metrics\".\"recorded_at\", \"task_metrics\".\"namespace\" FROM \"task_metrics\"";
  // Only the namespace is optional, and it is the last column, so its DEFAULT shifts no other
  // placeholder: $1 to $7 stay with their columns. With no task filter the namespace moves up from
  // $3 to $2 and the limit from $4 to $3. The one-element delete still uses ANY with an array on
  // Postgres, so there is no special text for a single id.
  check_all({
      {"insert without namespace pg", [&] { return insert_task_metric(PG, bare); },
       "INSERT INTO \"task_metrics\" (\"id\", \"task_name\", \"job_id\", \"wall_time_ns\", \"memory_bytes\", "
       "\"succeeded\", \"recorded_at\", \"namespace\") VALUES ($1, $2, $3, $4, $5, $6, $7, DEFAULT)",
       {sql::text("id"), sql::text("t"), sql::text("j"), sql::int8(10), sql::int8(20), sql::boolean(true),
        sql::int8(30)}},
      {"insert without namespace sqlite", [&] { return insert_task_metric(LITE, bare); },
       "INSERT INTO `task_metrics` (`id`, `task_name`, `job_id`, `wall_time_ns`, `memory_bytes`, `succeeded`, "
       "`recorded_at`) VALUES (?, ?, ?, ?, ?, ?, ?)",
       {sql::text("id"), sql::text("t"), sql::text("j"), sql::int8(10), sql::int8(20), sql::boolean(true),
        sql::int8(30)}},
      {"page, namespace only", [] { return ok(select_task_metrics_page(PG, {7, std::nullopt, std::string("ns"), 9})); },
       cols +
           " WHERE ((\"task_metrics\".\"recorded_at\" >= $1) AND (\"task_metrics\".\"namespace\" = $2)) ORDER BY "
           "\"task_metrics\".\"recorded_at\" DESC LIMIT $3",
       {sql::int8(7), sql::text("ns"), sql::int8(9)}},
      {"page, both filters",
       [] { return ok(select_task_metrics_page(PG, {7, std::string("t"), std::string("ns"), 9})); },
       cols +
           " WHERE (((\"task_metrics\".\"recorded_at\" >= $1) AND (\"task_metrics\".\"task_name\" = $2)) AND "
           "(\"task_metrics\".\"namespace\" = $3)) ORDER BY \"task_metrics\".\"recorded_at\" DESC LIMIT $4",
       {sql::int8(7), sql::text("t"), sql::text("ns"), sql::int8(9)}},
      {"ids before", [] { return ok(select_task_metric_ids_before(PG, 50, 500)); },
       "SELECT \"task_metrics\".\"id\" FROM \"task_metrics\" WHERE (\"task_metrics\".\"recorded_at\" < $1) LIMIT $2",
       {sql::int8(50), sql::int8(500)}},
      {"count before", [] { return ok(count_task_metrics_before(LITE, 50)); },
       "SELECT COUNT(*) FROM `task_metrics` WHERE (`task_metrics`.`recorded_at` < ?)", {sql::int8(50)}},
      {"delete ids", [] { return ok(delete_task_metrics_by_ids(PG, {"a"})); },
       "DELETE FROM \"task_metrics\" WHERE (\"task_metrics\".\"id\" = ANY($1))",
       {sql::text_list(std::vector<std::string>{"a"})}},
      {"delete for jobs, empty", [] { return ok(delete_task_metrics_for_jobs(LITE, {})); },
       "DELETE FROM `task_metrics` WHERE (1=0)", {}},
  });
}

}  // namespace
}  // namespace kestal::statements
