/*
 * Builds the statements that register workers, record their heartbeats and remove those that have
 * gone quiet. Whether a worker counts as live depends on last_heartbeat alone, not on its status.
 * For the same cutoff, the stale and live queries split the table without overlap. Removal takes
 * two steps: read the stale ids, then delete them with the cutoff tested again.
 */
#include "kestal/statements/workers.hpp"

#include <utility>

#include "row_upsert.hpp"

namespace kestal::statements {
namespace {

using namespace kestal::sql;

const Table kWorkers{"workers"};

}  // namespace

const std::vector<std::string>& worker_columns() {
  // The vector is built once, on first use, and deliberately never freed. The reference thus stays
  // valid even while other static objects are being destroyed at exit.
  static const auto& cols = *new std::vector<std::string>{
      "worker_id",  "last_heartbeat", "queues", "status",    "tags", "resources",   "resource_health",     "threads",
      "started_at", "hostname",       "pid",    "pool_type", "sdk",  "sdk_version", "registry_fingerprint"};
  return cols;
}

Result<Statement> upsert_worker(Dialect d, const WorkerRow& r) {
  // The entries cover the same columns, in the same order, as worker_columns. A new column has to
  // be added in both places, or it will be read without being written.
  return detail::whole_row_upsert(d, "workers", "worker_id",
                                  {{"worker_id", text(r.worker_id), Type::Text},
                                   {"last_heartbeat", int8(r.last_heartbeat), Type::Int8},
                                   {"queues", text(r.queues), Type::Text},
                                   {"status", text(r.status), Type::Text},
                                   {"tags", opt_text(r.tags), Type::Text},
                                   {"resources", opt_text(r.resources), Type::Text},
                                   {"resource_health", opt_text(r.resource_health), Type::Text},
                                   {"threads", int4(r.threads), Type::Int4},
                                   {"started_at", opt_int8(r.started_at), Type::Int8},
                                   {"hostname", opt_text(r.hostname), Type::Text},
                                   {"pid", opt_int4(r.pid), Type::Int4},
                                   {"pool_type", opt_text(r.pool_type), Type::Text},
                                   {"sdk", opt_text(r.sdk), Type::Text},
                                   {"sdk_version", opt_text(r.sdk_version), Type::Text},
                                   {"registry_fingerprint", opt_text(r.registry_fingerprint), Type::Text}});
}

Statement select_workers(Dialect d) {
  return Select("workers", kWorkers.cols(std::span<const std::string>(worker_columns()))).render(d);
}

Statement delete_worker(Dialect d, std::string_view worker_id) {
  return Delete("workers").where(eq(kWorkers["worker_id"], text(worker_id))).render(d);
}

Result<Statement> update_worker_heartbeat(Dialect d, std::int64_t now,
                                          const std::optional<std::string>& resource_health,
                                          std::string_view worker_id) {
  // A missing resource_health overwrites the stored value with null. This can't bring back a
  // worker whose row was deleted: it changes no row, and only upsert_worker adds one.
  return Update("workers")
      .set("last_heartbeat", int8(now))
      .set("resource_health", text_or_null(resource_health))
      .where(eq(kWorkers["worker_id"], text(worker_id)))
      .render(d);
}

Result<Statement> update_worker_status(Dialect d, std::string_view status, std::string_view worker_id) {
  // The heartbeat is left alone, so a status change doesn't keep a worker from going stale.
  return Update("workers")
      .set("status", text(status))
      .where(eq(kWorkers["worker_id"], text(worker_id)))
      .render(d);
}

Statement select_stale_worker_ids(Dialect d, std::int64_t cutoff, Lock lock) {
  // The caller picks the lock mode, and a row lock lasts only as long as the surrounding
  // transaction.
  return Select("workers", {kWorkers["worker_id"]})
      .where(lt(kWorkers["last_heartbeat"], int8(cutoff)))
      .lock(lock)
      .render(d);
}

Statement delete_stale_workers(Dialect d, std::vector<std::string> ids, std::int64_t cutoff) {
  // The repeated cutoff spares a worker that reported in after its id was read. With a cutoff of
  // 1000, a worker seen at 900 that then reports at 1200 is kept.
  return Delete("workers")
      .where(in_list(kWorkers["worker_id"], text_list(std::move(ids))))
      .where(lt(kWorkers["last_heartbeat"], int8(cutoff)))
      .render(d);
}

Statement select_live_worker_ids(Dialect d, std::int64_t cutoff) {
  // A heartbeat exactly at the cutoff counts as live, matching the strict test for stale workers.
  return Select("workers", {kWorkers["worker_id"]})
      .where(ge(kWorkers["last_heartbeat"], int8(cutoff)))
      .render(d);
}

}  // namespace kestal::statements
