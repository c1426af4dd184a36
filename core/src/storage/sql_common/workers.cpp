/*
 * Maintains the registry of workers: they register, send heartbeats, switch between active and
 * draining, and leave or are reaped when their heartbeats stop. Liveness is judged by comparing
 * stored times with a cutoff. Reaping looks without a lock first and then repeats the look and
 * deletes inside a write transaction, so that the ids it returns match the rows it removed.
 */
#include "kestal/storage/sql_common/workers.hpp"

#include <fmt/format.h>

namespace kestal::storage::sql_common {

namespace st = kestal::statements;

namespace {

// The column numbers follow WorkerRow's field order, which is also the order used when a
// registration is written; a new field has to be added in both places and in the select.
Result<st::WorkerRow> read_worker(const db::Row& r) {
  RowReader rd;
  st::WorkerRow w{rd(r.text(0)),     rd(r.i64(1)),      rd(r.text(2)),     rd(r.text(3)),      rd(r.opt_text(4)),
                  rd(r.opt_text(5)), rd(r.opt_text(6)), rd(r.i32(7)),      rd(r.opt_i64(8)),   rd(r.opt_text(9)),
                  rd(r.opt_i32(10)), rd(r.opt_text(11)), rd(r.opt_text(12)), rd(r.opt_text(13)), rd(r.opt_text(14))};
  if (rd.failed()) return std::unexpected(rd.error());
  return w;
}

}  // namespace

Result<void> register_worker(SqlConn c, const WorkerRegistration& reg, std::int64_t now) {
  // `now` goes in twice, as the second and the ninth field, and the status starts as "active".
  const st::WorkerRow row{reg.worker_id,  now,          reg.queues,          "active",       reg.tags,
                          reg.resources,  reg.resource_health, reg.threads, now,            reg.hostname,
                          reg.pid,        reg.pool_type, reg.sdk,            reg.sdk_version, reg.registry_fingerprint};
  KESTAL_TRY(c.execute(st::upsert_worker(c.dialect(), row)));
  return {};
}

Result<std::vector<st::WorkerRow>> list_workers(SqlConn c) {
  KESTAL_TRY_ASSIGN(auto rows, c.query(st::select_workers(c.dialect())));
  return read_all<st::WorkerRow>(rows, read_worker);
}

// Removing a worker that has no row still succeeds, because the affected count is not looked at.
Result<void> unregister_worker(SqlConn c, std::string_view worker_id) {
  KESTAL_TRY(c.execute(st::delete_worker(c.dialect(), worker_id)));
  return {};
}

Result<void> worker_heartbeat(SqlConn c, std::string_view worker_id,
                              const std::optional<std::string>& resource_health, std::int64_t now) {
  KESTAL_TRY_ASSIGN(auto n, c.execute(st::update_worker_heartbeat(c.dialect(), now, resource_health, worker_id)));
  // Zero updated rows means the worker is unknown to the registry. This is made an error so that
  // the worker learns it must register again and does not go on beating unseen.
  if (n == 0)
    return std::unexpected(CoreError::worker(
        fmt::format("worker {} has no registry row (it was reaped or never registered); register it again",
                    worker_id)));
  return {};
}

// Unlike the heartbeat, this does not check the row count, so an unknown worker id is not
// reported.
Result<void> set_worker_status(SqlConn c, std::string_view worker_id, bool draining) {
  KESTAL_TRY(c.execute(st::update_worker_status(c.dialect(), draining ? "draining" : "active", worker_id)));
  return {};
}

Result<std::vector<std::string>> reap_dead_workers(SqlConn c, std::int64_t now) {
  // Computed once and used for both reads and the delete, so all of them apply the same idea of
  // stale.
  const std::int64_t cutoff = liveness_cutoff(now);
  // A plain read first: in the common case nothing is stale and no write lock is taken.
  KESTAL_TRY_ASSIGN(auto seen, c.query(st::select_stale_worker_ids(c.dialect(), cutoff)));
  if (seen.empty()) return std::vector<std::string>{};
  // Then, under the write lock (SQLite) or with the stale rows locked
  // (PostgreSQL), the rows read are exactly the rows deleted: a heartbeat
  // either landed before the locked read (and the row is not selected) or
  // waits until the delete has committed.
  return c.write_transaction(db::TxMode::Immediate, [&](SqlConn tx) -> Result<std::vector<std::string>> {
    KESTAL_TRY_ASSIGN(auto rows, tx.query(st::select_stale_worker_ids(tx.dialect(), cutoff, sql::Lock::ForUpdate)));
    auto ids = read_texts(rows);
    // Covers two outcomes with one return: a decoding error is passed on, and an empty list means
    // the stale workers seen earlier have since recovered or been reaped by someone else.
    if (!ids || ids->empty()) return ids;
    KESTAL_TRY_ASSIGN(auto n, tx.execute(st::delete_stale_workers(tx.dialect(), *ids, cutoff)));
    // The returned ids are reported as reaped, so a count that differs from them is treated as a
    // storage error and no list is returned.
    if (n != ids->size())
      return std::unexpected(CoreError::storage(
          fmt::format("reaping deleted {} worker rows of the {} it had locked", n, ids->size())));
    return ids;
  });
}

// The caller supplies the cutoff here, whereas reaping derives its own from `now`; the two agree
// only if the caller uses the same rule.
Result<std::vector<std::string>> list_live_workers(SqlConn c, std::int64_t cutoff) {
  KESTAL_TRY_ASSIGN(auto rows, c.query(st::select_live_worker_ids(c.dialect(), cutoff)));
  return read_texts(rows);
}

}  // namespace kestal::storage::sql_common
