// The enqueue forms of SqlStorage: every form builds its jobs once, then runs
// one write transaction per attempt on one connection.
#include "sql_storage.hpp"

#include <chrono>
#include <thread>

#include "kestal/common/clock.hpp"
#include "kestal/common/random.hpp"
#include "kestal/common/saturating.hpp"
#include "kestal/storage/sql_common/enqueue.hpp"

namespace kestal::storage {

using sql_common::InsertOutcome;
using sql_common::PreparedJob;
using sql_common::SqlConn;

namespace {

// A unique key lost to a concurrent writer is retried this many times in all.
constexpr int kUniqueAttempts = 3;
// A unique batch runs again when another writer took one of its keys in a way
// its transaction could not answer (see enqueue_unique_batch_in_tx): each
// run again means that writer made progress, so it goes on far beyond what
// ordinary contention reaches, after a short pause of random length (up to a
// millisecond more each time) so that the writers do not meet again in step.
constexpr int kUniqueBatchAttempts = 32;
constexpr std::int64_t kUniqueBatchPauseStepUs = 1000;

constexpr std::string_view kUniqueContended = "enqueue_unique: unique key contended across retries";
constexpr std::string_view kUniqueBatchContended = "enqueue_unique_batch: unique key contended across retries";

void pause_before_next_run(int runs_lost) {
  const auto bound = static_cast<std::uint64_t>(runs_lost * kUniqueBatchPauseStepUs);
  std::this_thread::sleep_for(std::chrono::microseconds(random_u64() % (bound + 1)));
}

std::vector<PreparedJob> prepare_all(std::span<const NewJob> requests) {
  std::vector<PreparedJob> out;
  out.reserve(requests.size());
  for (const auto& r : requests) out.push_back(sql_common::prepare_job(r));
  return out;
}

}  // namespace

Result<Job> SqlStorage::insert_job(const NewJob& request) {
  PreparedJob p = sql_common::prepare_job(request);
  InsertOutcome out;
  KESTAL_TRY(with_conn([&](SqlConn c) -> Result<void> {
    // Without dependencies the job is one statement, a transaction of its own:
    // no BEGIN and COMMIT round trips.
    if (p.depends_on.empty()) return sql_common::insert_job_row(c, p, out);
    return c.write_transaction(db::TxMode::Immediate,
                               [&](SqlConn tx) { return sql_common::insert_job_in_tx(tx, p, out); });
  }));
  return std::move(p.job);
}

Result<std::vector<Job>> SqlStorage::enqueue_batch(std::span<const NewJob> requests) {
  const std::vector<PreparedJob> prepared = prepare_all(requests);
  InsertOutcome out;
  KESTAL_TRY(with_conn([&](SqlConn c) {
    return c.write_transaction(db::TxMode::Immediate,
                               [&](SqlConn tx) { return sql_common::enqueue_batch_in_tx(tx, prepared, out); });
  }));
  std::vector<Job> jobs;
  jobs.reserve(prepared.size());
  for (const auto& p : prepared) jobs.push_back(p.job);
  return jobs;
}

Result<UniqueEnqueue> SqlStorage::enqueue_unique(const NewJob& request) {
  const PreparedJob p = sql_common::prepare_job(request);
  for (int attempt = 0; attempt < kUniqueAttempts; ++attempt) {
    InsertOutcome out;
    auto r = with_conn([&](SqlConn c) {
      return c.write_transaction(db::TxMode::Immediate,
                                 [&](SqlConn tx) { return sql_common::enqueue_unique_in_tx(tx, p, out); });
    });
    if (r) return r;
    if (!out.unique_violation) return r;
    if (!p.job.unique_key) continue;
    // The race was lost: look the winner up on a fresh checkout, after the
    // failed attempt's connection went back to the pool.
    KESTAL_TRY_ASSIGN(auto winner, with_conn([&](SqlConn c) {
                        return sql_common::find_active_by_unique_key(c, *p.job.unique_key, p.job.namespace_);
                      }));
    if (winner) return UniqueEnqueue{std::move(*winner), true};
  }
  return std::unexpected(CoreError::other(std::string(kUniqueContended)));
}

Result<std::vector<Job>> SqlStorage::enqueue_unique_batch(std::span<const NewJob> requests) {
  const std::vector<PreparedJob> prepared = prepare_all(requests);
  for (int attempt = 0; attempt < kUniqueBatchAttempts; ++attempt) {
    if (attempt > 0) pause_before_next_run(attempt);
    InsertOutcome out;
    auto r = with_conn([&](SqlConn c) {
      return c.write_transaction(db::TxMode::Immediate, [&](SqlConn tx) {
        return sql_common::enqueue_unique_batch_in_tx(tx, prepared, out);
      });
    });
    if (r) {
      std::vector<Job> jobs;
      jobs.reserve(r->size());
      for (auto& e : *r) jobs.push_back(std::move(e.job));
      return jobs;
    }
    if (!out.unique_violation) return std::unexpected(std::move(r.error()));
  }
  return std::unexpected(CoreError::other(std::string(kUniqueBatchContended)));
}

Result<Job> SqlStorage::enqueue_debounced(const NewJob& request, const DebounceOptions& options) {
  KESTAL_TRY(validate_debounce(request, options));
  PreparedJob p = sql_common::prepare_job(request);
  const std::int64_t now = now_ms();
  p.job.created_at = now;
  p.job.scheduled_at = sat_add(now, options.window_ms);
  InsertOutcome out;
  return with_conn([&](SqlConn c) {
    return c.write_transaction(db::TxMode::Immediate,
                               [&](SqlConn tx) { return sql_common::enqueue_debounced_in_tx(tx, p, options, out); });
  });
}

}  // namespace kestal::storage
