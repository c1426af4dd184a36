// The plain and batch enqueue of RedisStorage: jobs are built, their
// dependencies checked, then written with their indexes by the store_jobs
// script: one call, or for a batch larger than one call takes, calls of
// kBatchChunk jobs in one MULTI/EXEC transaction, each sent while the next is
// built. Either way the batch is stored whole or not at all. The unique batch
// is one script call that stores its new jobs whole or not at all.
#include <hiredis/hiredis.h>

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "documents.hpp"
#include "kestal/common/saturating.hpp"
#include "kestal/rules/fanout.hpp"
#include "redis_storage.hpp"
#include "lua_scripts.hpp"
#include "pool.hpp"
#include "script.hpp"
#include "script_replies.hpp"

namespace kestal::storage::redis {

namespace {

const Script& store_jobs_script() {
  static const auto& text = *new std::string(join_script({lua::store_job, lua::store_jobs}));
  static const auto& s = *new Script(text);
  return s;
}

const Script& unique_batch_script() {
  static const auto& text =
      *new std::string(join_script({lua::doc_fields, lua::unique_check, lua::store_job, lua::unique_batch_store}));
  static const auto& s = *new Script(text);
  return s;
}

// A unique batch gives up after this many calls that each found dependencies
// still to check (keys released between calls), as the SQL backends give up
// after repeated conflicts.
constexpr int kUniqueBatchCalls = 4;
constexpr std::string_view kUniqueBatchContended = "enqueue_unique_batch: unique key contended across retries";

std::string_view view_of(const redisReply& r) { return {r.str, r.len}; }

constexpr std::size_t kFieldsPerJob = 13;

// The header of one store_jobs call.
std::vector<std::string> store_header(const Keys& keys, std::size_t count) {
  return {keys.status_set(JobStatus::Pending), keys.key({"jobs", "all"}), keys.job_prefix(), fmt::format("{}", count),
          keys.key({"jobs", "expiry"})};
}

// The header of one store_jobs call: `marker` ties the calls of one
// transaction ("" for a call alone), `part` is the call's place in it.
std::vector<std::string> store_jobs_header(const Keys& keys, std::size_t count, const std::string& marker,
                                           std::string_view part) {
  std::vector<std::string> argv = store_header(keys, count);
  argv.push_back(marker);
  argv.emplace_back(part);
  return argv;
}

// The keys that storing `jobs` writes besides their documents and unique
// pointers, as store_jobs checks them before it writes: the count and the
// keys that must be sets, then the count and the keys that must be sorted
// sets. Queues and tasks are looked at once each.
void append_written_keys(std::vector<std::string>& argv, const Keys& keys, std::span<const Job> jobs,
                         std::span<const std::vector<std::string>* const> deps) {
  std::vector<std::string> sets{keys.status_set(JobStatus::Pending)};
  std::vector<std::string> zsets{keys.key({"jobs", "all"}), keys.key({"jobs", "expiry"})};
  std::unordered_set<std::string_view> queues, tasks;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const Job& job = jobs[i];
    if (queues.insert(job.queue).second) {
      zsets.push_back(keys.queue_pending(job.queue));
      sets.push_back(keys.by_queue(job.queue));
    }
    if (tasks.insert(job.task_name).second) sets.push_back(keys.by_task(job.task_name));
    if (job.debounce_key) zsets.push_back(keys.debounce(job.namespace_, *job.debounce_key));
    if (job.notes) {
      if (auto pair = topic_subscription_of(job.notes)) {
        zsets.push_back(keys.subscription_backlog("pending", pair->first, pair->second));
        sets.push_back(keys.subscription_backlog("running", pair->first, pair->second));
      }
    }
    if (!deps[i]->empty()) sets.push_back(keys.depends_on(job.id));
    for (const auto& d : *deps[i]) sets.push_back(keys.dependents(d));
  }
  for (auto* list : {&sets, &zsets}) {
    std::sort(list->begin(), list->end());
    list->erase(std::unique(list->begin(), list->end()), list->end());
    argv.push_back(fmt::format("{}", list->size()));
    argv.insert(argv.end(), std::make_move_iterator(list->begin()), std::make_move_iterator(list->end()));
  }
}

void append_job(std::vector<std::string>& argv, const Keys& keys, const Job& job, std::string json,
                const std::vector<std::string>& deps) {
  argv.push_back(job.id);
  argv.push_back(std::move(json));
  argv.push_back(keys.queue_pending(job.queue));
  argv.push_back(score_text(queue_score(job.scheduled_at, job.priority)));
  argv.push_back(keys.by_queue(job.queue));
  argv.push_back(keys.by_task(job.task_name));
  argv.push_back(score_text(sat_sub(0, job.created_at)));
  argv.push_back(score_text(job.created_at));
  argv.push_back(job.debounce_key ? keys.debounce(job.namespace_, *job.debounce_key) : std::string());
  argv.push_back(job.unique_key ? keys.unique(job.namespace_, *job.unique_key) : std::string());
  if (auto pair = topic_subscription_of(job.notes)) {
    argv.push_back(keys.subscription_backlog("pending", pair->first, pair->second));
    argv.push_back(keys.subscription_backlog("running", pair->first, pair->second));
  } else {
    argv.emplace_back();
    argv.emplace_back();
  }
  argv.push_back(fmt::format("{}", deps.size()));
  for (const auto& d : deps) {
    argv.push_back(keys.depends_on(job.id));
    argv.push_back(d);
    argv.push_back(keys.dependents(d));
  }
}

std::string_view text_at(const redisReply& r, std::size_t i) {
  return i < r.elements && r.element[i]->type == REDIS_REPLY_STRING ? view_of(*r.element[i]) : std::string_view();
}

// The answer of one store_jobs call: whether it stored its jobs (false for a
// later call of a transaction whose first call stored nothing); `first` is
// the batch index of its first job.
Result<bool> read_store_reply(const redisReply& r, const std::vector<Job>& jobs, std::size_t first) {
  KESTAL_TRY(check(r));
  if (r.type == REDIS_REPLY_INTEGER && r.integer == 1) return true;
  const std::string_view tag = r.type == REDIS_REPLY_ARRAY ? text_at(r, 0) : std::string_view();
  if (tag == "skipped" && r.elements == 1) return false;
  if (tag == "key_taken" && r.elements == 2 && r.element[1]->type == REDIS_REPLY_INTEGER) {
    const auto at = first + static_cast<std::size_t>(r.element[1]->integer) - 1;
    const std::string key = at < jobs.size() && jobs[at].unique_key ? *jobs[at].unique_key : std::string("?");
    return std::unexpected(
        CoreError::redis(fmt::format("unique key \"{}\" is already held by an active job; nothing was stored", key)));
  }
  if (tag == "wrong_type" && r.elements == 3)
    return std::unexpected(CoreError::redis(fmt::format(
        "key \"{}\" holds a {} where the jobs' indexes go; nothing was stored", text_at(r, 1), text_at(r, 2))));
  if (tag == "bad_arguments" && r.elements == 2 && r.element[1]->type == REDIS_REPLY_INTEGER)
    return std::unexpected(CoreError::redis(
        fmt::format("store_jobs refused its arguments at {}", r.element[1]->integer)));
  return std::unexpected(CoreError::redis(fmt::format("store_jobs answered {}", describe_reply(r))));
}

}  // namespace

Result<Job> RedisStorage::insert_job(const NewJob& request) {
  KESTAL_TRY_ASSIGN(auto jobs, store_jobs({Job::create(request)}, std::span<const NewJob>(&request, 1)));
  return std::move(jobs.front());
}

Result<std::vector<Job>> RedisStorage::enqueue_batch(std::span<const NewJob> requests) {
  std::vector<Job> jobs;
  jobs.reserve(requests.size());
  for (const auto& r : requests) jobs.push_back(Job::create(r));
  if (jobs.empty()) return jobs;
  return store_jobs(std::move(jobs), requests);
}

Result<std::vector<Job>> RedisStorage::store_jobs(std::vector<Job> jobs, std::span<const NewJob> requests) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());

  std::vector<const std::vector<std::string>*> deps;
  deps.reserve(requests.size());
  bool any_deps = false;
  bool any_unique = false;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    deps.push_back(&requests[i].depends_on);
    any_deps = any_deps || !requests[i].depends_on.empty();
    any_unique = any_unique || jobs[i].unique_key.has_value();
  }
  if (any_deps) {
    BatchNamespaces batch;
    if (jobs.size() > 1)
      for (const auto& j : jobs) batch.emplace(j.id, j.namespace_);
    KESTAL_TRY(check_dependencies(*conn, keys_, jobs, deps, batch));
  }

  // One job with a large payload: its document is written in pieces.
  if (jobs.size() == 1 && jobs[0].payload.size() >= kStreamedPayloadMin) {
    std::vector<std::string> argv = store_jobs_header(keys_, 1, std::string(), "first");
    argv.insert(argv.end(), {"0", "0"});
    const std::size_t at = argv.size() + 1;  // after the job's id
    append_job(argv, keys_, jobs[0], std::string(), *deps[0]);
    KESTAL_TRY_ASSIGN(auto reply, eval_with_streamed_arg(*conn, store_jobs_script(), argv, at,
                                                         streamed_job_document(jobs[0])));
    KESTAL_TRY(read_store_reply(*reply, jobs, 0));
    return jobs;
  }

  // Jobs with unique keys go in one call, so that the key checks and the
  // writes of the whole batch are one unit; others in calls of kBatchChunk
  // jobs, one transaction whose calls are tied by a marker key named after
  // the batch's first job. The keys a batch writes are checked before it
  // writes. A lone job, the enqueue's hot path, is spared that check: a key
  // of another type (which only a foreign writer leaves among the backend's
  // keys) stops its call after its document is written.
  const std::size_t chunk = any_unique ? jobs.size() : kBatchChunk;
  const std::size_t calls = (jobs.size() + chunk - 1) / chunk;
  const std::string marker = calls > 1 ? keys_.key({"batch", jobs.front().id}) : std::string();
  const auto args_of = [&](std::size_t k) {
    const std::size_t first = k * chunk;
    const std::size_t n = std::min(chunk, jobs.size() - first);
    std::vector<std::string> argv =
        store_jobs_header(keys_, n, marker, k == 0 ? "first" : k + 1 == calls ? "last" : "next");
    if (k == 0 && jobs.size() > 1) {
      append_written_keys(argv, keys_, jobs, deps);
    } else {
      argv.insert(argv.end(), {"0", "0"});
    }
    argv.reserve(argv.size() + n * kFieldsPerJob);
    for (std::size_t i = first; i < first + n; ++i) append_job(argv, keys_, jobs[i], jobs[i].to_json(), *deps[i]);
    return argv;
  };
  if (calls == 1) {
    KESTAL_TRY_ASSIGN(auto reply, eval_streamed(*conn, store_jobs_script(), 1, args_of));
    KESTAL_TRY(read_store_reply(*reply.front(), jobs, 0));
    return jobs;
  }
  KESTAL_TRY_ASSIGN(auto replies, eval_transaction(*conn, store_jobs_script(), calls, args_of));
  // The first call answers for the batch: when it stored nothing, neither did
  // the others. A later call that fails all the same leaves the calls before
  // it stored, which the error says.
  KESTAL_TRY_ASSIGN(const bool stored, read_store_reply(*replies.front(), jobs, 0));
  if (!stored) return std::unexpected(CoreError::redis("store_jobs skipped the first call of a batch"));
  for (std::size_t k = 1; k < replies.size(); ++k) {
    auto later = read_store_reply(*replies[k], jobs, k * chunk);
    if (later && *later) continue;
    const std::string why = later ? std::string("store_jobs lost its batch's marker") : later.error().text();
    return std::unexpected(
        CoreError::redis(fmt::format("{} (after {} jobs of the batch were stored)", why, k * chunk)));
  }
  return jobs;
}

Result<std::vector<Job>> RedisStorage::enqueue_unique_batch(std::span<const NewJob> requests) {
  std::vector<Job> jobs;
  jobs.reserve(requests.size());
  for (const auto& r : requests) jobs.push_back(Job::create(r));
  if (jobs.empty()) return jobs;
  // A job's dependencies are checked only when it is to be stored (a request
  // whose key is held answers the holder whatever it depends on); the script
  // says which new jobs still need the check.
  std::string checked;
  checked.reserve(jobs.size());
  for (const auto& r : requests) checked.push_back(r.depends_on.empty() ? '1' : '0');
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  for (int call = 0; call < kUniqueBatchCalls; ++call) {
    std::vector<std::string> argv = store_header(keys_, jobs.size());
    argv.emplace_back(job_status_name(JobStatus::Pending));
    argv.emplace_back(job_status_name(JobStatus::Running));
    argv.push_back(checked);
    for (std::size_t i = 0; i < jobs.size(); ++i) append_job(argv, keys_, jobs[i], jobs[i].to_json(), requests[i].depends_on);
    KESTAL_TRY_ASSIGN(auto reply, eval(*conn, unique_batch_script(), {}, argv));
    const redisReply& r = *reply;
    if (r.type != REDIS_REPLY_ARRAY || r.elements == 0 || r.element[0]->type != REDIS_REPLY_STRING)
      return std::unexpected(CoreError::redis(fmt::format("unique_batch_store answered {}", describe_reply(r))));
    const std::string_view tag = view_of(*r.element[0]);
    if (tag == "check") {
      std::vector<Job> subset;
      std::vector<const std::vector<std::string>*> deps;
      BatchNamespaces batch;
      for (std::size_t k = 1; k < r.elements; ++k) {
        const auto at = static_cast<std::size_t>(r.element[k]->integer) - 1;
        if (r.element[k]->type != REDIS_REPLY_INTEGER || at >= jobs.size())
          return std::unexpected(CoreError::redis("unique_batch_store answered an unexpected position"));
        subset.push_back(jobs[at]);
        deps.push_back(&requests[at].depends_on);
        checked[at] = '1';
      }
      for (const auto& j : jobs) batch.emplace(j.id, j.namespace_);
      KESTAL_TRY(check_dependencies(*conn, keys_, subset, deps, batch));
      continue;
    }
    if (tag == "unreadable" && r.elements == 3 && r.element[2]->type == REDIS_REPLY_STRING) {
      KESTAL_TRY(parse_job(view_of(*r.element[2])));
      return std::unexpected(CoreError::redis("unique_batch_store refused a holder that reads back"));
    }
    if (tag != "ok" || r.elements != jobs.size() + 1)
      return std::unexpected(CoreError::redis(fmt::format("unique_batch_store answered {}", describe_reply(r))));
    std::vector<Job> out;
    out.reserve(jobs.size());
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      const redisReply& e = *r.element[i + 1];
      if (e.type == REDIS_REPLY_STRING) {
        KESTAL_TRY_ASSIGN(auto held, parse_job(view_of(e)));
        out.push_back(std::move(held));
      } else if (e.type == REDIS_REPLY_INTEGER && e.integer == 0) {
        out.push_back(jobs[i]);
      } else if (e.type == REDIS_REPLY_INTEGER && e.integer >= 1 && static_cast<std::size_t>(e.integer) <= i) {
        out.push_back(out[static_cast<std::size_t>(e.integer) - 1]);
      } else {
        return std::unexpected(CoreError::redis("unique_batch_store answered an unexpected value"));
      }
    }
    return out;
  }
  return std::unexpected(CoreError::other(std::string(kUniqueBatchContended)));
}

}  // namespace kestal::storage::redis
