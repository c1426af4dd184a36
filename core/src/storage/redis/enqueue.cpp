// The plain, batch and unique batch enqueue of RedisStorage: jobs are built,
// then checked and written with their indexes by the store_jobs script,
// which writes each index once for all the jobs of a call. The script checks
// the jobs' dependencies where it writes their edges, so that a dependency
// that ends meanwhile either refuses the store or finds the new jobs among
// its dependents when it cascades.
// A store that takes one call is sent alone; a larger one as calls of
// kBatchChunk jobs in one MULTI/EXEC transaction, each sent while the next is
// built, so that no single script call holds the server long. Either way the
// jobs are stored whole or not at all.
//
// What the caller is told is what was stored: a store whose answer is late or
// lost is settled (WriteProof, script.hpp) by the receipt a batch leaves
// behind (its marker, which the call that completes it keeps), or by a lone
// job's document, so that a batch the server stored is never reported
// failed, and an error says that nothing was stored, or, when the server
// could not be asked, that the batch may have been and how to tell.
#include <hiredis/hiredis.h>

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "documents.hpp"
#include "job_writes.hpp"
#include "kestal/rules/fanout.hpp"
#include "lua_scripts.hpp"
#include "pool.hpp"
#include "redis_storage.hpp"
#include "script.hpp"
#include "script_replies.hpp"

namespace kestal::storage::redis {

namespace {

// The enqueue's hot path: one job with nothing to write beyond the common.
const Script& store_one_script() {
  static const auto& s = *new Script(lua::store_one);
  return s;
}

const Script& store_jobs_script() {
  static const auto& text = *new std::string(join_script(
      {lua::key_types, lua::doc_fields, lua::unique_check, lua::store_job, lua::store_dependencies, lua::store_jobs}));
  static const auto& s = *new Script(text);
  return s;
}

std::string_view view_of(const redisReply& r) { return {r.str, r.len}; }

// The server's time a job of a batch is allowed beyond the read timeout while
// the batch's answer is awaited, so that a large batch on a slow server is
// not given up while it is being stored (a job takes some microseconds on a
// server of its own; a server given a small share of a processor, some
// tens).
constexpr std::chrono::microseconds kAnswerPerJob{100};

std::chrono::milliseconds work_of(std::size_t jobs) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(kAnswerPerJob * static_cast<std::int64_t>(jobs));
}

std::chrono::milliseconds answer_wait(const Connection& c, std::size_t jobs) {
  return c.options().read_timeout + work_of(jobs);
}

// How a store of one job without a receipt is settled: by its document (live,
// or archived should it have run meanwhile), which spares the enqueue's hot
// path the receipt's write.
WriteProof lone_job_proof(const Keys& keys, const Connection& c, const Job& job) {
  return WriteProof{answer_wait(c, 1),
                    {},
                    [&] { return std::vector<std::string>{keys.job(job.id), keys.archived(job.id)}; },
                    "the job",
                    [&] { return stored_job_hint(job.id); }};
}

// What an error of a unique batch whose fate is unknown says: the id of the
// first job that is new whatever the server holds (one without a unique key),
// or that enqueuing the batch again is safe.
std::string unique_batch_hint(std::span<const Job* const> jobs) {
  for (std::size_t i = 0; i < jobs.size(); ++i)
    if (!jobs[i]->unique_key)
      return fmt::format("get_job(\"{}\") finds the job of its request {} if it was", jobs[i]->id, i + 1);
  return "enqueuing it again is safe: each of its unique keys finds the job that holds it";
}

// The keys that storing `jobs` writes besides their documents and unique
// pointers, as the first call of a transaction checks them before any call
// writes: the count and the keys that must be sets, then the count and the
// keys that must be sorted sets. Queues and tasks are looked at once each.
void append_written_keys(std::vector<std::string>& argv, const Keys& keys, std::span<const Job* const> jobs,
                         std::span<const std::vector<std::string>* const> deps) {
  std::vector<std::string> sets{keys.status_set(JobStatus::Pending)};
  std::vector<std::string> zsets{keys.key({"jobs", "all"}), keys.key({"jobs", "expiry"})};
  std::unordered_set<std::string_view> queues, tasks;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const Job& job = *jobs[i];
    if (queues.insert(job.queue).second) {
      zsets.push_back(keys.queue_pending(job.queue));
      sets.push_back(keys.by_queue(job.queue));
    }
    if (tasks.insert(job.task_name).second) sets.push_back(keys.by_task(job.task_name));
    if (job.debounce_key) zsets.push_back(keys.debounce(job.namespace_, *job.debounce_key));
    if (auto pair = topic_subscription_of(job.notes))
      zsets.push_back(keys.subscription_backlog("pending", pair->first, pair->second));
    if (!deps[i]->empty()) sets.push_back(keys.depends_on(job.id));
    for (const auto& d : *deps[i])
      if (is_job_id(d)) sets.push_back(keys.dependents(d));
  }
  for (auto* list : {&sets, &zsets}) {
    std::sort(list->begin(), list->end());
    list->erase(std::unique(list->begin(), list->end()), list->end());
    argv.push_back(fmt::format("{}", list->size()));
    argv.insert(argv.end(), std::make_move_iterator(list->begin()), std::make_move_iterator(list->end()));
  }
}

enum class Mode { Plain, Unique };

// The calls of one store. The jobs go in chunks of up to kBatchChunk, one
// call each, but when the store checks its jobs against the store (unique
// keys, dependencies) and takes more than one call, a check call per chunk
// comes first, then a write call per chunk. The calls of more than one are a transaction
// tied by `marker`, which, for a store of several jobs or a unique one, the
// call that completes it leaves as its receipt (named after its first job).
struct StoreCalls {
  Mode mode;
  std::span<const Job* const> jobs;
  std::span<const std::vector<std::string>* const> deps;
  const BatchNamespaces& batch;
  std::string marker;
  std::size_t chunks = 0;
  std::size_t calls = 0;
  bool checks_first = false;
  std::vector<std::vector<std::size_t>> orders;  // per chunk, as job_write_order lays it out
  WriteProof proof;
  std::string lifetime;  // of the receipt, in ms; "" without a marker

  // `checked` when the jobs are checked against the store (unique keys,
  // dependencies outside the batch).
  StoreCalls(const Keys& keys, const Connection& c, Mode m, std::span<const Job* const> j,
             std::span<const std::vector<std::string>* const> d, const BatchNamespaces& b, bool checked)
      : mode(m), jobs(j), deps(d), batch(b) {
    chunks = (jobs.size() + RedisStorage::kBatchChunk - 1) / RedisStorage::kBatchChunk;
    checks_first = chunks > 1 && checked;
    calls = checks_first ? 2 * chunks : chunks;
    if (jobs.size() == 1 && mode == Mode::Plain) {
      proof = lone_job_proof(keys, c, *jobs.front());
    } else {
      marker = keys.key({"batch", jobs.front()->id});
      proof = WriteProof{answer_wait(c, jobs.size()), marker, {}, "the batch", [this] {
                           return mode == Mode::Unique
                                      ? unique_batch_hint(jobs)
                                      : fmt::format("get_job(\"{}\") finds its first job if it was", jobs.front()->id);
                         }};
      lifetime = fmt::format("{}", proof.receipt_lifetime().count());
      // A stop seen once the batch has gone out waits for the answer the
      // server's time for it, so that a batch stored then is told stored.
      proof.after_stop = kAnswerGrace + work_of(jobs.size());
    }
    for (std::size_t c = 0; c < chunks; ++c) {
      const std::size_t first = c * RedisStorage::kBatchChunk;
      orders.push_back(job_write_order(jobs.subspan(first, std::min(RedisStorage::kBatchChunk, jobs.size() - first))));
    }
  }

  std::size_t chunk_of(std::size_t k) const { return checks_first ? k % chunks : k; }
  bool writes(std::size_t k) const { return !checks_first || k >= chunks; }
  std::size_t first_of(std::size_t k) const { return chunk_of(k) * RedisStorage::kBatchChunk; }
  std::size_t size_of(std::size_t k) const {
    return std::min(RedisStorage::kBatchChunk, jobs.size() - first_of(k));
  }
  // The batch index of the job at position p (from 1) of call k; none for
  // a position the call does not have.
  std::optional<std::size_t> job_at(std::size_t k, std::int64_t p) const {
    const auto& order = orders[chunk_of(k)];
    if (p < 1 || static_cast<std::size_t>(p) > order.size()) return std::nullopt;
    return first_of(k) + order[static_cast<std::size_t>(p) - 1];
  }
  // The jobs written before call k.
  std::size_t stored_before(std::size_t k) const { return writes(k) ? first_of(k) : 0; }

  // The values of call k; a write call alone can leave its one document to
  // be streamed, when `streamed` receives its place.
  std::vector<std::string> args(const Keys& keys, std::size_t k, std::size_t* streamed = nullptr) const {
    const std::size_t first = first_of(k), n = size_of(k);
    const bool w = writes(k);
    std::vector<std::string> argv = {keys.status_set(JobStatus::Pending),
                                     keys.key({"jobs", "all"}),
                                     keys.job_prefix(),
                                     keys.key({"jobs", "expiry"}),
                                     marker,
                                     std::string(calls == 1 ? (marker.empty() ? "first" : "whole")
                                                 : k == 0    ? "first"
                                                 : k + 1 == calls ? "last"
                                                                  : "next"),
                                     w ? "1" : "0",
                                     mode == Mode::Unique ? "unique" : "plain",
                                     keys.archived("")};
    argv.push_back(lifetime);
    if (k == 0 && calls > 1) {
      append_written_keys(argv, keys, jobs, deps);
    } else {
      argv.insert(argv.end(), {"0", "0"});
    }
    const std::size_t document = append_job_writes(argv, keys, jobs.subspan(first, n), deps.subspan(first, n),
                                                   w && streamed == nullptr, batch);
    if (streamed) *streamed = document;
    return argv;
  }
};

// The calls sent; their answer, or, when it was lost but the store ran,
// what its receipt holds.
Result<Written> send_calls(Connection& c, const Keys& keys, const StoreCalls& calls) {
  if (calls.calls == 1) return eval_write(c, store_jobs_script(), calls.args(keys, 0), calls.proof);
  return eval_transaction(
      c, store_jobs_script(), calls.calls, [&](std::size_t k) { return calls.args(keys, k); }, calls.proof);
}

// A store whose answer was lost but that ran: its receipt says whether whole.
Result<void> stored_whole(const Written& written) {
  if (written.receipt.empty() || written.receipt.starts_with("stored")) return {};
  return std::unexpected(CoreError::redis(
      "the batch's answer was lost, and the server holds part of it: a call of its transaction after the first "
      "failed"));
}

// An answer of store_jobs call k that refuses the batch, as its error; none
// for any other answer.
std::optional<CoreError> refusal_of(const redisReply& r, const StoreCalls& calls, std::size_t k) {
  if (auto e = check(r); !e) return e.error();
  if (auto e = write_refusal(r)) return e;
  const std::string_view tag = r.type == REDIS_REPLY_ARRAY ? text_at(r, 0) : std::string_view();
  if (tag == "key_taken" && r.elements == 2 && r.element[1]->type == REDIS_REPLY_INTEGER) {
    const auto at = calls.job_at(k, r.element[1]->integer);
    const std::string key = at && calls.jobs[*at]->unique_key ? *calls.jobs[*at]->unique_key : std::string("?");
    return CoreError::redis(fmt::format("unique key \"{}\" is already held by an active job; nothing was stored", key));
  }
  if (tag == "bad_arguments" && r.elements == 2 && r.element[1]->type == REDIS_REPLY_INTEGER)
    return CoreError::redis(fmt::format("store_jobs refused its arguments at {}", r.element[1]->integer));
  return std::nullopt;
}

bool is_skipped(const redisReply& r) {
  return r.type == REDIS_REPLY_ARRAY && r.elements == 1 && text_at(r, 0) == "skipped";
}

// The answers of the calls of a store whose checks found nothing to refuse
// must all be 1 or, from a unique mode call that checks, its answer list:
// anything else says where the batch stopped. A refusal before any write call
// ran stored nothing; a write call that fails all the same leaves the calls
// before it stored, which the error says.
Result<void> read_store_replies(const std::vector<Reply>& replies, const StoreCalls& calls) {
  for (std::size_t k = 0; k < replies.size(); ++k) {
    const redisReply& r = *replies[k];
    if (r.type == REDIS_REPLY_INTEGER && r.integer == 1) continue;
    const bool lists = calls.mode == Mode::Unique && (k == 0 || !calls.writes(k));
    if (lists && r.type == REDIS_REPLY_ARRAY && text_at(r, 0) == "ok") continue;
    std::optional<CoreError> why = refusal_of(r, calls, k);
    if (!why) {
      why = is_skipped(r) ? CoreError::redis("store_jobs lost its batch's marker")
                          : CoreError::redis(fmt::format("store_jobs answered {}", describe_reply(r)));
    }
    const std::size_t stored = calls.stored_before(k);
    if (stored == 0) return std::unexpected(std::move(*why));
    return std::unexpected(
        CoreError::redis(fmt::format("{} (after {} jobs of the batch were stored)", why->text(), stored)));
  }
  return {};
}

std::vector<const Job*> pointers_to(const std::vector<Job>& jobs) {
  std::vector<const Job*> out;
  out.reserve(jobs.size());
  for (const auto& j : jobs) out.push_back(&j);
  return out;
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
  std::vector<const std::vector<std::string>*> deps;
  deps.reserve(requests.size());
  bool any_deps = false;
  bool any_unique = false;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    deps.push_back(&requests[i].depends_on);
    any_deps = any_deps || !requests[i].depends_on.empty();
    any_unique = any_unique || jobs[i].unique_key.has_value();
  }
  const std::vector<const Job*> sent = pointers_to(jobs);
  // Whether the jobs are checked against the store: unique keys, and
  // dependencies outside the batch.
  bool checked = any_unique;
  BatchNamespaces batch;
  if (any_deps) {
    if (jobs.size() > 1)
      for (const auto& j : jobs) batch.emplace(j.id, j.namespace_);
    KESTAL_TRY(check_batch_dependencies(sent, deps, batch));
    for (const auto* d : deps)
      for (const auto& id : *d) checked = checked || !batch.contains(id);
  }
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  // One job with a large payload: its document is written in pieces.
  const bool streamed = jobs.size() == 1 && jobs[0].payload.size() >= kStreamedPayloadMin;

  if (jobs.size() == 1 && !has_extra_writes(jobs[0], *deps[0])) {
    std::vector<std::string> argv = {keys_.status_set(JobStatus::Pending), keys_.key({"jobs", "all"})};
    const std::size_t at = append_job_writes(argv, keys_, sent, deps, !streamed);
    const WriteProof proof = lone_job_proof(keys_, *conn, jobs[0]);
    KESTAL_TRY_ASSIGN(auto written, streamed ? eval_with_streamed_arg(*conn, store_one_script(), argv, at,
                                                                       streamed_job_document(jobs[0]), proof)
                                             : eval_write(*conn, store_one_script(), argv, proof));
    if (written.lost) return jobs;
    const redisReply& reply = *written.replies.front();
    KESTAL_TRY(check(reply));
    if (auto why = write_refusal(reply)) return std::unexpected(std::move(*why));
    if (reply.type != REDIS_REPLY_INTEGER || reply.integer != 1)
      return std::unexpected(CoreError::redis(fmt::format("store_one answered {}", describe_reply(reply))));
    return jobs;
  }
  if (streamed) {
    const StoreCalls calls(keys_, *conn, Mode::Plain, sent, deps, batch, checked);
    std::size_t at = 0;
    const std::vector<std::string> argv = calls.args(keys_, 0, &at);
    KESTAL_TRY_ASSIGN(auto written, eval_with_streamed_arg(*conn, store_jobs_script(), argv, at,
                                                           streamed_job_document(jobs[0]), calls.proof));
    if (written.lost) return jobs;
    KESTAL_TRY(read_store_replies(written.replies, calls));
    return jobs;
  }

  // Calls of one batch never share a unique key: the calls of a transaction
  // check theirs one call at a time.
  if (any_unique) {
    std::unordered_set<std::string> seen;
    for (const auto& j : jobs)
      if (j.unique_key && !seen.insert(keys_.unique(j.namespace_, *j.unique_key)).second)
        return std::unexpected(CoreError::redis(
            fmt::format("unique key \"{}\" is already held by an active job; nothing was stored", *j.unique_key)));
  }
  const StoreCalls calls(keys_, *conn, Mode::Plain, sent, deps, batch, checked);
  KESTAL_TRY_ASSIGN(auto written, send_calls(*conn, keys_, calls));
  if (written.lost) {
    KESTAL_TRY(stored_whole(written));
    return jobs;
  }
  KESTAL_TRY(read_store_replies(written.replies, calls));
  return jobs;
}

Result<std::vector<Job>> RedisStorage::enqueue_unique_batch(std::span<const NewJob> requests) {
  std::vector<Job> jobs;
  jobs.reserve(requests.size());
  for (const auto& r : requests) jobs.push_back(Job::create(r));
  if (jobs.empty()) return jobs;
  // A request whose unique key an earlier request of the batch carries
  // shares that request's job, whatever it turns out to be: only the first
  // of each key is sent, so that the calls of a transaction never share one.
  std::vector<std::size_t> same_as(jobs.size());
  std::vector<const Job*> sent;
  std::vector<const std::vector<std::string>*> deps;
  std::vector<std::size_t> sent_at(jobs.size());
  {
    std::unordered_map<std::string, std::size_t> first_with;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      same_as[i] = i;
      if (jobs[i].unique_key) {
        const auto [at, fresh] = first_with.emplace(keys_.unique(jobs[i].namespace_, *jobs[i].unique_key), i);
        if (!fresh) {
          same_as[i] = at->second;
          continue;
        }
      }
      sent_at[i] = sent.size();
      sent.push_back(&jobs[i]);
      deps.push_back(&requests[i].depends_on);
    }
  }
  // A job's dependencies are checked only when it is to be stored (a request
  // whose key is held answers the holder whatever it depends on): by the
  // script, which knows which are.
  BatchNamespaces batch;
  for (const auto* d : deps)
    if (!d->empty()) {
      for (const auto& j : jobs) batch.emplace(j.id, j.namespace_);
      break;
    }
  std::optional<std::string> lost_receipt;
  {
    KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
    const StoreCalls calls(keys_, *conn, Mode::Unique, sent, deps, batch, true);
    KESTAL_TRY_ASSIGN(auto written, send_calls(*conn, keys_, calls));
    if (written.lost) {
      KESTAL_TRY(stored_whole(written));
      lost_receipt = std::move(written.receipt);
    } else {
      const auto& replies = written.replies;
      // The calls that checked each answer their jobs.
      const std::size_t checking = calls.checks_first ? calls.chunks : 1;
      std::vector<const redisReply*> answers(sent.size(), nullptr);
      for (std::size_t k = 0; k < checking && k < replies.size(); ++k) {
        const redisReply& r = *replies[k];
        const std::size_t n = calls.size_of(k);
        const std::string_view tag = r.type == REDIS_REPLY_ARRAY ? text_at(r, 0) : std::string_view();
        if (tag == "unreadable" && r.elements == 3 && r.element[2]->type == REDIS_REPLY_STRING) {
          KESTAL_TRY(parse_job(view_of(*r.element[2])));
          return std::unexpected(CoreError::redis("store_jobs refused a holder that reads back"));
        }
        if (tag == "ok" && r.elements == n + 1) {
          for (std::size_t e = 0; e < n; ++e) answers[*calls.job_at(k, static_cast<std::int64_t>(e) + 1)] = r.element[e + 1];
        }
      }
      KESTAL_TRY(read_store_replies(replies, calls));
      std::vector<Job> out;
      out.reserve(jobs.size());
      for (std::size_t i = 0; i < jobs.size(); ++i) {
        if (same_as[i] != i) {
          out.push_back(out[same_as[i]]);
          continue;
        }
        const std::size_t at = sent_at[i];
        const redisReply* e = answers[at];
        if (e == nullptr) return std::unexpected(CoreError::redis("store_jobs answered no value for a job"));
        if (e->type == REDIS_REPLY_STRING) {
          KESTAL_TRY_ASSIGN(auto held, parse_job(view_of(*e)));
          out.push_back(std::move(held));
        } else if (e->type == REDIS_REPLY_INTEGER && e->integer == 0) {
          out.push_back(jobs[i]);
        } else {
          return std::unexpected(CoreError::redis("store_jobs answered an unexpected value"));
        }
      }
      return out;
    }
  }
  // The lost answer's connection is closed by now; the holders are read on
  // another.
  return unique_batch_from_receipt(*lost_receipt, std::move(jobs), same_as);
}

Result<std::vector<Job>> RedisStorage::unique_batch_from_receipt(std::string_view receipt, std::vector<Job> jobs,
                                                                 std::span<const std::size_t> same_as) {
  // "stored", then " <job id>:<holder id>" or " <job id>=<job id>" for each
  // job of the batch answered by another (store_jobs.lua).
  const auto malformed = [&] {
    return std::unexpected(CoreError::redis(fmt::format(
        "the batch's answer was lost, and its receipt does not read: \"{}\"", receipt.substr(0, 200))));
  };
  std::unordered_map<std::string_view, std::size_t> index;
  for (std::size_t i = 0; i < jobs.size(); ++i) index.emplace(jobs[i].id, i);
  std::vector<std::pair<std::size_t, std::string>> holders, shared;
  std::size_t from = receipt.find(' ');
  if (receipt.substr(0, from) != "stored") return malformed();
  while (from != std::string_view::npos) {
    const std::size_t next = receipt.find(' ', from + 1);
    const std::string_view item = receipt.substr(from + 1, next == std::string_view::npos ? next : next - from - 1);
    from = next;
    const std::size_t sep = item.find_first_of(":=");
    if (sep == std::string_view::npos) return malformed();
    const auto at = index.find(item.substr(0, sep));
    if (at == index.end()) return malformed();
    (item[sep] == ':' ? holders : shared).emplace_back(at->second, std::string(item.substr(sep + 1)));
  }
  if (!holders.empty()) {
    // Each holder read once, however many jobs it answers.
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
  for (const auto& [at, id] : shared) {
    const auto other = index.find(id);
    if (other == index.end()) return malformed();
    jobs[at] = jobs[other->second];
  }
  for (std::size_t i = 0; i < jobs.size(); ++i)
    if (same_as[i] != i) jobs[i] = jobs[same_as[i]];
  return jobs;
}

}  // namespace kestal::storage::redis
