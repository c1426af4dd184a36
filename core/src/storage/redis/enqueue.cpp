// The plain and batch enqueue of RedisStorage: jobs are built, their
// dependencies checked, then written with their indexes by the store_jobs
// script: one call, or for a batch larger than one call takes, calls of
// kBatchChunk jobs in one MULTI/EXEC transaction, each sent while the next is
// built. Either way the batch is stored whole or not at all. The unique batch
// is one script call that stores its new jobs whole or not at all.
//
// What the caller is told is what was stored: a write whose answer is late
// or lost is settled (WriteProof, script.hpp) by the receipt a batch leaves
// behind, or by a lone job's document, so that a batch the server stored is
// never reported failed, and an error says that nothing was stored, or, when
// the server could not be asked, that the batch may have been and how to
// tell.
#include <hiredis/hiredis.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <unordered_map>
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

// The server's time a job of a batch is allowed beyond the read timeout while
// the batch's answer is awaited, so that a large batch on a slow server is
// not given up while it is being stored (a job takes some tens of
// microseconds on a server of its own).
constexpr std::chrono::microseconds kAnswerPerJob{100};

std::chrono::milliseconds answer_wait(const Connection& c, std::size_t jobs) {
  return c.options().read_timeout +
         std::chrono::duration_cast<std::chrono::milliseconds>(kAnswerPerJob * static_cast<std::int64_t>(jobs));
}

// The receipt of a batch of several jobs, named after its first job.
std::string receipt_key(const Keys& keys, const std::vector<Job>& jobs) {
  return keys.key({"batch", jobs.front().id});
}

// How a store of `jobs` is settled when its answer is lost: a batch by its
// receipt, a lone job by its document (live, or archived should it have run
// meanwhile), which spares the enqueue's hot path the receipt's write.
WriteProof store_proof(const Keys& keys, const Connection& c, const std::vector<Job>& jobs) {
  const Job& first = jobs.front();
  if (jobs.size() == 1)
    return WriteProof{answer_wait(c, 1),
                      {},
                      [&] { return std::vector<std::string>{keys.job(first.id), keys.archived(first.id)}; },
                      "the job",
                      [&] { return fmt::format("get_job(\"{}\") finds it if it was", first.id); }};
  return WriteProof{answer_wait(c, jobs.size()), receipt_key(keys, jobs), {}, "the batch",
                    [&] { return fmt::format("get_job(\"{}\") finds its first job if it was", first.id); }};
}

constexpr std::size_t kFieldsPerJob = 13;

// What an error of a unique batch whose fate is unknown says: the id of the
// first job that is new whatever the server holds (one without a unique key),
// or that enqueuing the batch again is safe.
std::string unique_batch_hint(const std::vector<Job>& jobs) {
  for (std::size_t i = 0; i < jobs.size(); ++i)
    if (!jobs[i].unique_key)
      return fmt::format("get_job(\"{}\") finds the job of its request {} if it was", jobs[i].id, i + 1);
  return "enqueuing it again is safe: each of its unique keys finds the job that holds it";
}

// The header of one store_jobs call.
std::vector<std::string> store_header(const Keys& keys, std::size_t count) {
  return {keys.status_set(JobStatus::Pending), keys.key({"jobs", "all"}), keys.job_prefix(), fmt::format("{}", count),
          keys.key({"jobs", "expiry"})};
}

// The header of one store_jobs call: `marker` ties the calls of one
// transaction and is the batch's receipt ("" for a lone job), `part` is the
// call's place in it, `lifetime` the receipt's (ms).
std::vector<std::string> store_jobs_header(const Keys& keys, std::size_t count, const std::string& marker,
                                           std::string_view part, const std::string& lifetime) {
  std::vector<std::string> argv = store_header(keys, count);
  argv.push_back(marker);
  argv.emplace_back(part);
  argv.push_back(lifetime);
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

  const WriteProof proof = store_proof(keys_, *conn, jobs);
  // The receipt's lifetime, for a batch (a lone job leaves none).
  const std::string lifetime = jobs.size() > 1 ? fmt::format("{}", proof.receipt_lifetime().count()) : "";

  // One job with a large payload: its document is written in pieces.
  if (jobs.size() == 1 && jobs[0].payload.size() >= kStreamedPayloadMin) {
    std::vector<std::string> argv = store_jobs_header(keys_, 1, std::string(), "first", lifetime);
    argv.insert(argv.end(), {"0", "0"});
    const std::size_t at = argv.size() + 1;  // after the job's id
    append_job(argv, keys_, jobs[0], std::string(), *deps[0]);
    KESTAL_TRY_ASSIGN(auto written, eval_with_streamed_arg(*conn, store_jobs_script(), argv, at,
                                                           streamed_job_document(jobs[0]), proof));
    if (!written.lost) KESTAL_TRY(read_store_reply(*written.replies.front(), jobs, 0));
    return jobs;
  }

  // Jobs with unique keys go in one call, so that the key checks and the
  // writes of the whole batch are one unit; others in calls of kBatchChunk
  // jobs, one transaction whose calls are tied by the batch's marker. The
  // keys a batch writes are checked before it writes. A lone job, the
  // enqueue's hot path, is spared that check: a key of another type (which
  // only a foreign writer leaves among the backend's keys) stops its call
  // after its document is written.
  const std::size_t chunk = any_unique ? jobs.size() : kBatchChunk;
  const std::size_t calls = (jobs.size() + chunk - 1) / chunk;
  const auto part_of = [&](std::size_t k) -> std::string_view {
    if (calls == 1) return jobs.size() > 1 ? "whole" : "first";
    return k == 0 ? "first" : k + 1 == calls ? "last" : "next";
  };
  const auto args_of = [&](std::size_t k) {
    const std::size_t first = k * chunk;
    const std::size_t n = std::min(chunk, jobs.size() - first);
    std::vector<std::string> argv = store_jobs_header(keys_, n, proof.receipt, part_of(k), lifetime);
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
    KESTAL_TRY_ASSIGN(auto written, eval_write(*conn, store_jobs_script(), args_of(0), proof));
    if (!written.lost) KESTAL_TRY(read_store_reply(*written.replies.front(), jobs, 0));
    return jobs;
  }
  KESTAL_TRY_ASSIGN(auto written, eval_transaction(*conn, store_jobs_script(), calls, args_of, proof));
  if (written.lost) {
    if (written.receipt == "stored") return jobs;
    // The first call ran and left its marker, a later one failed.
    return std::unexpected(CoreError::redis(
        "the batch's answer was lost, and the server holds it in part: a call after its first failed"));
  }
  const auto& replies = written.replies;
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
  std::optional<std::string> lost_receipt;
  {
    KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
    WriteProof proof{answer_wait(*conn, jobs.size()), receipt_key(keys_, jobs), {}, "the batch",
                     [&] { return unique_batch_hint(jobs); }};
    const std::string lifetime = fmt::format("{}", proof.receipt_lifetime().count());
    for (int call = 0; call < kUniqueBatchCalls && !lost_receipt; ++call) {
      std::vector<std::string> argv = store_header(keys_, jobs.size());
      argv.emplace_back(job_status_name(JobStatus::Pending));
      argv.emplace_back(job_status_name(JobStatus::Running));
      argv.push_back(checked);
      argv.push_back(proof.receipt);
      argv.push_back(lifetime);
      for (std::size_t i = 0; i < jobs.size(); ++i)
        append_job(argv, keys_, jobs[i], jobs[i].to_json(), requests[i].depends_on);
      KESTAL_TRY_ASSIGN(auto written, eval_write(*conn, unique_batch_script(), argv, proof));
      if (written.lost) {
        lost_receipt = std::move(written.receipt);
        break;
      }
      const redisReply& r = *written.replies.front();
      KESTAL_TRY(check(r));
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
  }
  // The lost answer's connection is closed by now; the holders are read on
  // another.
  if (lost_receipt) return unique_batch_from_receipt(*lost_receipt, std::move(jobs));
  return std::unexpected(CoreError::other(std::string(kUniqueBatchContended)));
}

Result<std::vector<Job>> RedisStorage::unique_batch_from_receipt(std::string_view receipt, std::vector<Job> jobs) {
  // "stored", then " <position>:<holder id>" or " <position>=<earlier position>"
  // for each request that took no new job (unique_batch_store.lua).
  const auto malformed = [&] {
    return std::unexpected(CoreError::redis(
        fmt::format("the batch's answer was lost, and its receipt does not read: \"{}\"", receipt.substr(0, 200))));
  };
  std::vector<std::pair<std::size_t, std::string_view>> holders;
  std::vector<std::pair<std::size_t, std::size_t>> shared;
  std::size_t from = receipt.find(' ');
  if (receipt.substr(0, from) != "stored") return malformed();
  while (from != std::string_view::npos) {
    const std::size_t next = receipt.find(' ', from + 1);
    const std::string_view item = receipt.substr(from + 1, next == std::string_view::npos ? next : next - from - 1);
    from = next;
    const std::size_t sep = item.find_first_of(":=");
    std::size_t at = 0;
    const auto [end, ec] = std::from_chars(item.data(), item.data() + std::min(sep, item.size()), at);
    if (sep == std::string_view::npos || ec != std::errc() || end != item.data() + sep || at < 1 || at > jobs.size())
      return malformed();
    if (item[sep] == ':') {
      holders.emplace_back(at - 1, item.substr(sep + 1));
      continue;
    }
    std::size_t earlier = 0;
    const auto [e2, ec2] = std::from_chars(item.data() + sep + 1, item.data() + item.size(), earlier);
    if (ec2 != std::errc() || e2 != item.data() + item.size() || earlier < 1 || earlier >= at) return malformed();
    shared.emplace_back(at - 1, earlier - 1);
  }
  if (!holders.empty()) {
    // Each holder read once, however many requests it answers.
    std::vector<std::string_view> ids;
    for (const auto& h : holders) ids.push_back(h.second);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
    std::vector<Command> reads;
    reads.reserve(2 * ids.size());
    for (const auto id : ids) {
      reads.push_back({"GET", keys_.job(id)});
      reads.push_back({"GET", keys_.archived(id)});
    }
    KESTAL_TRY_ASSIGN(auto docs, conn->pipeline(reads));
    std::unordered_map<std::string_view, Job> found;
    for (std::size_t k = 0; k < ids.size(); ++k) {
      KESTAL_TRY_ASSIGN(auto live, optional_text_of(*docs[2 * k]));
      KESTAL_TRY_ASSIGN(auto archived, optional_text_of(*docs[2 * k + 1]));
      if (!live && !archived) continue;
      KESTAL_TRY_ASSIGN(Job job, parse_job(live ? *live : *archived));
      if (!live) job.debounce_key.reset();
      found.emplace(ids[k], std::move(job));
    }
    for (const auto& [at, id] : holders) {
      auto it = found.find(id);
      if (it == found.end())
        return std::unexpected(CoreError::redis(fmt::format(
            "the batch was stored, but its answer was lost and job {}, which held the unique key of its request {}, "
            "is gone since: enqueue the batch again to get its jobs (their unique keys find them)",
            id, at + 1)));
      jobs[at] = it->second;
    }
  }
  for (const auto& [at, earlier] : shared) jobs[at] = jobs[earlier];
  return jobs;
}

}  // namespace kestal::storage::redis
