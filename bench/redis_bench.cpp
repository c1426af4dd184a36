// Redis throughput through the Storage seam, for one client thread: single
// enqueues (one script call each), batch enqueues (500 jobs a batch), both
// again with each job waiting on one Pending job, and the storage side of a
// worker's batch loop over the batch's jobs (claim_batch of 128, their
// execution claims, one complete_jobs), printed as jobs per second. Last,
// claimed jobs are put back to Pending each way a worker may: their claim
// cleared and then the job rescheduled, two calls, or handed back, one call
// fenced on the attempt.
//
//   kestal_redis_bench [N]      (default 20000)
//
// Runs against the server of KESTAL_TEST_REDIS_URL (skipped when unset; `eval
// "$(scripts/services start)"` starts one of the tests' own) under a key
// prefix of its own, whose keys are deleted at the end.
#include <hiredis/hiredis.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kestal/common/clock.hpp"
#include "kestal/common/uuid.hpp"
#include "kestal/storage/redis/open.hpp"
#include "kestal/storage/redis/url.hpp"

namespace {

using kestal::NewJob;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBatch = 500;
constexpr std::uint64_t kLoopBatch = 128;

NewJob job(const std::string& queue) {
  NewJob r;
  r.queue = queue;
  r.task_name = "bench";
  r.payload = {1, 2, 3, 4, 5, 6, 7, 8};
  r.max_retries = 3;
  r.timeout_ms = 60000;
  return r;
}

void report(const char* what, std::size_t n, Clock::duration took) {
  const double s = std::chrono::duration<double>(took).count();
  std::printf("%-10s %-15s %8zu jobs %9.3f s %12.0f jobs/s\n", "redis", what, n, s, s > 0 ? n / s : 0.0);
}

// Deletes every key under the prefix.
void clean(const std::string& url, const std::string& prefix) {
  auto u = kestal::storage::redis::parse_redis_url(url);
  if (!u) return;
  redisContext* c = u->unix_socket() ? redisConnectUnix(u->socket_path.c_str()) : redisConnect(u->host.c_str(), u->port);
  if (!c || c->err) {
    if (c) redisFree(c);
    return;
  }
  if (u->password) freeReplyObject(redisCommand(c, "AUTH %s", u->password->c_str()));
  if (u->db) freeReplyObject(redisCommand(c, "SELECT %u", u->db));
  std::string cursor = "0";
  const std::string pattern = prefix + "*";
  do {
    auto* r = static_cast<redisReply*>(redisCommand(c, "SCAN %s MATCH %s COUNT 1000", cursor.c_str(), pattern.c_str()));
    if (!r || r->type != REDIS_REPLY_ARRAY || r->elements != 2) {
      if (r) freeReplyObject(r);
      break;
    }
    cursor.assign(r->element[0]->str, r->element[0]->len);
    for (std::size_t i = 0; i < r->element[1]->elements; ++i) {
      const redisReply* k = r->element[1]->element[i];
      freeReplyObject(redisCommand(c, "UNLINK %b", k->str, k->len));
    }
    freeReplyObject(r);
  } while (cursor != "0");
  redisFree(c);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20000;
  const char* env = std::getenv("KESTAL_TEST_REDIS_URL");
  if (env == nullptr || *env == '\0') {
    std::printf("redis      skipped: KESTAL_TEST_REDIS_URL is not set\n");
    return 0;
  }
  const std::string url = env;
  const std::string prefix = "kestal-bench:" + kestal::new_uuid() + ":";
  auto opened = kestal::storage::open_redis(url, {}, prefix);
  if (!opened) {
    std::fprintf(stderr, "redis: %s\n", opened.error().message().c_str());
    return 1;
  }
  auto& s = **opened;
  int rc = 0;

  // n jobs like `one`, one insert_job each: 0, or 1 on an error.
  auto singles = [&](const char* what, const NewJob& one) {
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < n; ++i) {
      if (auto r = s.insert_job(one); !r) {
        std::fprintf(stderr, "redis: insert_job: %s\n", r.error().message().c_str());
        return 1;
      }
    }
    report(what, n, Clock::now() - t0);
    return 0;
  };
  // At least n jobs like `one`, kBatch an enqueue_batch.
  auto batches = [&](const char* what, const NewJob& one) {
    const std::vector<NewJob> batch(kBatch, one);
    const auto t0 = Clock::now();
    std::size_t done = 0;
    for (; done < n; done += kBatch) {
      if (auto r = s.enqueue_batch(batch); !r) {
        std::fprintf(stderr, "redis: enqueue_batch: %s\n", r.error().message().c_str());
        return 1;
      }
    }
    report(what, done, Clock::now() - t0);
    return 0;
  };
  rc = singles("single enqueue", job("single"));
  // The same with one dependency each, a Pending job of a queue no one claims.
  NewJob waiting = job("waiting");
  if (rc == 0) {
    auto dependency = s.insert_job(job("held"));
    if (!dependency) {
      std::fprintf(stderr, "redis: insert_job: %s\n", dependency.error().message().c_str());
      rc = 1;
    } else {
      waiting.depends_on = {dependency->id};
    }
  }
  if (rc == 0) rc = singles("single, 1 dep", waiting);
  if (rc == 0) rc = batches("batch, 1 dep", waiting);
  if (rc == 0) rc = batches("batch enqueue", job("batch"));

  // The storage calls of a worker's batch loop: claim, lease, complete.
  const std::vector<std::string> queues{"batch"};
  auto t0 = Clock::now();
  std::size_t finished = 0;
  Clock::duration in_claim{}, in_lease{}, in_complete{};
  while (rc == 0) {
    auto c0 = Clock::now();
    auto claimed = s.claim_batch(queues, kestal::now_ms(), std::nullopt, kLoopBatch, {});
    if (!claimed) {
      std::fprintf(stderr, "redis: claim_batch: %s\n", claimed.error().message().c_str());
      rc = 1;
      break;
    }
    if (claimed->empty()) break;
    std::vector<std::string> ids;
    for (const auto& j : *claimed) ids.push_back(j.id);
    auto c1 = Clock::now();
    in_claim += c1 - c0;
    auto epochs = s.claim_executions(ids, "bench-worker");
    auto c2 = Clock::now();
    in_lease += c2 - c1;
    if (!epochs) {
      std::fprintf(stderr, "redis: claim_executions: %s\n", epochs.error().message().c_str());
      rc = 1;
      break;
    }
    std::vector<kestal::CompletedJob> items;
    for (std::size_t i = 0; i < ids.size(); ++i)
      items.push_back({ids[i], "bench", kestal::Bytes{1}, 1000,
                       kestal::Attempt{"bench-worker", 0, (*epochs)[i]}});
    auto stale = s.complete_jobs(items, std::nullopt);
    in_complete += Clock::now() - c2;
    if (!stale || !stale->empty()) {
      std::fprintf(stderr, "redis: complete_jobs: %s\n", stale ? "stale items" : stale.error().message().c_str());
      rc = 1;
      break;
    }
    finished += ids.size();
  }
  if (rc == 0) {
    report("claim+complete", finished, Clock::now() - t0);
    report("  claim", finished, in_claim);
    report("  lease", finished, in_lease);
    report("  complete", finished, in_complete);
  }

  // Put-backs of claimed jobs (a job deferred by a rate limit, say), a tenth
  // of N each way.
  for (const bool fenced : {false, true}) {
    if (rc != 0) break;
    const std::string queue = fenced ? "hand back" : "reschedule";
    for (std::size_t done = 0; done < n / 10 && rc == 0; done += kBatch) {
      if (auto r = s.enqueue_batch(std::vector<NewJob>(kBatch, job(queue))); !r) {
        std::fprintf(stderr, "redis: enqueue_batch: %s\n", r.error().message().c_str());
        rc = 1;
      }
    }
    if (rc != 0) break;
    const std::vector<std::string> one{queue};
    std::vector<std::pair<std::string, kestal::Attempt>> held;
    while (held.size() < n / 10) {
      auto claimed = s.claim_batch(one, kestal::now_ms(), std::nullopt, kLoopBatch, {});
      if (!claimed || claimed->empty()) break;
      std::vector<std::string> ids;
      for (const auto& j : *claimed) ids.push_back(j.id);
      auto epochs = s.claim_executions(ids, "bench-worker");
      if (!epochs) break;
      for (std::size_t i = 0; i < ids.size(); ++i)
        held.emplace_back(ids[i], kestal::Attempt{"bench-worker", 0, (*epochs)[i]});
    }
    t0 = Clock::now();
    for (const auto& [id, attempt] : held) {
      const std::int64_t later = kestal::now_ms() + 60000;
      auto r = fenced ? s.hand_back_job(id, later, std::nullopt, attempt) : s.clear_execution_claim(id, std::nullopt);
      if (r && !fenced) r = s.reschedule_job(id, later, std::nullopt, std::nullopt);
      if (!r) {
        std::fprintf(stderr, "redis: put back: %s\n", r.error().message().c_str());
        rc = 1;
        break;
      }
    }
    if (rc == 0) report(fenced ? "hand back" : "clear+reschedule", held.size(), Clock::now() - t0);
  }

  clean(url, prefix);
  return rc;
}
