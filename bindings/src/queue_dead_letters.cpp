// PyQueue methods over the dead letters, replays of stored jobs and the
// operator's requeue of a stuck job.
#include <fmt/format.h>

#include "convert.hpp"
#include "kestal/common/clock.hpp"
#include "kestal/common/json.hpp"
#include "kestal/common/log.hpp"
#include "kestal/rules/cursor.hpp"
#include "queue.hpp"
#include "queue_records.hpp"

namespace kestal::py {

namespace {

// One dead letter as a dict; error and metadata can be None. failed_at and id are also the two
// values that dead_letters_after joins into its cursor.
PyObject* dead_letter_dict(const DeadJobEntry& e) {
  return DictBuilder()
      .set("id", to_str(e.id))
      .set("original_job_id", to_str(e.original_job_id))
      .set("queue", to_str(e.queue))
      .set("task_name", to_str(e.task_name))
      .set("error", to_optional_str(e.error))
      .set("retry_count", py_int(e.retry_count))
      .set("failed_at", py_int(e.failed_at))
      .set("metadata", to_optional_str(e.metadata))
      .set("dlq_retry_count", py_int(e.dlq_retry_count))
      .release();
}

// Shared by the three listing methods, so their entries have the same keys.
PyObject* dead_letter_list(const std::vector<DeadJobEntry>& entries) { return to_list(entries, dead_letter_dict); }

// One replay record as a dict. replay_job writes the record right after the insert, before the
// outcome of the replay is known, so replay_error can be None for that reason alone. The original
// job's result goes into the record but is not shown here.
PyObject* replay_dict(const ReplayHistoryEntry& r) {
  return DictBuilder()
      .set("id", to_str(r.id))
      .set("original_job_id", to_str(r.original_job_id))
      .set("replay_job_id", to_str(r.replay_job_id))
      .set("replayed_at", py_int(r.replayed_at))
      .set("original_error", to_optional_str(r.original_error))
      .set("replay_error", to_optional_str(r.replay_error))
      .release();
}

// Returns false with the ValueError already set, so callers only have to return nullptr. Zero is
// accepted for both values; -1 for either one is refused.
bool check_page(std::int64_t limit, std::int64_t offset) {
  if (limit >= 0 && offset >= 0) return true;
  raise(PyExc_ValueError, "limit and offset must be non-negative");
  return false;
}

PyObject* dead_letters(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.dead_letters", {"limit", "offset"}, 0};
    // Defaults for omitted arguments, which have to match the signature in the method table. With
    // a limit of 10, the third page starts at offset 20.
    std::int64_t limit = 10, offset = 0;
    // The order matters: the page is checked only once parse has succeeded, so an argument error
    // is not replaced by a second exception.
    if (!parse(kParams, args, nargs, kwnames, limit, offset) || !check_page(limit, offset)) return nullptr;
    // The queue's namespace narrows the listing. As the offset counts rows, entries added or
    // removed between two calls can shift a later page; dead_letters_after continues from an entry
    // instead.
    auto r = read_until_signal([&] { return q.storage->dead_letters(limit, offset, q.ns); });
    if (!r) return raise_core(r.error());
    return dead_letter_list(*r);
  });
}

PyObject* dead_letters_after(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.dead_letters_after", {"limit", "after"}, 0};
    std::int64_t limit = 10;
    std::optional<std::string_view> after;
    if (!parse(kParams, args, nargs, kwnames, limit, after)) return nullptr;
    // There is no offset here, so check_page does not fit and the limit is tested alone.
    if (limit < 0) return raise(PyExc_ValueError, "limit must be non-negative");
    // Stays empty when no cursor was given, which asks the store for the first page.
    std::optional<KeysetCursor> cursor;
    if (after) {
      // The text is parsed before the store is asked, so a malformed cursor is a ValueError and
      // costs no query.
      auto c = parse_keyset_cursor(*after);
      if (!c) return raise(PyExc_ValueError, c.error().message());
      cursor = std::move(*c);
    }
    auto r = read_until_signal([&] { return q.storage->dead_letters_after(limit, cursor, q.ns); });
    if (!r) return raise_core(r.error());
    // A full page names its last entry; a short one ends the listing.
    Ref next;
    // With a limit of 10, ten entries give a cursor and seven give None. If exactly 20 exist, the
    // second page still gives a cursor and the third comes back empty with None. The test for
    // empty matters at limit 0, where 0 >= 0 holds and back() would be called on an empty vector.
    // The text is failed_at, a colon, then id, and has to stay readable for parse_keyset_cursor.
    if (!r->empty() && static_cast<std::int64_t>(r->size()) >= limit)
      next = Ref::steal(to_str(fmt::format("{}:{}", r->back().failed_at, r->back().id)));
    else
      next = Ref::borrow(Py_None);
    // Null here means that the cursor string could not be built; None is a real object and passes.
    if (!next) return nullptr;
    Ref list = Ref::steal(dead_letter_list(*r));
    if (!list) return nullptr;
    // PyTuple_Pack takes its own references, so both Refs can release theirs on return. If it
    // fails, its nullptr is passed on with the exception set.
    return PyTuple_Pack(2, list.get(), next.get());
  });
}

PyObject* dead_letters_by_task(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    // Only task_name is required; limit and offset have the same defaults and the same check as in
    // dead_letters.
    static constexpr Params kParams{"PyQueue.dead_letters_by_task", {"task_name", "limit", "offset"}, 1};
    std::string_view task_name;
    std::int64_t limit = 10, offset = 0;
    if (!parse(kParams, args, nargs, kwnames, task_name, limit, offset) || !check_page(limit, offset)) return nullptr;
    auto r = read_until_signal([&] { return q.storage->dead_letters_by_task(task_name, limit, offset, q.ns); });
    if (!r) return raise_core(r.error());
    return dead_letter_list(*r);
  });
}

PyObject* retry_dead(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.retry_dead", {"dead_id"}, 1};
    std::string_view dead_id;
    if (!parse(kParams, args, nargs, kwnames, dead_id)) return nullptr;
    // The namespace goes along with the id, so the store can hold the retry to this queue's own
    // entries. The string that comes back is the id of the new job, not the dead letter's id.
    return call_store(Access::Writes, [&] { return q.storage->retry_dead(dead_id, q.ns); },
                      [](const std::string& id) { return to_str(id); });
  });
}

PyObject* delete_dead(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.delete_dead", {"dead_id"}, 1};
    std::string_view dead_id;
    if (!parse(kParams, args, nargs, kwnames, dead_id)) return nullptr;
    // Removes the entry without creating a job, and the bool reports whether the store deleted
    // one.
    return call_store(Access::Writes, [&] { return q.storage->delete_dead(dead_id, q.ns); },
                      [](bool deleted) { return py_bool(deleted); });
  });
}

PyObject* purge_dead(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.purge_dead", {"older_than_seconds"}, 1};
    std::int64_t older_than_seconds = 0;
    if (!parse(kParams, args, nargs, kwnames, older_than_seconds)) return nullptr;
    // The age becomes an instant when the store call runs: 3600 seconds at 1700000000000 ms gives
    // a cutoff of 1699996400000. The kestal:: prefix sets the library function apart from this
    // method of the same name. No namespace is passed, unlike in delete_dead.
    return call_store(
        Access::Writes, [&] { return kestal::purge_dead(*q.storage, seconds_before(now_ms(), older_than_seconds)); },
        [](std::uint64_t n) { return py_uint(n); });
  });
}

PyObject* purge_dead_by_task(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.purge_dead_by_task", {"task_name"}, 1};
    std::string_view task_name;
    if (!parse(kParams, args, nargs, kwnames, task_name)) return nullptr;
    // Takes the task name alone, with no age limit and no namespace, so recent entries go as well.
    return call_store(Access::Writes, [&] { return q.storage->purge_dead_by_task(task_name); },
                      [](std::uint64_t n) { return py_uint(n); });
  });
}

PyObject* requeue_job(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.requeue_job", {"job_id"}, 1};
    std::string_view job_id;
    if (!parse(kParams, args, nargs, kwnames, job_id)) return nullptr;
    // The current time is passed in, read as the store call runs. False is a normal answer, not an
    // exception, so a caller has to look at it to know whether the job moved.
    return call_store(Access::Writes, [&] { return q.storage->requeue_job(job_id, now_ms()); },
                      [](bool requeued) { return py_bool(requeued); });
  });
}

// The new job a replay enqueues: the original's work and settings, due now,
// with metadata naming only the job it replays.
NewJob replay_request(const Job& original, std::string_view job_id, std::int64_t now) {
  // Fields not set below keep their defaults, among them unique_key, depends_on and expires_at.
  // The replay therefore does not run into the original's unique key, wait for its dependencies or
  // inherit an expiry that may have passed.
  NewJob n;
  n.queue = original.queue;
  n.task_name = original.task_name;
  n.payload = original.payload;
  n.priority = original.priority;
  n.max_retries = original.max_retries;
  n.timeout_ms = original.timeout_ms;
  n.result_ttl_ms = original.result_ttl_ms;
  n.notes = original.notes;
  // Taken from the job itself, so the replay lands in the same namespace as the original.
  n.namespace_ = original.namespace_;
  // The id is written by the JSON helper so that quotes or backslashes in it are escaped; job abc
  // gives {"replayed_from":"abc"}. The original's own metadata is not carried over.
  std::string metadata = "{\"replayed_from\":";
  json::write_string(metadata, job_id);
  metadata += '}';
  n.metadata = std::move(metadata);
  n.scheduled_at = now;
  return n;
}

PyObject* replay_job(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.replay_job", {"job_id"}, 1};
    std::string_view job_id;
    if (!parse(kParams, args, nargs, kwnames, job_id)) return nullptr;
    // The original is read first, within the queue's namespace, because the replay is built from
    // its stored fields.
    auto original = read_until_signal([&] { return q.storage->get_job(job_id, q.ns); });
    if (!original) return raise_core(original.error());
    // Two layers are checked: the outer one holds a store error, the inner one is empty when no
    // such job is visible in this namespace. Only the second becomes a ValueError.
    if (!*original) return raise(PyExc_ValueError, fmt::format("Job not found: {}", job_id));
    // A reference into original, which has to outlive the unlocked section below, where job is
    // still read.
    const Job& job = **original;
    auto replay = without_gil_until_signal([&]() -> Result<Job> {
      // A failed insert returns from the lambda here, so no history record is written for a replay
      // that does not exist.
      KESTAL_TRY_ASSIGN(auto created, q.storage->insert_job(replay_request(job, job_id, now_ms())));
      // The replay stands whether or not its history record could be written;
      // a lost record is reported rather than dropped without a trace.
      auto recorded =
          q.storage->record_replay_history(job_id, created.id, job.result, std::nullopt, job.error, std::nullopt);
      if (!recorded)
        KESTAL_WARN("kestal::py", "replay {} of job {} has no history record: {}", created.id, job_id,
                    recorded.error().message());
      // The created job is the result even after a failed record; returning that error would
      // invite a caller to replay again and enqueue a second copy.
      return created;
    });
    if (!replay) return raise_core(replay.error());
    // The new job is already stored, so its id and a count of 1 go to after_store along with the
    // conversion, to let an exception at this stage name what was stored.
    return after_store(StoredBatch{"the replay", 1, replay->id}, [&] { return to_str(replay->id); });
  });
}

PyObject* get_replay_history(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.get_replay_history", {"job_id"}, 1};
    std::string_view job_id;
    if (!parse(kParams, args, nargs, kwnames, job_id)) return nullptr;
    // The id is not looked up as a job first and no namespace is passed; the records are selected
    // by the original job's id alone.
    auto r = read_until_signal([&] { return q.storage->get_replay_history(job_id); });
    if (!r) return raise_core(r.error());
    return to_list(*r, replay_dict);
  });
}

}  // namespace

// The same layout as the other method tables: the null entry ends it, and each signature line has
// to agree with the kParams and defaults of its function, such as limit=10 in the three listings.
PyMethodDef queue_dead_letter_methods[] = {
    {"dead_letters", KESTAL_FASTCALL(dead_letters), METH_FASTCALL | METH_KEYWORDS,
     "dead_letters($self, limit=10, offset=0)\n--\n\nList dead letter queue entries."},
    {"dead_letters_after", KESTAL_FASTCALL(dead_letters_after), METH_FASTCALL | METH_KEYWORDS,
     "dead_letters_after($self, limit=10, after=None)\n--\n\n"
     "Keyset-paginated `dead_letters`. Returns `(entries, next_cursor)`."},
    {"dead_letters_by_task", KESTAL_FASTCALL(dead_letters_by_task), METH_FASTCALL | METH_KEYWORDS,
     "dead_letters_by_task($self, task_name, limit=10, offset=0)\n--\n\n"
     "List dead letter queue entries for a single task, newest first."},
    {"retry_dead", KESTAL_FASTCALL(retry_dead), METH_FASTCALL | METH_KEYWORDS,
     "retry_dead($self, dead_id)\n--\n\nRe-enqueue a dead letter job. Returns new job ID."},
    {"delete_dead", KESTAL_FASTCALL(delete_dead), METH_FASTCALL | METH_KEYWORDS,
     "delete_dead($self, dead_id)\n--\n\nDelete a single dead letter entry without re-enqueueing."},
    {"purge_dead", KESTAL_FASTCALL(purge_dead), METH_FASTCALL | METH_KEYWORDS,
     "purge_dead($self, older_than_seconds)\n--\n\nPurge dead letter entries older than given seconds ago."},
    {"purge_dead_by_task", KESTAL_FASTCALL(purge_dead_by_task), METH_FASTCALL | METH_KEYWORDS,
     "purge_dead_by_task($self, task_name)\n--\n\nPurge every dead letter entry for a task. Returns the count "
     "removed."},
    {"requeue_job", KESTAL_FASTCALL(requeue_job), METH_FASTCALL | METH_KEYWORDS,
     "requeue_job($self, job_id)\n--\n\nForce a stuck Running job back to Pending, releasing its execution\n"
     "claim. Returns false when the job is missing or not Running."},
    {"replay_job", KESTAL_FASTCALL(replay_job), METH_FASTCALL | METH_KEYWORDS,
     "replay_job($self, job_id)\n--\n\nCreate a replay of an existing job (re-enqueue with same payload)."},
    {"get_replay_history", KESTAL_FASTCALL(get_replay_history), METH_FASTCALL | METH_KEYWORDS,
     "get_replay_history($self, job_id)\n--\n\nGet replay history for a job."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kestal::py
