/*
 * Turns a job's status change into Redis set commands on the pending, running and dead indexes of
 * its subscription, whose topic and name are read from the job's notes. The commands are either
 * appended to a caller's pipeline or sent at once, where an error ends in a log line and never
 * reaches the caller.
 */
#include "backlog.hpp"

#include "kestal/common/log.hpp"
#include "kestal/rules/fanout.hpp"

namespace kestal::storage::redis {

namespace {
constexpr std::string_view kLogTarget = "kestal_core::storage::redis_backend::pubsub";
}

void queue_subscription_backlog_moves(std::vector<Command>& cmds, const Keys& keys, const Job& job,
                                      JobStatus status) {
  const auto pair = topic_subscription_of(job.notes);
  if (!pair) return;
  const auto& [topic, name] = *pair;
  const std::string pending = keys.subscription_backlog("pending", topic, name);
  const std::string running = keys.subscription_backlog("running", topic, name);
  switch (status) {
    // A job put back to Pending keeps its created_at score, so it returns to its old place in the
    // sorted set.
    case JobStatus::Pending:
      cmds.push_back({"SREM", running, job.id});
      cmds.push_back({"ZADD", pending, score_text(job.created_at), job.id});
      break;
    case JobStatus::Running:
      cmds.push_back({"ZREM", pending, job.id});
      cmds.push_back({"SADD", running, job.id});
      break;
    // The dead entry outlasts later moves: no other case removes it, only
    // remove_dead_backlog_entry does.
    case JobStatus::Dead:
      cmds.push_back({"ZREM", pending, job.id});
      cmds.push_back({"SREM", running, job.id});
      cmds.push_back({"SADD", keys.subscription_backlog("dead", topic, name), job.id});
      break;
    case JobStatus::Complete:
    case JobStatus::Failed:
    case JobStatus::Cancelled:
      // The previous status is not known here, so both indexes are cleared; removing an absent
      // member does nothing.
      cmds.push_back({"ZREM", pending, job.id});
      cmds.push_back({"SREM", running, job.id});
      break;
  }
}

void reindex_subscription_backlog(Connection& c, const Keys& keys, const Job& job, JobStatus status) {
  std::vector<Command> cmds;
  queue_subscription_backlog_moves(cmds, keys, job, status);
  if (cmds.empty()) return;
  auto replies = c.pipeline(cmds);
  std::optional<CoreError> failed;
  if (!replies) {
    failed = replies.error();
  } else {
    // A pipeline that went through can still carry an error reply for a single command, so each
    // reply is checked up to the first error.
    for (const auto& r : *replies)
      if (auto ok = check(*r); !ok) {
        failed = ok.error();
        break;
      }
  }
  if (failed) KESTAL_WARN(kLogTarget, "pub/sub backlog reindex failed (metrics only): {}", failed->text());
}

void remove_dead_backlog_entry(std::vector<Command>& cmds, const Keys& keys, const std::optional<std::string>& notes,
                               std::string_view job_id) {
  const auto pair = topic_subscription_of(notes);
  if (!pair) return;
  cmds.push_back({"SREM", keys.subscription_backlog("dead", pair->first, pair->second), std::string(job_id)});
}

}  // namespace kestal::storage::redis
