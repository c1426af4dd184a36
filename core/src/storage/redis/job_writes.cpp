/*
 * Turns new jobs and their dependencies into the flat list of strings the storing script reads,
 * and the script's refusals back into errors. append_job_writes takes its order from
 * job_write_order, so jobs that share a queue and a task lie side by side and their index keys are
 * sent once per run. never_waits_on serves both the check before the store and the layout of the
 * arguments, so the two agree. The order and number of the values pushed are a contract with the
 * script and can change only together with it.
 */
#include "job_writes.hpp"

#include <hiredis/hiredis.h>

#include <fmt/format.h>

#include <map>
#include <utility>

#include "documents.hpp"
#include "kestal/common/saturating.hpp"
#include "kestal/rules/fanout.hpp"
#include "script_replies.hpp"

namespace kestal::storage::redis {

namespace {

constexpr std::string_view kDependencyRefused = "dependency not found or already dead/cancelled";

// Whether `job` can never wait on `dep`, whatever the store holds: text that
// is no job id, or a job of the same batch in another namespace.
bool never_waits_on(const Job& job, const std::string& dep, const BatchNamespaces& batch) {
  // Membership of the batch is looked at first: an id found there is judged by namespace alone,
  // and only the others by their form. Two jobs without a namespace count as sharing one.
  if (auto in_batch = batch.find(dep); in_batch != batch.end()) return in_batch->second != job.namespace_;
  return !is_job_id(dep);
}

}  // namespace

CoreError dependency_refused() { return CoreError::dependency_not_found(std::string(kDependencyRefused)); }

// jobs and deps run in parallel, deps[j] belonging to jobs[j]. The first dependency that can never
// be waited on refuses the whole batch.
Result<void> check_batch_dependencies(std::span<const Job* const> jobs,
                                      std::span<const std::vector<std::string>* const> deps,
                                      const BatchNamespaces& batch) {
  for (std::size_t j = 0; j < jobs.size(); ++j)
    for (const auto& d : *deps[j])
      if (never_waits_on(*jobs[j], d, batch)) return std::unexpected(dependency_refused());
  return {};
}

bool has_extra_writes(const Job& job, const std::vector<std::string>& deps) {
  return job.expires_at || job.debounce_key || job.unique_key || !deps.empty() || topic_subscription_of(job.notes);
}

std::vector<std::size_t> job_write_order(std::span<const Job* const> jobs) {
  // Most calls hold one queue and one task: the last pair met is tried
  // before the map.
  using Pair = std::pair<std::string_view, std::string_view>;
  // Maps a pair to its place in members. The views point into the jobs' own strings, so the jobs
  // must outlive this call's use of them.
  std::map<Pair, std::size_t> groups;
  std::vector<std::vector<std::size_t>> members;
  Pair last;
  std::size_t last_group = 0;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const Pair pair{jobs[i]->queue, jobs[i]->task_name};
    // The test for empty members matters: last starts as two empty views, which would equal the
    // pair of a first job with empty names and leave no group to append to.
    if (members.empty() || pair != last) {
      last = pair;
      const auto [at, fresh] = groups.emplace(pair, members.size());
      if (fresh) members.emplace_back();
      last_group = at->second;
    }
    members[last_group].push_back(i);
  }
  // With a single group its list is already the whole order. Otherwise the groups are strung
  // together: queues A, B, A with one task give the groups {0, 2} and {1}, hence the order 0, 2,
  // 1.
  if (members.size() == 1) return std::move(members.front());
  std::vector<std::size_t> order;
  order.reserve(jobs.size());
  for (const auto& m : members) order.insert(order.end(), m.begin(), m.end());
  return order;
}

std::size_t append_job_writes(std::vector<std::string>& argv, const Keys& keys, std::span<const Job* const> jobs,
                              std::span<const std::vector<std::string>* const> deps, bool with_documents,
                              const BatchNamespaces& batch) {
  const std::vector<std::size_t> order = job_write_order(jobs);
  const std::size_t n = jobs.size();
  argv.reserve(argv.size() + 8 * n + 3);
  argv.push_back(fmt::format("{}", n));
  for (auto i : order) argv.push_back(jobs[i]->id);
  for (auto i : order) {
    argv.push_back(score_text(queue_score(jobs[i]->scheduled_at, jobs[i]->priority)));
    argv.push_back(jobs[i]->id);
  }
  for (auto i : order) {
    // The creation time is negated so that ascending scores run from newest to oldest. The cursor
    // of a job listing is negated the same way, and the two must stay alike.
    argv.push_back(score_text(sat_sub(0, jobs[i]->created_at)));
    argv.push_back(jobs[i]->id);
  }
  // Documents follow in pairs of key and text, so the first text lies one past the next free
  // place. The document at position p of the order, from zero, is at first_document + 2 * p.
  const std::size_t first_document = argv.size() + 1;
  for (auto i : order) {
    argv.push_back(keys.job(jobs[i]->id));
    argv.push_back(with_documents ? jobs[i]->to_json() : std::string());
  }
  // The groups: runs of the order that share a queue and a task.
  std::vector<std::pair<std::size_t, const Job*>> runs;
  // Comparing with the last run is enough because the order keeps equal pairs adjacent. Queues A,
  // B, A with one task give a run of 2 and a run of 1, and the counts add up to n.
  for (auto i : order) {
    const Job* j = jobs[i];
    if (runs.empty() || runs.back().second->queue != j->queue || runs.back().second->task_name != j->task_name)
      runs.emplace_back(0, j);
    ++runs.back().first;
  }
  argv.push_back(fmt::format("{}", runs.size()));
  for (const auto& [count, j] : runs) {
    argv.push_back(fmt::format("{}", count));
    argv.push_back(keys.queue_pending(j->queue));
    argv.push_back(keys.by_queue(j->queue));
    argv.push_back(keys.by_task(j->task_name));
  }
  // The jobs that need more than the writes above.
  const std::size_t extras_at = argv.size();
  // Holds the place of the number of extra entries, known only after the loop. It is kept as an
  // index because later pushes may move the vector's storage.
  argv.emplace_back();
  std::size_t extras = 0;
  for (std::size_t p = 0; p < n; ++p) {
    const Job& job = *jobs[order[p]];
    const auto& d = *deps[order[p]];
    if (!has_extra_writes(job, d)) continue;
    const auto backlog = topic_subscription_of(job.notes);
    ++extras;
    argv.push_back(fmt::format("{}", p + 1));
    argv.push_back(fmt::format("{}", job.created_at));
    argv.push_back(job.expires_at ? score_text(*job.expires_at) : std::string());
    argv.push_back(job.debounce_key ? keys.debounce(job.namespace_, *job.debounce_key) : std::string());
    argv.push_back(job.unique_key ? keys.unique(job.namespace_, *job.unique_key) : std::string());
    argv.push_back(backlog ? keys.subscription_backlog("pending", backlog->first, backlog->second) : std::string());
    argv.push_back(fmt::format("{}", d.size()));
    // The dependencies the script checks first, then those of the batch; a
    // job that can never wait on one of them is refused should it be stored.
    const std::size_t count_at = argv.size();
    argv.emplace_back();
    argv.push_back(d.empty() ? std::string() : namespace_json(job.namespace_));
    std::size_t checked = 0;
    bool refused = false;
    for (const auto& id : d) {
      // Once set, the refusal stays, yet the remaining ids are still written, so that the entry
      // holds as many ids as the length pushed before it.
      refused = refused || never_waits_on(job, id, batch);
      if (!batch.contains(id)) {
        argv.push_back(id);
        ++checked;
      }
    }
    if (checked != d.size())
      for (const auto& id : d)
        if (batch.contains(id)) argv.push_back(id);
    // For a stored dependency x and a batch member y, the entry ends in "2", "1", the namespace,
    // x, y: two ids, of which the first is to be checked.
    argv[count_at] = refused ? std::string("refused") : fmt::format("{}", checked);
  }
  argv[extras_at] = fmt::format("{}", extras);
  return first_document;
}

std::optional<CoreError> write_refusal(const redisReply& r) {
  if (r.type == REDIS_REPLY_ARRAY && r.elements >= 1) {
    const std::string_view tag = text_at(r, 0);
    if (tag == "dependency_refused" && r.elements == 1) return dependency_refused();
    if (tag == "dependency_unreadable" && r.elements == 2) {
      const std::string_view doc = text_at(r, 1);
      // The document is parsed again here to report the parser's own error. When it does parse,
      // the general message quotes at most its first 200 bytes.
      if (auto job = parse_job(doc); !job) return job.error();
      return CoreError::redis(fmt::format("a dependency's document has no readable status or namespace: {}",
                                          doc.substr(0, 200)));
    }
  }
  return key_refusal(r, "the jobs' indexes");
}

std::string stored_job_hint(std::string_view job_id) {
  return fmt::format("get_job(\"{}\") finds it if it was", job_id);
}

}  // namespace kestal::storage::redis
