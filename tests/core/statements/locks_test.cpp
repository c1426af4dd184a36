// Golden texts and binds of the named-lease statements, both dialects.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "golden.hpp"
#include "kestal/statements/locks.hpp"

namespace kestal::statements {
namespace {

using sql::Dialect;
using sql::Type;
using sql::testing::LITE;
using sql::testing::PG;

using sql::testing::check_all;
using sql::testing::ok;

// Pins which condition guards each lease statement. Extend and release match both name and owner,
// so a holder that has lost the lease changes no row. Take over matches the name alone, so whether
// the old lease may be taken must be settled before it runs. Reaping uses <=, so a lease expiring
// at 5 is already removed when the cutoff is 5.
TEST(OpsLockStatements, Texts) {
  // Shared by the insert and the replace, which must bind the same four values in the same order
  // although one is PostgreSQL text and the other SQLite. Times 10 and 20 differ so that a swap of
  // acquired_at and expires_at would show.
  const DistributedLockRow row{"kestal:reaper", "me", 10, 20};
  // Values are bound rather than written into the text, even the fixed limit of 1 in the plain
  // select. The locking select skips a row another transaction holds instead of waiting, so an
  // empty result there does not prove that the lease is absent. The insert likewise leaves an
  // existing lease untouched rather than failing.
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

}  // namespace
}  // namespace kestal::statements
