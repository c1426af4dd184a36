// Storage throughput: enqueues and claims N jobs on each SQL backend through the
// Storage seam and prints jobs per second for single enqueue, batch enqueue and
// batch claim, then takes the execution claims and completes the claimed jobs,
// one transaction per job and in result batches, each fenced on its attempt.
// Last, N claimed jobs are put back to Pending each way a worker may: their
// claim cleared and then the job rescheduled, two calls, or handed back, one
// call fenced on the attempt.
//
//   kestal_storage_bench [N]      (default 5000)
//
// SQLite runs on a fresh file in a temporary directory; PostgreSQL on a fresh
// schema of the server named by KESTAL_TEST_POSTGRES_URL (skipped when unset),
// dropped at the end.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kestal/common/clock.hpp"
#include "kestal/db/postgres_connection.hpp"
#include "kestal/storage/open.hpp"

namespace {

using kestal::NewJob;
using kestal::Storage;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBatch = 500;

// Due now, as the queue API makes an undelayed job.
NewJob job(const std::string& queue) {
  NewJob r;
  r.scheduled_at = kestal::now_ms();
  r.queue = queue;
  r.task_name = "bench";
  r.payload = {1, 2, 3, 4, 5, 6, 7, 8};
  r.max_retries = 3;
  r.timeout_ms = 60000;
  return r;
}

void report(const char* backend, const char* what, std::size_t n, Clock::duration took) {
  const double s = std::chrono::duration<double>(took).count();
  std::printf("%-10s %-15s %8zu jobs %9.3f s %12.0f jobs/s\n", backend, what, n, s, s > 0 ? n / s : 0.0);
}

// Every due job of the queue, claimed 100 at a time.
std::optional<std::vector<kestal::Job>> claim_all(const char* backend, Storage& s, const std::string& queue) {
  const std::vector<std::string> queues = {queue};
  std::vector<kestal::Job> out;
  for (;;) {
    auto r = s.claim_batch(queues, kestal::now_ms(), std::nullopt, 100, {});
    if (!r) {
      std::fprintf(stderr, "%s: claim_batch: %s\n", backend, r.error().message().c_str());
      return std::nullopt;
    }
    if (r->empty()) return out;
    for (auto& j : *r) out.push_back(std::move(j));
  }
}

// The execution claims of the jobs, 100 per call; the attempt of each.
std::optional<std::vector<kestal::Attempt>> take_claims(const char* backend, Storage& s,
                                                        const std::vector<kestal::Job>& jobs) {
  std::vector<kestal::Attempt> out;
  for (std::size_t start = 0; start < jobs.size(); start += 100) {
    std::vector<std::string> ids;
    for (std::size_t i = start; i < std::min(start + 100, jobs.size()); ++i) ids.push_back(jobs[i].id);
    auto epochs = s.claim_executions(ids, "bench-worker");
    if (!epochs) {
      std::fprintf(stderr, "%s: claim_executions: %s\n", backend, epochs.error().message().c_str());
      return std::nullopt;
    }
    for (std::size_t i = 0; i < ids.size(); ++i)
      out.push_back(kestal::Attempt{"bench-worker", jobs[start + i].retry_count, (*epochs)[i]});
  }
  return out;
}

bool run(const char* backend, Storage& s, std::size_t n) {
  // Single enqueue: one transaction per job.
  auto t0 = Clock::now();
  for (std::size_t i = 0; i < n; ++i) {
    if (auto r = s.insert_job(job("single")); !r) {
      std::fprintf(stderr, "%s: insert_job: %s\n", backend, r.error().message().c_str());
      return false;
    }
  }
  report(backend, "single enqueue", n, Clock::now() - t0);

  // Batch enqueue: one transaction per batch of kBatch.
  t0 = Clock::now();
  std::size_t done = 0;
  while (done < n) {
    const std::size_t k = std::min(kBatch, n - done);
    const std::vector<NewJob> batch(k, job("batch"));
    if (auto r = s.enqueue_batch(std::span<const NewJob>(batch.data(), k)); !r) {
      std::fprintf(stderr, "%s: enqueue_batch: %s\n", backend, r.error().message().c_str());
      return false;
    }
    done += k;
  }
  report(backend, "batch enqueue", n, Clock::now() - t0);

  // Batch claim of the batch-enqueued jobs, 100 at a time.
  t0 = Clock::now();
  auto batch_jobs = claim_all(backend, s, "batch");
  if (!batch_jobs) return false;
  report(backend, "batch claim", batch_jobs->size(), Clock::now() - t0);
  if (batch_jobs->size() != n) {
    std::fprintf(stderr, "%s: claimed %zu of %zu\n", backend, batch_jobs->size(), n);
    return false;
  }
  auto single_jobs = claim_all(backend, s, "single");
  if (!single_jobs) return false;

  // Execution claims, as the scheduler takes them for each claimed batch.
  t0 = Clock::now();
  auto batch_attempts = take_claims(backend, s, *batch_jobs);
  if (!batch_attempts) return false;
  report(backend, "claim execution", batch_jobs->size(), Clock::now() - t0);
  auto single_attempts = take_claims(backend, s, *single_jobs);
  if (!single_attempts) return false;

  // Completion one job per transaction.
  const kestal::Bytes result = {42, 42, 42, 42};
  t0 = Clock::now();
  for (std::size_t i = 0; i < single_jobs->size(); ++i) {
    if (auto r = s.complete_job((*single_jobs)[i].id, result, std::nullopt, (*single_attempts)[i]); !r) {
      std::fprintf(stderr, "%s: complete_job: %s\n", backend, r.error().message().c_str());
      return false;
    }
  }
  report(backend, "single complete", single_jobs->size(), Clock::now() - t0);

  // Completion in result batches of 100, one transaction each.
  t0 = Clock::now();
  for (std::size_t start = 0; start < batch_jobs->size(); start += 100) {
    std::vector<kestal::CompletedJob> items;
    for (std::size_t i = start; i < std::min(start + 100, batch_jobs->size()); ++i)
      items.push_back({(*batch_jobs)[i].id, "bench", result, 1000, (*batch_attempts)[i]});
    auto r = s.complete_jobs(items, std::nullopt);
    if (!r || !r->empty()) {
      std::fprintf(stderr, "%s: complete_jobs: %s\n", backend,
                   r ? "stale items in a fresh batch" : r.error().message().c_str());
      return false;
    }
  }
  report(backend, "batch complete", batch_jobs->size(), Clock::now() - t0);

  // Put-backs of claimed jobs (a job deferred by a rate limit, say).
  for (const bool fenced : {false, true}) {
    const std::string queue = fenced ? "hand back" : "reschedule";
    for (std::size_t start = 0; start < n; start += kBatch) {
      const std::size_t k = std::min(kBatch, n - start);
      const std::vector<NewJob> batch(k, job(queue));
      if (auto r = s.enqueue_batch(std::span<const NewJob>(batch.data(), k)); !r) {
        std::fprintf(stderr, "%s: enqueue_batch: %s\n", backend, r.error().message().c_str());
        return false;
      }
    }
    auto jobs = claim_all(backend, s, queue);
    if (!jobs) return false;
    auto attempts = take_claims(backend, s, *jobs);
    if (!attempts) return false;
    t0 = Clock::now();
    for (std::size_t i = 0; i < jobs->size(); ++i) {
      const std::string& id = (*jobs)[i].id;
      const std::int64_t later = kestal::now_ms() + 60000;
      auto r = fenced ? s.hand_back_job(id, later, std::nullopt, (*attempts)[i])
                      : s.clear_execution_claim(id, std::nullopt);
      if (r && !fenced) r = s.reschedule_job(id, later, std::nullopt, std::nullopt);
      if (!r) {
        std::fprintf(stderr, "%s: put back: %s\n", backend, r.error().message().c_str());
        return false;
      }
    }
    report(backend, fenced ? "hand back" : "clear+reschedule", jobs->size(), Clock::now() - t0);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 5000;
  int failures = 0;

  {
    char tmpl[] = "/tmp/kestal-bench-XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    if (dir == nullptr) return 2;
    {
      auto s = kestal::storage::open_sqlite(std::string(dir) + "/bench.db", 8, true);
      if (!s) {
        std::fprintf(stderr, "sqlite: %s\n", s.error().message().c_str());
        ++failures;
      } else if (!run("sqlite", **s, n)) {
        ++failures;
      }
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  const char* url = std::getenv("KESTAL_TEST_POSTGRES_URL");
  if (url == nullptr || *url == '\0') {
    std::printf("postgres   skipped: KESTAL_TEST_POSTGRES_URL is not set\n");
  } else {
    const std::string schema = "kestal_bench_" + std::to_string(::getpid());
    {
      auto s = kestal::storage::open_postgres(url, 8, schema, true);
      if (!s) {
        std::fprintf(stderr, "postgres: %s\n", s.error().message().c_str());
        ++failures;
      } else if (!run("postgres", **s, n)) {
        ++failures;
      }
    }
    if (auto c = kestal::db::PostgresConnection::connect(url, std::chrono::seconds(10)); c)
      (void)(*c)->exec_script("DROP SCHEMA IF EXISTS \"" + schema + "\" CASCADE");
  }
  return failures == 0 ? 0 : 1;
}
