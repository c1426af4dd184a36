// Golden texts and binds of the worker registry statements, both dialects.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "golden.hpp"
#include "kestal/statements/workers.hpp"

namespace kestal::statements {
namespace {

using sql::Dialect;
using sql::Type;
using sql::testing::LITE;
using sql::testing::PG;

using sql::testing::check_all;
using sql::testing::ok;
using sql::testing::repeat;

// Sets all fifteen columns, so no DEFAULT or NULL appears in the statements built from it. The
// initialiser is positional and depends on the member order of WorkerRow.
WorkerRow full_worker() {
  return WorkerRow{"w1", 1000, "default", "active", "t", "r", "h", 4, 1000, "host", 42, "prefork",
                   "python", "2.0.0", "abcdef0123456789"};
}

// Sets six fields and leaves nine optional ones empty: tags, resources, resource_health, hostname,
// pid, pool_type, sdk, sdk_version and registry_fingerprint.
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

// PostgreSQL names all fifteen columns whether or not the optionals are present, so its full and
// bare cases share this prefix. SQLite's column list varies with the row and is written out in
// each case.
constexpr const char* kPgWorkerInsert =
    "INSERT INTO \"workers\" (\"worker_id\", \"last_heartbeat\", \"queues\", \"status\", \"tags\", \"resources\", "
    "\"resource_health\", \"threads\", \"started_at\", \"hostname\", \"pid\", \"pool_type\", \"sdk\", \"sdk_version\", "
    "\"registry_fingerprint\") VALUES ";

// The dialects replace an existing worker in different ways. PostgreSQL updates the row in place
// and needs a second set of binds. SQLite's REPLACE deletes the conflicting row and inserts a new
// one, so one set is enough and columns left out fall back to their table defaults.
TEST(OpsWorkerStatements, UpsertWritesEveryColumnInBothDialects) {
  const auto full = full_worker();
  const std::vector<sql::Value> full_values = {
      sql::text("w1"),   sql::int8(1000),     sql::text("default"), sql::text("active"), sql::text("t"),
      sql::text("r"),    sql::text("h"),      sql::int4(4),         sql::int8(1000),     sql::text("host"),
      sql::int4(42),     sql::text("prefork"), sql::text("python"), sql::text("2.0.0"),  sql::text("abcdef0123456789")};
  const auto bare = bare_worker();
  const std::vector<sql::Value> bare_values = {sql::text("w1"), sql::int8(1000), sql::text("default"),
                                               sql::text("active"), sql::int4(2), sql::int8(1000)};
  // On conflict every column is set; an absent optional is written as NULL so
  // that a re-registration never keeps a stale hostname or pid.
  const std::vector<sql::Value> bare_set = {
      sql::text("w1"), sql::int8(1000), sql::text("default"), sql::text("active"), sql::null_of(Type::Text),
      sql::null_of(Type::Text), sql::null_of(Type::Text), sql::int4(2), sql::int8(1000), sql::null_of(Type::Text),
      sql::null_of(Type::Int4), sql::null_of(Type::Text), sql::null_of(Type::Text), sql::null_of(Type::Text),
      sql::null_of(Type::Text)};
  // Unlike the subscription upsert, this list covers every column, started_at and even the key
  // itself included. Slots carry their own index, so $N5 is always the fifth column.
  const std::string set_list =
      " ON CONFLICT (\"worker_id\") DO UPDATE SET \"worker_id\" = $N1, \"last_heartbeat\" = $N2, \"queues\" = $N3, "
      "\"status\" = $N4, \"tags\" = $N5, \"resources\" = $N6, \"resource_health\" = $N7, \"threads\" = $N8, "
      "\"started_at\" = $N9, \"hostname\" = $N10, \"pid\" = $N11, \"pool_type\" = $N12, \"sdk\" = $N13, "
      "\"sdk_version\" = $N14, \"registry_fingerprint\" = $N15";
  // Maps slot i to placeholder first + i - 1. With first = 16 the slots become $16 to $30; with
  // first = 7, after six VALUES binds, they become $7 to $21.
  auto numbered = [&](int first) {
    std::string s = set_list;
    // Must run from 15 down, because "$N1" is also the start of "$N10" to "$N15". Going upwards
    // with first = 16, the first pass would turn "$N10" into "$160".
    for (int i = 15; i >= 1; --i) {
      const std::string from = "$N" + std::to_string(i);
      for (auto p = s.find(from); p != std::string::npos; p = s.find(from))
        s.replace(p, from.size(), "$" + std::to_string(first + i - 1));
    }
    return s;
  };
  // On PostgreSQL a full row binds 15 + 15 = 30 values and a bare one 6 + 15 = 21, since each
  // DEFAULT uses no placeholder while its SET slot still binds a NULL. On SQLite the counts are
  // just 15 and 6.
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

// Stale and live split the workers at one cutoff without overlap: with 100, a heartbeat of 99 is
// stale and one of exactly 100 is live. Changing one comparison without the other would leave a
// worker in both sets or in neither.
TEST(OpsWorkerStatements, ReadsUpdatesAndReaping) {
  // A heartbeat without health overwrites the stored health with NULL rather than leaving it
  // alone. Deleting stale workers checks the heartbeat again beside the ids, so a worker that
  // reported after being selected is kept. An empty id list must delete nothing: = ANY over an
  // empty array does that on PostgreSQL, and SQLite gets 1=0, the reverse of the 1=1 in the orphan
  // sweep, with the cutoff still bound. The ForUpdate variant only appends FOR UPDATE, which locks
  // the selected rows until the transaction ends.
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

}  // namespace
}  // namespace kestal::statements
