// A Redis store of its own per test, with helpers that write job documents,
// archived jobs and dead-letter entries the way the backend stores them, for
// the cases whose set-up the public operations cannot reach (a running job
// with a given start, an entry with a given failure time).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../../../core/src/storage/redis/documents.hpp"
#include "../../../core/src/storage/redis/pool.hpp"
#include "kestal/common/clock.hpp"
#include "kestal/model/history_documents.hpp"
#include "kestal/storage/redis/keys.hpp"
#include "../../../core/src/storage/redis/redis_storage.hpp"
#include "redis_store_test.hpp"

namespace kestal::storage::redis {

class RedisMaintTest : public RedisStoreTest {
 protected:
  static Job job(std::string queue = "q", std::string task = "t", std::optional<std::string> ns = std::nullopt) {
    NewJob n;
    n.queue = std::move(queue);
    n.task_name = std::move(task);
    n.namespace_ = std::move(ns);
    n.payload = Bytes{'p'};
    n.timeout_ms = 1000;
    n.max_retries = 3;
    n.scheduled_at = now_ms();
    return Job::create(std::move(n));
  }

  // Writes the live document and the indexes of its status.
  void put_live(const Job& j) {
    raw().cmd({"SET", keys().job(j.id), j.to_json()});
    raw().cmd({"SADD", keys().status_set(j.status), j.id});
    raw().cmd({"SADD", keys().by_queue(j.queue), j.id});
    raw().cmd({"SADD", keys().by_task(j.task_name), j.id});
    raw().cmd({"ZADD", key("jobs:all"), std::to_string(-j.created_at), j.id});
    if (j.status == JobStatus::Pending)
      raw().cmd({"ZADD", keys().queue_pending(j.queue), score_text(queue_score(j.scheduled_at, j.priority)), j.id});
  }
  // Archives `j` (its final status set) through the backend's archive move.
  void put_archived(const Job& j) {
    Job live = j;
    live.status = JobStatus::Running;
    put_live(live);
    auto r = store().archive_job(j, JobStatus::Running);
    ASSERT_TRUE(r) << r.error().message();
  }
  static DeadJobEntry entry(std::string id, std::int64_t failed_at, std::string task = "t", std::string queue = "q",
                            std::optional<std::string> ns = std::nullopt) {
    DeadJobEntry e;
    e.id = std::move(id);
    e.original_job_id = "job-" + e.id;
    e.queue = std::move(queue);
    e.task_name = std::move(task);
    e.payload = Bytes{'x', 'y'};
    e.error = "boom";
    e.failed_at = failed_at;
    e.namespace_ = std::move(ns);
    e.max_retries = 2;
    e.timeout_ms = 5000;
    return e;
  }
  void put_entry(const DeadJobEntry& e) {
    std::string json;
    e.serialize(json);
    raw().cmd({"SET", key("dlq:" + e.id), json});
    raw().cmd({"ZADD", key("dlq:all"), std::to_string(e.failed_at), e.id});
  }
  bool in_set(const std::string& set, const std::string& member) {
    return raw().integer({"SISMEMBER", set, member}) == 1;
  }
};

}  // namespace kestal::storage::redis
