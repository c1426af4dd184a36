/*
 * Builds the statements that take, extend and release named locks, one row per lock name.
 * PostgreSQL has separate steps, an insert that yields to an existing row, a locking read and a
 * takeover, while SQLite writes the row whole with replace_lock(). Extending and releasing match
 * the owner as well as the name, so they touch no row once another owner has the lock.
 */
#include "kestal/statements/locks.hpp"

namespace kestal::statements {
namespace {

using namespace kestal::sql;

const Table kLocks{"distributed_locks"};
const std::vector<std::string> kLockColumns = {"lock_name", "owner_id", "acquired_at", "expires_at"};

// The insert pairs cells with kLockColumns by position, so both lists must keep the same order.
std::vector<Cell> lock_cells(const DistributedLockRow& r) {
  return {text(r.lock_name), text(r.owner_id), int8(r.acquired_at), int8(r.expires_at)};
}

Expr owner_match(std::string_view lock_name, std::string_view owner_id) {
  return and_(eq(kLocks["lock_name"], text(lock_name)), eq(kLocks["owner_id"], text(owner_id)));
}

}  // namespace

Statement select_lock(Dialect d, std::string_view lock_name) {
  return Select("distributed_locks", kLocks.cols(std::span<const std::string>(kLockColumns)))
      .where(eq(kLocks["lock_name"], text(lock_name)))
      .limit(1)
      .render(d);
}

// SKIP LOCKED passes over a row that another transaction has locked, so an empty result can mean
// either no such lock or one being changed right now.
Statement select_lock_for_update(std::string_view lock_name) {
  return Statement{
      "SELECT lock_name, owner_id, acquired_at, expires_at FROM distributed_locks WHERE lock_name = $1 "
      "FOR UPDATE SKIP LOCKED",
      {text(lock_name)},
      true};
}

Result<Statement> insert_lock_if_absent(const DistributedLockRow& row) {
  return Insert("distributed_locks", kLockColumns)
      .values(lock_cells(row))
      .on_conflict_do_nothing({"lock_name"})
      .render(Dialect::Postgres);
}

// The WHERE names only the lock, not its old owner or expiry, so the caller must have settled
// beforehand that it may be taken.
Result<Statement> take_over_lock(std::string_view owner_id, std::int64_t acquired_at, std::int64_t expires_at,
                                 std::string_view lock_name) {
  return Update("distributed_locks")
      .set("owner_id", text(owner_id))
      .set("acquired_at", int8(acquired_at))
      .set("expires_at", int8(expires_at))
      .where(eq(kLocks["lock_name"], text(lock_name)))
      .render(Dialect::Postgres);
}

Result<Statement> replace_lock(const DistributedLockRow& row) {
  return Insert("distributed_locks", kLockColumns).values(lock_cells(row)).replace_on_sqlite().render(Dialect::Sqlite);
}

Result<Statement> update_lock_expiry(Dialect d, std::int64_t expires_at, std::string_view lock_name,
                                     std::string_view owner_id) {
  return Update("distributed_locks").set("expires_at", int8(expires_at)).where(owner_match(lock_name, owner_id)).render(d);
}

Statement delete_owned_lock(Dialect d, std::string_view lock_name, std::string_view owner_id) {
  return Delete("distributed_locks").where(owner_match(lock_name, owner_id)).render(d);
}

// The bound is inclusive: with now = 1000, a lock expiring at 1000 is deleted and one expiring at
// 1001 stays.
Statement delete_expired_locks(Dialect d, std::int64_t now) {
  return Delete("distributed_locks").where(le(kLocks["expires_at"], int8(now))).render(d);
}

}  // namespace kestal::statements
