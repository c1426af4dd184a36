#include "kestal/storage/sql_common/locks.hpp"

#include "kestal/common/saturating.hpp"

namespace kestal::storage::sql_common {

namespace st = kestal::statements;

namespace {

Result<std::optional<st::DistributedLockRow>> read_lock(const db::Rows& rows) {
  const db::Row* r = first_row(rows);
  if (!r) return std::optional<st::DistributedLockRow>{};
  RowReader rd;
  st::DistributedLockRow row{rd(r->text(0)), rd(r->text(1)), rd(r->i64(2)), rd(r->i64(3))};
  if (rd.failed()) return std::unexpected(rd.error());
  return row;
}

Result<void> check_ttl(std::int64_t ttl_ms) {
  if (ttl_ms <= 0) return std::unexpected(CoreError::config("ttl_ms must be positive"));
  return {};
}

// SQLite: the read and the write under one exclusive transaction.
Result<bool> acquire_sqlite(SqlConn tx, const st::DistributedLockRow& want, std::int64_t now) {
  KESTAL_TRY_ASSIGN(auto rows, tx.query(st::select_lock(tx.dialect(), want.lock_name)));
  KESTAL_TRY_ASSIGN(auto held, read_lock(rows));
  if (held && now < held->expires_at) return false;
  KESTAL_TRY(tx.execute(st::replace_lock(want)));
  return true;
}

// PostgreSQL: the row locked (skipping one another taker holds), then a take-over
// of an expired row or an insert-if-absent for a free name.
Result<bool> acquire_postgres(SqlConn tx, const st::DistributedLockRow& want, std::int64_t now) {
  KESTAL_TRY_ASSIGN(auto rows, tx.query(st::select_lock_for_update(want.lock_name)));
  if (const db::Row* r = first_row(rows)) {
    auto col = rows.column("expires_at");
    if (!col) return std::unexpected(CoreError::storage("distributed_locks row without expires_at"));
    KESTAL_TRY_ASSIGN(auto expires, r->i64(*col));
    if (now < expires) return false;
    KESTAL_TRY_ASSIGN(auto n,
                      tx.execute(st::take_over_lock(want.owner_id, want.acquired_at, want.expires_at, want.lock_name)));
    return n == 1;
  }
  // Only a row this very call inserted answers true. When the insert did
  // nothing, the name had a row this call did not write (another taker's, or
  // one locked by a concurrent take-over): even a row naming the caller's owner
  // id may belong to a second caller sharing that id, so it answers false.
  KESTAL_TRY_ASSIGN(auto inserted, tx.execute(st::insert_lock_if_absent(want)));
  return inserted == 1;
}

}  // namespace

Result<bool> acquire_lock(SqlConn c, std::string_view lock_name, std::string_view owner_id, std::int64_t ttl_ms,
                          std::int64_t now) {
  KESTAL_TRY(check_ttl(ttl_ms));
  const st::DistributedLockRow want{std::string(lock_name), std::string(owner_id), now, sat_add(now, ttl_ms)};
  return c.write_transaction(db::TxMode::Exclusive, [&](SqlConn tx) -> Result<bool> {
    return tx.postgres() ? acquire_postgres(tx, want, now) : acquire_sqlite(tx, want, now);
  });
}

Result<bool> extend_lock(SqlConn c, std::string_view lock_name, std::string_view owner_id, std::int64_t ttl_ms,
                         std::int64_t now) {
  KESTAL_TRY(check_ttl(ttl_ms));
  KESTAL_TRY_ASSIGN(auto n, c.execute(st::update_lock_expiry(c.dialect(), sat_add(now, ttl_ms), lock_name, owner_id)));
  return n > 0;
}

Result<bool> acquire_or_extend_lock(SqlConn c, std::string_view lock_name, std::string_view owner_id,
                                    std::int64_t ttl_ms, std::int64_t now) {
  auto extended = extend_lock(c, lock_name, owner_id, ttl_ms, now);
  if (!extended || *extended) return extended;
  return acquire_lock(c, lock_name, owner_id, ttl_ms, now);
}

Result<bool> release_lock(SqlConn c, std::string_view lock_name, std::string_view owner_id) {
  KESTAL_TRY_ASSIGN(auto n, c.execute(st::delete_owned_lock(c.dialect(), lock_name, owner_id)));
  return n > 0;
}

Result<std::optional<st::DistributedLockRow>> get_lock_info(SqlConn c, std::string_view lock_name) {
  KESTAL_TRY_ASSIGN(auto rows, c.query(st::select_lock(c.dialect(), lock_name)));
  return read_lock(rows);
}

Result<std::uint64_t> reap_expired_locks(SqlConn c, std::int64_t now) {
  return affected(c.execute(st::delete_expired_locks(c.dialect(), now)));
}

}  // namespace kestal::storage::sql_common
