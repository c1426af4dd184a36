// The purge loops over the batches of a HistoryStore, the same for every backend.
#include "kestal/storage/history_store.hpp"

#include "kestal/storage/sql_common/purge.hpp"

namespace kestal {

namespace {

// Adapts a batch method of HistoryStore to the callable the shared loops take, with the bound as
// its only argument. The store is captured by reference, so it must outlive the callable.
template <class Batch>
storage::sql_common::PurgeBatch bind(HistoryStore& store, Batch batch) {
  return [&store, batch](std::int64_t bound) { return (store.*batch)(bound); };
}

}  // namespace

Result<std::uint64_t> purge_dead(HistoryStore& store, std::int64_t cutoff) {
  return storage::sql_common::purge_in_batches(bind(store, &HistoryStore::purge_dead_batch), cutoff);
}

// On Redis one batch takes at most 500 Complete jobs with completed_at strictly below the cutoff,
// together with their error lists, and returns how many it took.
Result<std::uint64_t> purge_completed(HistoryStore& store, std::int64_t cutoff) {
  return storage::sql_common::purge_in_batches(bind(store, &HistoryStore::purge_completed_batch), cutoff);
}

Result<std::uint64_t> purge_task_logs(HistoryStore& store, std::int64_t cutoff) {
  return storage::sql_common::purge_in_batches(bind(store, &HistoryStore::purge_task_logs_batch), cutoff);
}

Result<std::uint64_t> purge_metrics(HistoryStore& store, std::int64_t cutoff) {
  return storage::sql_common::purge_in_batches(bind(store, &HistoryStore::purge_metrics_batch), cutoff);
}

Result<std::uint64_t> purge_job_errors(HistoryStore& store, std::int64_t cutoff) {
  return storage::sql_common::purge_in_batches(bind(store, &HistoryStore::purge_job_errors_batch), cutoff);
}

// Both callables have the same type, so swapping them would compile; the batch for jobs without a
// lifetime comes first.
Result<std::uint64_t> purge_dead_retention(HistoryStore& store, std::optional<std::int64_t> cutoff,
                                           std::int64_t now) {
  return storage::sql_common::purge_with_ttl_in_batches(bind(store, &HistoryStore::purge_dead_no_ttl_batch),
                                                        bind(store, &HistoryStore::purge_dead_ttl_batch), cutoff,
                                                        now);
}

// On Redis a job with a lifetime goes by completed_at + result_ttl_ms: finished at 1000 with 500,
// it is taken once now exceeds 1500. Error lists stay, unlike in purge_completed.
Result<std::uint64_t> purge_archived_retention(HistoryStore& store, std::optional<std::int64_t> cutoff,
                                               std::int64_t now) {
  return storage::sql_common::purge_with_ttl_in_batches(bind(store, &HistoryStore::purge_completed_no_ttl_batch),
                                                        bind(store, &HistoryStore::purge_completed_ttl_batch),
                                                        cutoff, now);
}

}  // namespace kestal
