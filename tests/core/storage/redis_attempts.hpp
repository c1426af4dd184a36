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
#include "job_edits.hpp"
#include "redis_fixtures.hpp"

namespace kestal::testing {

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
