// Helpers of the storage suites that run through the Storage seam: enqueue
// requests, and jobs placed straight into the live or the archived table when a
// case needs times or states the seam cannot produce (seeding is the only
// per-backend part of those suites).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend_fixtures.hpp"
#include "job_factory.hpp"
#include "kestal/common/uuid.hpp"
#include "kestal/statements/archive.hpp"
#include "kestal/statements/jobs_inserts.hpp"
#include "kestal/storage/redis/keys.hpp"
#include "kestal/storage/job_store.hpp"
#include "sql_conn_fixtures.hpp"

namespace kestal::testing {

// A plain request: task "task", payload {7}, due at once.
inline NewJob request(std::string queue = "default", std::optional<std::string> ns = std::nullopt) {
  NewJob r;
  r.queue = std::move(queue);
  r.task_name = "task";
  r.payload = {7};
  r.namespace_ = std::move(ns);
  r.max_retries = 3;
  r.timeout_ms = 60000;
  return r;
}

inline std::vector<std::string> ids_of(const std::vector<Job>& jobs) {
  std::vector<std::string> out;
  for (const auto& j : jobs) out.push_back(j.id);
  return out;
}

inline std::vector<std::int64_t> created_of(const std::vector<Job>& jobs) {
  std::vector<std::int64_t> out;
  for (const auto& j : jobs) out.push_back(j.created_at);
  return out;
}

// On Redis: the document and the indexes a stored job of that status has.
inline void seed_live_redis(RedisKeySpace& space, const Job& j) {
  const storage::redis::Keys k(space.prefix());
  auto& raw = space.raw();
  for (const auto& cmd : std::vector<std::vector<std::string>>{
           {"SET", k.job(j.id), j.to_json()},
           {"SADD", k.status_set(j.status), j.id},
           {"SADD", k.by_queue(j.queue), j.id},
           {"SADD", k.by_task(j.task_name), j.id},
           {"ZADD", k.key({"jobs", "all"}), std::to_string(-j.created_at), j.id}}) {
    auto r = raw.cmd(cmd);
    ASSERT_FALSE(r.error()) << r.text;
  }
  if (j.status == JobStatus::Pending) {
    auto r = raw.cmd({"ZADD", k.queue_pending(j.queue),
                      storage::redis::score_text(storage::redis::queue_score(j.scheduled_at, j.priority)), j.id});
    ASSERT_FALSE(r.error()) << r.text;
  }
}
inline void seed_archived_redis(RedisKeySpace& space, const Job& j) {
  const storage::redis::Keys k(space.prefix());
  auto& raw = space.raw();
  for (const auto& cmd : std::vector<std::vector<std::string>>{
           {"SET", k.archived(j.id), j.to_json()},
           {"SADD", k.archived_status_set(j.status), j.id},
           {"SADD", k.archived_by_queue(j.queue), j.id},
           {"ZADD", k.key({"archived", "all"}), std::to_string(j.completed_at.value_or(j.created_at)), j.id},
           {"ZADD", k.archived_created(j.status), std::to_string(-j.created_at), j.id}}) {
    auto r = raw.cmd(cmd);
    ASSERT_FALSE(r.error()) << r.text;
  }
  // A job that keeps its result for a time of its own leaves the archive then.
  if (j.completed_at && j.result_ttl_ms) {
    auto r = raw.cmd({"ZADD", k.key({"archived", "expiry"}), std::to_string(*j.completed_at + *j.result_ttl_ms), j.id});
    ASSERT_FALSE(r.error()) << r.text;
  }
}

// A BackendTest that can seed rows.
class JobStoreTest : public BackendTest {
 protected:
  // A job as it would be stored, with a fresh id; adjust, then seed.
  static Job seed_job(std::int64_t created_at, JobStatus status = JobStatus::Pending, std::string queue = "default") {
    Job j = stored_job(new_uuid(), std::move(queue), created_at);
    j.status = status;
    if (is_terminal(status)) j.completed_at = created_at + 1;
    return j;
  }
  void seed_live(const Job& j) {
    if (auto* space = redis_space()) return seed_live_redis(*space, j);
    auto c = raw_conn();
    ASSERT_TRUE(c) << c.error().message();
    auto n = sql_conn(*c).execute(statements::insert_job(c->dialect(), statements::new_job_row(j, std::nullopt)));
    ASSERT_TRUE(n) << n.error().message();
  }
  void seed_archived(const Job& j) {
    if (auto* space = redis_space()) return seed_archived_redis(*space, j);
    auto c = raw_conn();
    ASSERT_TRUE(c) << c.error().message();
    auto n = sql_conn(*c).execute(statements::insert_archived_job(c->dialect(), j));
    ASSERT_TRUE(n) << n.error().message();
  }
  // Runs raw SQL (set-up that only a test needs, e.g. a failing trigger).
  void exec_sql(const std::string& text) {
    auto c = raw_conn();
    ASSERT_TRUE(c) << c.error().message();
    auto r = c->exec_script(text);
    ASSERT_TRUE(r) << r.error().message();
  }
  Job must_insert(const NewJob& r) {
    auto j = storage().insert_job(r);
    EXPECT_TRUE(j) << j.error().message();
    return j ? *j : Job{};
  }
  std::optional<Job> must_get(const std::string& id) {
    auto j = storage().get_job(id, std::nullopt);
    EXPECT_TRUE(j) << j.error().message();
    return j ? *j : std::nullopt;
  }
};

}  // namespace kestal::testing
