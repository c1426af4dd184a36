// Redis set-up for tests of the attempt-bound operations: a job written as
// the claim path leaves it (document Running, in the Running status set, out
// of its queue's pending index, with an execution claim), and reads of the
// claim and of the durable-step hash.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "kestal/model/job.hpp"
#include "kestal/storage/attempt.hpp"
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

// The execution claim of `id` as the claim path writes it.
inline void redis_set_claim(RedisKeySpace& space, const std::string& id, const std::string& owner,
                            std::optional<std::int64_t> epoch, std::int64_t at = 900) {
  const storage::redis::Keys k(space.prefix());
  std::string value = owner + ":" + std::to_string(at);
  if (epoch) value += "." + std::to_string(*epoch);
  space.raw().cmd({"SET", k.key({"exec_claim", id}), value, "PX", "86400000"});
  space.raw().cmd({"ZADD", k.key({"exec_claims", "by_time"}), std::to_string(at), id});
}

inline std::optional<std::string> redis_claim(RedisKeySpace& space, const std::string& id) {
  return space.raw().get(storage::redis::Keys(space.prefix()).key({"exec_claim", id}));
}

inline void redis_drop_claim(RedisKeySpace& space, const std::string& id) {
  space.raw().cmd({"DEL", storage::redis::Keys(space.prefix()).key({"exec_claim", id})});
}

// Makes the stored Pending job `j` Running at `retry_count` (started at 900)
// under a claim of `owner` with `epoch`; the attempt that holds it.
inline Attempt redis_run(RedisKeySpace& space, Job& j, std::int32_t retry_count, const std::string& owner,
                         std::int64_t epoch) {
  redis_update_job(space, j.id, [&](Job& doc) {
    doc.status = JobStatus::Running;
    doc.started_at = 900;
    doc.retry_count = retry_count;
  });
  redis_set_claim(space, j.id, owner, epoch);
  j.status = JobStatus::Running;
  j.started_at = 900;
  j.retry_count = retry_count;
  return Attempt{owner, retry_count, epoch};
}

inline std::string redis_steps_key(RedisKeySpace& space, const std::string& id) {
  return storage::redis::Keys(space.prefix()).key({"job_steps", id});
}

// The step rows of a job's step hash (the fields named by a position).
inline std::int64_t redis_step_rows(RedisKeySpace& space, const std::string& id) {
  auto fields = space.raw().strings({"HKEYS", redis_steps_key(space, id)});
  std::int64_t n = 0;
  for (const auto& f : fields)
    if (!f.empty() && f.find_first_not_of("0123456789") == std::string::npos) ++n;
  return n;
}

}  // namespace kestal::testing
