#include "documents.hpp"

#include <hiredis/hiredis.h>

#include <set>

#include "backlog.hpp"

namespace kestal::storage::redis {

namespace {

constexpr std::string_view kRefused = "dependency not found or already dead/cancelled";

CoreError refused() { return CoreError::dependency_not_found(std::string(kRefused)); }

// What a dependency id names in the store.
struct Found {
  std::optional<Job> live;
  std::optional<Job> archived;
};

bool accepted(const Found& f, const std::optional<std::string>& ns) {
  if (f.live) {
    if (f.live->status == JobStatus::Dead || f.live->status == JobStatus::Cancelled) return false;
    return f.live->namespace_ == ns;
  }
  return f.archived && f.archived->status == JobStatus::Complete && f.archived->namespace_ == ns;
}

}  // namespace

Result<Job> parse_job(std::string_view text) {
  auto j = Job::deserialize(text);
  if (!j) return std::unexpected(json::into_core_error(j.error()));
  return std::move(*j);
}

Result<std::optional<Job>> load_live(Connection& c, const Keys& keys, std::string_view id) {
  KESTAL_TRY_ASSIGN(auto r, c.run({"GET", keys.job(id)}));
  KESTAL_TRY_ASSIGN(auto text, optional_text_of(*r));
  if (!text) return std::optional<Job>{};
  KESTAL_TRY_ASSIGN(auto job, parse_job(*text));
  return std::optional<Job>(std::move(job));
}

Result<std::optional<Job>> load_archived(Connection& c, const Keys& keys, std::string_view id) {
  KESTAL_TRY_ASSIGN(auto r, c.run({"GET", keys.archived(id)}));
  KESTAL_TRY_ASSIGN(auto text, optional_text_of(*r));
  if (!text) return std::optional<Job>{};
  KESTAL_TRY_ASSIGN(auto job, parse_job(*text));
  job.debounce_key.reset();
  return std::optional<Job>(std::move(job));
}

Result<void> check_dependencies(Connection& c, const Keys& keys, const std::vector<Job>& jobs,
                                const std::vector<const std::vector<std::string>*>& deps,
                                const BatchNamespaces& batch) {
  // The distinct ids outside the batch, read live first, then archived for
  // those that are not live.
  std::set<std::string, std::less<>> outside;
  for (const auto* list : deps)
    for (const auto& d : *list)
      if (!batch.contains(d)) outside.insert(d);
  std::map<std::string, Found, std::less<>> found;
  if (!outside.empty()) {
    const std::vector<std::string> ids(outside.begin(), outside.end());
    std::vector<Command> gets;
    gets.reserve(ids.size());
    for (const auto& id : ids) gets.push_back({"GET", keys.job(id)});
    KESTAL_TRY_ASSIGN(auto live, c.pipeline(gets));
    std::vector<std::string> missing;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      KESTAL_TRY_ASSIGN(auto text, optional_text_of(*live[i]));
      if (!text) {
        missing.push_back(ids[i]);
        continue;
      }
      KESTAL_TRY_ASSIGN(auto job, parse_job(*text));
      found[ids[i]].live = std::move(job);
    }
    if (!missing.empty()) {
      gets.clear();
      for (const auto& id : missing) gets.push_back({"GET", keys.archived(id)});
      KESTAL_TRY_ASSIGN(auto archived, c.pipeline(gets));
      for (std::size_t i = 0; i < missing.size(); ++i) {
        KESTAL_TRY_ASSIGN(auto text, optional_text_of(*archived[i]));
        if (!text) continue;
        KESTAL_TRY_ASSIGN(auto job, parse_job(*text));
        found[missing[i]].archived = std::move(job);
      }
    }
  }
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    for (const auto& d : *deps[j]) {
      if (auto in_batch = batch.find(d); in_batch != batch.end()) {
        if (in_batch->second != jobs[j].namespace_) return std::unexpected(refused());
        continue;
      }
      auto f = found.find(d);
      if (f == found.end() || !accepted(f->second, jobs[j].namespace_)) return std::unexpected(refused());
    }
  }
  return {};
}

void queue_archive_moves(std::vector<Command>& cmds, const Keys& keys, const Job& job, JobStatus previous,
                         const std::string& json, std::int64_t now) {
  const std::string& id = job.id;
  cmds.push_back({"DEL", keys.job(id)});
  cmds.push_back({"SREM", keys.status_set(previous), id});
  cmds.push_back({"SREM", keys.by_queue(job.queue), id});
  cmds.push_back({"SREM", keys.by_task(job.task_name), id});
  cmds.push_back({"ZREM", keys.key({"jobs", "all"}), id});
  if (previous == JobStatus::Pending) cmds.push_back({"ZREM", keys.queue_pending(job.queue), id});
  if (job.debounce_key) cmds.push_back({"ZREM", keys.debounce(job.namespace_, *job.debounce_key), id});
  cmds.push_back({"DEL", keys.key({"job_steps", id})});
  cmds.push_back({"DEL", keys.key({"exec_claim", id})});
  cmds.push_back({"ZREM", keys.key({"exec_claims", "by_time"}), id});
  const std::int64_t finished = job.completed_at.value_or(now);
  cmds.push_back({"SET", keys.archived(id), json});
  cmds.push_back({"SADD", keys.archived_status_set(job.status), id});
  cmds.push_back({"SADD", keys.archived_by_queue(job.queue), id});
  cmds.push_back({"ZADD", keys.key({"archived", "all"}), score_text(finished), id});
  std::int64_t expires = 0;
  if (job.result_ttl_ms && !__builtin_add_overflow(finished, *job.result_ttl_ms, &expires))
    cmds.push_back({"ZADD", keys.key({"archived", "expiry"}), score_text(expires), id});
  queue_subscription_backlog_moves(cmds, keys, job, job.status);
}

void queue_requeue_moves(std::vector<Command>& cmds, const Keys& keys, const Job& job, JobStatus previous,
                         const std::string& json, bool clear_claim) {
  const std::string& id = job.id;
  cmds.push_back({"SET", keys.job(id), json});
  if (previous != JobStatus::Pending) {
    cmds.push_back({"SREM", keys.status_set(previous), id});
    cmds.push_back({"SADD", keys.status_set(JobStatus::Pending), id});
  }
  cmds.push_back({"ZADD", keys.queue_pending(job.queue), score_text(queue_score(job.scheduled_at, job.priority)), id});
  if (job.debounce_key)
    cmds.push_back({"ZADD", keys.debounce(job.namespace_, *job.debounce_key), score_text(job.created_at), id});
  if (clear_claim) {
    cmds.push_back({"DEL", keys.key({"exec_claim", id})});
    cmds.push_back({"ZREM", keys.key({"exec_claims", "by_time"}), id});
  }
  queue_subscription_backlog_moves(cmds, keys, job, JobStatus::Pending);
}

Result<void> run_transaction(Connection& c, std::vector<Command> cmds) {
  cmds.insert(cmds.begin(), Command{"MULTI"});
  cmds.push_back({"EXEC"});
  KESTAL_TRY_ASSIGN(auto replies, c.pipeline(cmds));
  for (const auto& r : replies) KESTAL_TRY(check(*r));
  const redisReply& exec = *replies.back();
  if (exec.type != REDIS_REPLY_ARRAY) return std::unexpected(CoreError::redis("transaction was not executed"));
  for (std::size_t i = 0; i < exec.elements; ++i) KESTAL_TRY(check(*exec.element[i]));
  return {};
}

Result<void> run_pipeline(Connection& c, const std::vector<Command>& cmds) {
  KESTAL_TRY_ASSIGN(auto replies, c.pipeline(cmds));
  for (const auto& r : replies) KESTAL_TRY(check(*r));
  return {};
}

}  // namespace kestal::storage::redis
