// Scheduler throughput: N no-op jobs enqueued, then polled, dispatched to a
// stand-in executor thread and finalised, per backend and batch size. Prints
// jobs per second from the loop's start until the last job is complete.
//
//   kestal_scheduler_bench [N]        (default 5000)
// PostgreSQL runs when KESTAL_TEST_POSTGRES_URL is set, in a schema of its own
// that is dropped afterwards.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kestal/db/postgres_connection.hpp"
#include "kestal/scheduler/scheduler.hpp"
#include "kestal/storage/open.hpp"

namespace {

using namespace kestal;
using namespace kestal::scheduler;

// Sends the jobs in chunks of at most 500, so n = 1200 makes three calls of 500, 500 and 200. The
// first failing call ends it, and chunks already accepted stay in the storage.
bool enqueue_all(Storage& storage, int n) {
  std::vector<NewJob> jobs;
  constexpr int kChunk = 500;
  for (int done = 0; done < n; done += kChunk) {
    jobs.clear();
    for (int i = done; i < n && i < done + kChunk; ++i) {
      NewJob j;
      j.queue = "default";
      j.task_name = "noop";
      j.max_retries = 3;
      j.timeout_ms = 60000;
      jobs.push_back(std::move(j));
    }
    if (auto r = storage.enqueue_batch(jobs); !r) {
      std::fprintf(stderr, "enqueue failed: %s\n", r.error().message().c_str());
      return false;
    }
  }
  return true;
}

// Returns jobs per second, or a negative value on failure.
double run_once(const std::shared_ptr<Storage>& storage, int n, std::size_t batch) {
  // The whole backlog is in place before the clock starts, so enqueue time stays out of the rate.
  if (!enqueue_all(*storage, n)) return -1;
  SchedulerConfig cfg;
  cfg.batch_size = batch;
  cfg.max_in_flight = 256;
  cfg.poll_interval = std::chrono::milliseconds(1);
  Scheduler s(storage, {"default"}, cfg, std::nullopt);
  WorkerChannel channel(64);
  std::atomic<bool> stop{false};
  std::atomic<int> finished{0};
  // This and the batch count are plain variables: only the executor thread writes them, and they
  // are read here only after it has been joined.
  std::chrono::steady_clock::duration handling{};
  long batches = 0;

  // The executor stand-in: takes what is queued, answers every job as a
  // success, and hands the answers over in one batch.
  std::thread executor([&] {
    std::vector<JobResult> results;
    while (!stop) {
      // The wait is bounded so that the loop gets back to its check of the stop flag even when no
      // job arrives.
      auto first = channel.recv_for(std::chrono::milliseconds(10));
      if (!first) continue;
      results.clear();
      results.push_back(result::Success{first->id, first->task_name, std::nullopt, 1000, first->retry_count});
      while (auto more = channel.try_recv())
        results.push_back(result::Success{more->id, more->task_name, std::nullopt, 1000, more->retry_count});
      // Counted before the move below, since a moved-from vector's size can't be relied on.
      const int k = static_cast<int>(results.size());
      const auto t0 = std::chrono::steady_clock::now();
      const auto outcomes = s.handle_results(std::move(results));
      handling += std::chrono::steady_clock::now() - t0;
      ++batches;
      for (const auto& r : outcomes) {
        if (!r) std::fprintf(stderr, "result failed: %s\n", r.error().message().c_str());
      }
      // Gives the moved-from vector a known empty state again.
      results = {};
      finished += k;
    }
  });

  const auto start = std::chrono::steady_clock::now();
  std::thread loop([&] { s.run(channel); });
  // Bounded: a stuck run gives up after two minutes.
  const auto give_up = start + std::chrono::minutes(2);
  // The count is polled about once a millisecond, so the measured time can run past the last job
  // by roughly that much.
  while (finished < n && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The order matters. The scheduler loop is stopped and joined while the executor still receives
  // and answers jobs; only then is the executor told to end. Both threads use locals of this
  // function by reference, so both must be joined before any return.
  s.stop();
  loop.join();
  stop = true;
  executor.join();
  // Checked only after the joins, so a run that timed out still shuts its threads down.
  if (finished < n) return -1;
  if (std::getenv("KESTAL_BENCH_DETAIL"))
    std::printf("  result handling %.0f ms of %.0f ms, %ld batches\n",
                std::chrono::duration<double, std::milli>(handling).count(),
                std::chrono::duration<double, std::milli>(elapsed).count(), batches);
  return n / std::chrono::duration<double>(elapsed).count();
}

// Opens a storage anew for each batch size. A failed open gives up on the backend, while a failed
// run is printed and the next size is still tried.
void report(const char* backend, const std::function<Result<std::shared_ptr<Storage>>()>& open, int n) {
  for (std::size_t batch : {std::size_t{1}, std::size_t{16}, std::size_t{64}}) {
    auto storage = open();
    if (!storage) {
      std::fprintf(stderr, "%s: open failed: %s\n", backend, storage.error().message().c_str());
      return;
    }
    const double rate = run_once(*storage, n, batch);
    if (rate < 0) std::printf("%-10s batch %3zu: failed\n", backend, batch);
    else std::printf("%-10s batch %3zu: %8.0f jobs/s (%d jobs)\n", backend, batch, rate, n);
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Text that isn't a number parses as 0 and is raised to 1, as are negative counts.
  const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5000;
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("kestal-bench-{}", ::getpid());
  std::filesystem::create_directories(dir);
  int round = 0;
  // The round counter gives each open its own file, s0.db to s2.db, so no run meets the jobs of an
  // earlier one.
  report(
      "sqlite",
      [&]() { return storage::open_sqlite((dir / fmt::format("s{}.db", round++)).string(), 8, true); }, n);
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing.
  std::filesystem::remove_all(dir, ec);

  if (const char* url = std::getenv("KESTAL_TEST_POSTGRES_URL"); url && *url) {
    std::vector<std::string> schemas;
    report(
        "postgres",
        [&]() {
          // The name is recorded before the open, so the cleanup below also covers a schema whose
          // open failed. The size is read before the push, which numbers the schemas from 0.
          schemas.push_back(fmt::format("kestal_bench_{}_{}", ::getpid(), schemas.size()));
          return storage::open_postgres(url, 10, schemas.back(), true);
        },
        n);
    if (auto c = db::PostgresConnection::connect(url, std::chrono::seconds(10))) {
      for (const auto& schema : schemas) (void)(*c)->exec_script("DROP SCHEMA IF EXISTS " + schema + " CASCADE");
    }
  } else {
    std::printf("postgres: skipped (KESTAL_TEST_POSTGRES_URL not set)\n");
  }
  return 0;
}
