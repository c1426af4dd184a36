// A scheduler over a real store (an SQLite file or a PostgreSQL schema of its
// own), a worker channel, and a small executor that stands in for the pool:
// it takes jobs off the channel and answers each with a result.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "backend_fixtures.hpp"
#include "kestal/common/clock.hpp"
#include "kestal/common/log.hpp"
#include "kestal/scheduler/scheduler.hpp"
#include "kestal/storage/redis/keys.hpp"
#include "log_capture.hpp"

namespace kestal::testing {

using scheduler::JobOutcome;
using scheduler::JobResult;
using scheduler::Scheduler;
using scheduler::SchedulerConfig;
using scheduler::WorkerChannel;

// Runs jobs from the channel on a thread of its own: each job's answer comes
// from `answer` (a Success by default) and goes through handle_results.
class StandInExecutor {
 public:
  using Answer = std::function<JobResult(const Job&)>;

  StandInExecutor(Scheduler& s, WorkerChannel& ch, Answer answer = {})
      : scheduler_(s), channel_(ch), answer_(std::move(answer)) {
    thread_ = std::thread([this] { loop(); });
  }
  ~StandInExecutor() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::string> ran() const {
    std::lock_guard lock(mutex_);
    return ran_;
  }
  std::size_t handled() const { return handled_; }

 private:
  void loop() {
    while (!stop_) {
      auto first = channel_.recv_for(std::chrono::milliseconds(20));
      if (!first) continue;
      std::vector<JobResult> batch;
      std::vector<Job> jobs;
      jobs.push_back(std::move(*first));
      while (auto more = channel_.try_recv()) jobs.push_back(std::move(*more));
      for (const auto& job : jobs) {
        {
          std::lock_guard lock(mutex_);
          ran_.push_back(job.id);
        }
        batch.push_back(answer_ ? answer_(job)
                                : JobResult(scheduler::result::Success{job.id, job.task_name, Bytes{1}, 1000,
                                                                       job.retry_count}));
      }
      const auto n = batch.size();
      scheduler_.handle_results(std::move(batch));
      handled_ += n;
    }
  }

  Scheduler& scheduler_;
  WorkerChannel& channel_;
  Answer answer_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> handled_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> ran_;
  std::thread thread_;
};

class SchedulerTest : public BackendTest {
 protected:
  std::unique_ptr<Scheduler> make_scheduler(SchedulerConfig config = {},
                                            std::vector<std::string> queues = {"default"},
                                            std::optional<std::string> ns = std::nullopt) {
    if (!config.max_in_flight) config.max_in_flight = 64;
    auto s = std::make_unique<Scheduler>(storage_ptr(), std::move(queues), std::move(config), std::move(ns));
    s->set_worker_id("worker-" + std::to_string(++schedulers_));
    return s;
  }

  // A row in the worker registry whose last heartbeat is `age_ms` old.
  void register_worker(const std::string& id, std::int64_t age_ms = 0) {
    WorkerRegistration w;
    w.worker_id = id;
    w.queues = "default";
    auto r = storage().register_worker(w);
    ASSERT_TRUE(r) << r.error().message();
    if (age_ms == 0) return;
    if (auto* space = redis_space()) {
      space->raw().cmd({"HINCRBY", storage::redis::Keys(space->prefix()).key({"worker", id}), "last_heartbeat",
                        std::to_string(-age_ms)});
      return;
    }
    const auto sql = "UPDATE workers SET last_heartbeat = last_heartbeat - " + std::to_string(age_ms) +
                     " WHERE worker_id = '" + id + "'";
    exec(sql, sql);
  }

  // Moves the start of the running job `id` `age_ms` into the past.
  void age_start(const std::string& id, std::int64_t age_ms) {
    if (auto* space = redis_space()) {
      const auto key = storage::redis::Keys(space->prefix()).job(id);
      auto text = space->raw().get(key);
      ASSERT_TRUE(text) << "no live document for " << id;
      auto j = Job::deserialize(*text);
      ASSERT_TRUE(j) << *text;
      ASSERT_TRUE(j->started_at) << id << " has not started";
      *j->started_at -= age_ms;
      space->raw().cmd({"SET", key, j->to_json()});
      return;
    }
    const auto sql = fmt::format("UPDATE jobs SET started_at = started_at - {} WHERE id = '{}'", age_ms, id);
    exec(sql, sql);
  }

  NewJob new_job(std::string queue = "default", std::string task = "task", std::int64_t scheduled_at = 0) {
    NewJob j;
    j.queue = std::move(queue);
    j.task_name = std::move(task);
    j.payload = {7};
    j.max_retries = 3;
    j.timeout_ms = 60000;
    j.scheduled_at = scheduled_at;
    return j;
  }
  Job enqueue(NewJob j) {
    auto r = storage().insert_job(j);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : Job{};
  }
  Job enqueue(std::string queue = "default", std::string task = "task") { return enqueue(new_job(queue, task)); }

  std::optional<Job> job(const std::string& id) {
    auto r = storage().get_job(id, std::nullopt);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::nullopt;
  }
  JobStatus status(const std::string& id) {
    auto j = job(id);
    EXPECT_TRUE(j) << id;
    return j ? j->status : JobStatus::Failed;
  }

  // Runs SQL on the store's database (fault injection, inspection).
  void exec(std::string_view sqlite_sql, std::string_view postgres_sql) {
    auto c = raw_conn();
    ASSERT_TRUE(c) << c.error().message();
    auto r = c->exec_script(is_postgres() ? postgres_sql : sqlite_sql);
    ASSERT_TRUE(r) << r.error().message();
  }
  // Makes every insert into `table` fail until heal(table).
  void break_inserts(const std::string& table) {
    exec("CREATE TRIGGER fail_" + table + " BEFORE INSERT ON " + table +
             " BEGIN SELECT RAISE(FAIL, 'injected fault'); END;",
         "CREATE FUNCTION fail_" + table + "() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'injected fault'; END; "
         "$$ LANGUAGE plpgsql; CREATE TRIGGER fail_" + table + " BEFORE INSERT ON " + table +
             " FOR EACH ROW EXECUTE FUNCTION fail_" + table + "();");
  }
  void heal(const std::string& table) {
    exec("DROP TRIGGER fail_" + table + ";",
         "DROP TRIGGER fail_" + table + " ON " + table + "; DROP FUNCTION fail_" + table + "();");
  }
  // The Redis keys of the store under test (unprefixed on the SQL backends,
  // where they name nothing).
  storage::redis::Keys redis_keys() { return storage::redis::Keys(is_redis() ? redis_space()->prefix() : ""); }
  // A write fault until heal(): on SQL every insert into `table` fails (a
  // trigger); on Redis every command on `redis_key` does (see
  // RedisKeySpace::break_key).
  struct Fault {
    std::string table;
    std::string redis_key;
  };
  void inject(const Fault& f) {
    if (auto* space = redis_space()) return space->break_key(f.redis_key);
    break_inserts(f.table);
  }
  void heal(const Fault& f) {
    if (auto* space = redis_space()) return space->heal_key(f.redis_key);
    heal(f.table);
  }
  // Whether the job holds an execution claim in the store (its claim's key
  // or row, or its entry in the claims' time index on Redis).
  bool holds_execution_claim(const std::string& id) {
    if (auto* space = redis_space()) {
      const storage::redis::Keys k(space->prefix());
      return space->raw().cmd({"EXISTS", k.key({"exec_claim", id})}).integer != 0 ||
             !space->raw().cmd({"ZSCORE", k.key({"exec_claims", "by_time"}), id}).nil();
    }
    return count_rows("execution_claims WHERE job_id = '" + id + "'") != 0;
  }
  std::int64_t count_rows(const std::string& table) {
    auto c = raw_conn();
    EXPECT_TRUE(c) << c.error().message();
    if (!c) return -1;
    auto rows = c->query(sql::Statement{"SELECT COUNT(*) FROM " + table, {}, false});
    EXPECT_TRUE(rows) << rows.error().message();
    if (!rows || rows->empty()) return -1;
    return (*rows)[0].i64(0).value_or(-1);
  }

 private:
  int schedulers_ = 0;
};

}  // namespace kestal::testing
