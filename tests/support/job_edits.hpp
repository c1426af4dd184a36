// Rewriting a stored live job, for set-up the Storage seam cannot make (a job
// at a chosen attempt, a start in the past, a status it reached elsewhere):
// on Redis the document with its status and pending indexes; on SQL the row
// (BackendTest::edit_job).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "kestal/model/job.hpp"
#include "kestal/storage/redis/keys.hpp"
#include "redis_fixtures.hpp"

namespace kestal::testing {

// Rewrites the live document of `id` through `change`, moving it between the
// status sets and in or out of its queue's pending index as its status moved.
inline void redis_update_job(RedisKeySpace& space, const std::string& id, const std::function<void(Job&)>& change) {
  const storage::redis::Keys k(space.prefix());
  auto& raw = space.raw();
  auto text = raw.get(k.job(id));
  ASSERT_TRUE(text) << "no live document for " << id;
  auto job = Job::deserialize(*text);
  ASSERT_TRUE(job) << *text;
  const JobStatus before = job->status;
  change(*job);
  raw.cmd({"SET", k.job(id), job->to_json()});
  if (before != job->status) {
    raw.cmd({"SREM", k.status_set(before), id});
    raw.cmd({"SADD", k.status_set(job->status), id});
  }
  if (job->status == JobStatus::Pending)
    raw.cmd({"ZADD", k.queue_pending(job->queue),
             storage::redis::score_text(storage::redis::queue_score(job->scheduled_at, job->priority)), id});
  else
    raw.cmd({"ZREM", k.queue_pending(job->queue), id});
}

// The UPDATE that stores the fields a test may change on a live job row.
inline std::string sql_job_update(const Job& j) {
  auto opt = [](const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : std::string("NULL"); };
  return fmt::format(
      "UPDATE jobs SET status = {}, retry_count = {}, scheduled_at = {}, started_at = {}, completed_at = {}, "
      "timeout_ms = {}, priority = {} WHERE id = '{}'",
      static_cast<int>(j.status), j.retry_count, j.scheduled_at, opt(j.started_at), opt(j.completed_at), j.timeout_ms,
      j.priority, j.id);
}

}  // namespace kestal::testing
