// PyQueue statistics and job listings, with offset and keyset pagination.
#include <fmt/format.h>

#include "convert.hpp"
#include "job.hpp"
#include "kestal/rules/cursor.hpp"
#include "queue.hpp"

namespace kestal::py {

namespace {

// One accepted spelling of a status filter and the status it stands for. Several words may map to
// one status.
struct StatusWord {
  std::string_view word;
  JobStatus status;
};
// "complete" and "completed" both select JobStatus::Complete. The second matches the key that
// stats_dict uses, so a key taken from the statistics works as a filter. A new status also has to
// be added to the error text in parse_status_filter, which is written out by hand.
constexpr StatusWord kStatusWords[] = {
    {"pending", JobStatus::Pending}, {"running", JobStatus::Running}, {"complete", JobStatus::Complete},
    {"completed", JobStatus::Complete}, {"failed", JobStatus::Failed}, {"dead", JobStatus::Dead},
    {"cancelled", JobStatus::Cancelled},
};

// The status filter as a code; false with ValueError for an unknown word.
bool parse_status_filter(const std::optional<std::string_view>& text, std::optional<std::int32_t>& out) {
  // Clearing `out` first lets the caller tell two successes apart: true with an empty `out` means
  // no filter was asked for, true with a value means filter by that code.
  out.reset();
  if (!text) return true;
  // The comparison is exact, so "Pending" with a capital letter is refused like any unknown word.
  for (const auto& w : kStatusWords)
    if (w.word == *text) {
      out = job_status_code(w.status);
      return true;
    }
  raise(PyExc_ValueError,
        fmt::format("Invalid status: {}. Use: pending, running, complete, failed, dead, cancelled", *text));
  return false;
}

// Follows the same contract as parse_status_filter: true with an empty `out` means start at the
// first page, and false means a ValueError is already set, so the caller must return nullptr at
// once.
bool parse_cursor(const std::optional<std::string_view>& text, std::optional<KeysetCursor>& out) {
  out.reset();
  if (!text) return true;
  auto c = parse_keyset_cursor(*text);
  // The comma expression sets the exception, drops the null pointer that `raise` returns and
  // yields false.
  if (!c) return raise(PyExc_ValueError, c.error().message()), false;
  out = std::move(*c);
  return true;
}

// Copies a borrowed view into a string of its own, since the storage calls and JobFilter take
// owning optionals. An absent value stays absent.
std::optional<std::string> owned(const std::optional<std::string_view>& v) {
  if (!v) return std::nullopt;
  return std::string(*v);
}

// Builds the dict for all three statistics methods, so they share the same six keys. A status with
// no jobs still appears, with the count 0.
PyObject* stats_dict(const QueueStats& s) {
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  const std::pair<const char*, std::int64_t> items[] = {{"pending", s.pending}, {"running", s.running},
                                                        {"completed", s.completed}, {"failed", s.failed},
                                                        {"dead", s.dead}, {"cancelled", s.cancelled}};
  for (const auto& [key, value] : items) {
    Ref v = Ref::steal(PyLong_FromLongLong(value));
    // PyDict_SetItemString takes its own reference, so `v` may release its one at the end of each
    // round. On failure the early return also frees the half-filled dict through `d`.
    if (!v || PyDict_SetItemString(d.get(), key, v.get()) < 0) return nullptr;
  }
  return d.release();
}

// (jobs, next cursor): a full page names its last job's position and id.
PyObject* keyset_page(ModuleState* st, std::vector<Job>&& jobs, std::int64_t limit, bool archive) {
  // `next` has to be built before the jobs are moved into wrap_jobs further down, because its text
  // comes from the last job in the vector.
  Ref next;
  // A short page proves the end was reached: with limit 50, 49 jobs give None. Exactly 50 give a
  // cursor even if no more rows exist, and the page after that is then empty and ends the walk.
  // The test for an empty vector comes first because limit 0 would otherwise pass the size test
  // and back() would be called on no elements.
  if (!jobs.empty() && static_cast<std::int64_t>(jobs.size()) >= limit) {
    const Job& last = jobs.back();
    // The position has to be the value by which the listing is ordered. Archived jobs use
    // completed_at and fall back to created_at when it is unset; live listings use created_at.
    const std::int64_t position = archive ? last.completed_at.value_or(last.created_at) : last.created_at;
    // A last job with position 1700 and id "ab" gives "1700:ab". The id separates jobs that share
    // a position. This text comes back as `after` and goes through parse_keyset_cursor, so the two
    // formats must change together.
    next = Ref::steal(to_str(fmt::format("{}:{}", position, last.id)));
  } else {
    next = Ref::borrow(Py_None);
  }
  // Empty only if the cursor text could not be built, since the other branch holds None. The
  // exception is already set.
  if (!next) return nullptr;
  Ref list = Ref::steal(wrap_jobs(st, std::move(jobs)));
  if (!list) return nullptr;
  // PyTuple_Pack takes new references to both items, so the two Ref objects can release theirs as
  // usual.
  return PyTuple_Pack(2, list.get(), next.get());
}

PyObject* stats(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    // The empty parameter list still goes through parse, so that unexpected arguments are rejected
    // instead of ignored.
    static constexpr Params kParams{"PyQueue.stats", {}, 0};
    if (!parse(kParams, args, nargs, kwnames)) return nullptr;
    auto r = read_until_signal([&] { return q.storage->stats(q.ns); });
    if (!r) return raise_core(r.error());
    return stats_dict(*r);
  });
}

// Gives the same dict as `stats`, narrowed to one queue. The queue name is required here; use
// stats_all_queues to get the figures without knowing the names.
PyObject* stats_by_queue(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.stats_by_queue", {"queue_name"}, 1};
    std::string_view queue_name;
    if (!parse(kParams, args, nargs, kwnames, queue_name)) return nullptr;
    auto r = read_until_signal([&] { return q.storage->stats_by_queue(queue_name, q.ns); });
    if (!r) return raise_core(r.error());
    return stats_dict(*r);
  });
}

PyObject* stats_all_queues(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.stats_all_queues", {}, 0};
    if (!parse(kParams, args, nargs, kwnames)) return nullptr;
    auto r = read_until_signal([&] { return q.storage->stats_all_queues(q.ns); });
    if (!r) return raise_core(r.error());
    Ref out = Ref::steal(PyDict_New());
    if (!out) return nullptr;
    // Builds a dict of dicts, from queue name to its six counts. PyDict_SetItem does not take over
    // the references, so `key` and `value` release theirs each round, and a failure discards the
    // whole result rather than returning part of it.
    for (const auto& [name, s] : *r) {
      Ref key = Ref::steal(to_str(name));
      Ref value = Ref::steal(stats_dict(s));
      if (!key || !value || PyDict_SetItem(out.get(), key.get(), value.get()) < 0) return nullptr;
    }
    return out.release();
  });
}

PyObject* count_pending_by_queue(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.count_pending_by_queue", {"queue_name"}, 1};
    std::string_view queue_name;
    if (!parse(kParams, args, nargs, kwnames, queue_name)) return nullptr;
    auto r = read_until_signal([&] { return q.storage->count_pending_by_queue(queue_name); });
    if (!r) return raise_core(r.error());
    // The count is unsigned, hence this conversion rather than the signed one that stats_dict
    // uses.
    return PyLong_FromUnsignedLongLong(*r);
  });
}

PyObject* list_jobs(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState* st, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.list_jobs", {"status", "queue", "task_name", "limit", "offset", "namespace"}, 0};
    // The views do not own their text and are valid only during this call; what storage needs is
    // copied with `owned`. The namespace comes from the caller, and an omitted one is passed on as
    // absent, not replaced by the queue's own.
    std::optional<std::string_view> status, queue, task_name, ns;
    std::int64_t limit = 50, offset = 0;
    if (!parse(kParams, args, nargs, kwnames, status, queue, task_name, limit, offset, ns)) return nullptr;
    // Zero is accepted for both. The check comes before the status word is looked at, so a call
    // with both mistakes reports the numbers.
    if (limit < 0 || offset < 0) return raise(PyExc_ValueError, "limit and offset must be non-negative");
    std::optional<std::int32_t> code;
    if (!parse_status_filter(status, code)) return nullptr;
    auto r = read_until_signal(
        [&] { return q.storage->list_jobs(code, owned(queue), owned(task_name), limit, offset, owned(ns)); });
    if (!r) return raise_core(r.error());
    return wrap_jobs(st, std::move(*r));
  });
}

// Names are matched to variables by position, so this list and the parse call in
// list_jobs_filtered must keep the same order. It differs from kFilteredAfterParams only in the
// method name and in having "offset" where that one has "after".
constexpr Params kFilteredParams{"PyQueue.list_jobs_filtered",
                                 {"status", "queue", "task_name", "metadata_like", "error_like", "created_after",
                                  "created_before", "limit", "offset", "namespace"},
                                 0};
constexpr Params kFilteredAfterParams{"PyQueue.list_jobs_filtered_after",
                                      {"status", "queue", "task_name", "metadata_like", "error_like",
                                       "created_after", "created_before", "limit", "after", "namespace"},
                                      0};

// The filters both filtered listings take, in their parameter order.
struct FilterArgs {
  // Filled by parse and still borrowing the text of the arguments. `ns` stands apart because the
  // paging arguments sit between the dates and the namespace in the parameter lists.
  std::optional<std::string_view> status, queue, task_name, metadata_like, error_like;
  std::optional<std::int64_t> created_after, created_before;
  std::optional<std::string_view> ns;

  // Turns the borrowed arguments into a JobFilter that owns its strings. The status is checked
  // first, so on false a ValueError is set and the remaining fields of `f` are untouched; the
  // caller must not use it.
  bool to_filter(JobFilter& f) const {
    if (!parse_status_filter(status, f.status)) return false;
    f.queue = owned(queue);
    f.task_name = owned(task_name);
    f.metadata_like = owned(metadata_like);
    f.error_like = owned(error_like);
    f.created_after = created_after;
    f.created_before = created_before;
    // Copied as given, so both filtered listings follow the caller's namespace argument, as
    // list_jobs does.
    f.ns = owned(ns);
    return true;
  }
};

PyObject* list_jobs_filtered(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState* st, QueueState& q) -> PyObject* {
    FilterArgs a;
    std::int64_t limit = 50, offset = 0;
    if (!parse(kFilteredParams, args, nargs, kwnames, a.status, a.queue, a.task_name, a.metadata_like, a.error_like,
               a.created_after, a.created_before, limit, offset, a.ns))
      return nullptr;
    if (limit < 0 || offset < 0) return raise(PyExc_ValueError, "limit and offset must be non-negative");
    JobFilter f;
    if (!a.to_filter(f)) return nullptr;
    // Offset paging: the caller moves on by raising `offset` by `limit`, so limit 50 reads the
    // third page at offset 100. The result is a plain list, without the cursor that the keyset
    // variants return.
    auto r = read_until_signal([&] { return q.storage->list_jobs_filtered(f, limit, offset); });
    if (!r) return raise_core(r.error());
    return wrap_jobs(st, std::move(*r));
  });
}

PyObject* list_jobs_after(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState* st, QueueState& q) -> PyObject* {
    static constexpr Params kParams{
        "PyQueue.list_jobs_after", {"status", "queue", "task_name", "limit", "after", "namespace"}, 0};
    std::optional<std::string_view> status, queue, task_name, after, ns;
    std::int64_t limit = 50;
    if (!parse(kParams, args, nargs, kwnames, status, queue, task_name, limit, after, ns)) return nullptr;
    if (limit < 0) return raise(PyExc_ValueError, "limit must be non-negative");
    std::optional<std::int32_t> code;
    std::optional<KeysetCursor> cursor;
    // The short circuit matters: after a bad status the cursor is not parsed, so the first
    // ValueError stands and no second one is raised over it.
    if (!parse_status_filter(status, code) || !parse_cursor(after, cursor)) return nullptr;
    auto r = read_until_signal(
        [&] { return q.storage->list_jobs_after(code, owned(queue), owned(task_name), limit, cursor, owned(ns)); });
    if (!r) return raise_core(r.error());
    // The same limit goes to storage and to keyset_page, which compares it with the page size to
    // decide whether to offer a cursor. The false selects created_at as the position.
    return keyset_page(st, std::move(*r), limit, false);
  });
}

PyObject* list_jobs_filtered_after(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState* st, QueueState& q) -> PyObject* {
    FilterArgs a;
    std::int64_t limit = 50;
    std::optional<std::string_view> after;
    if (!parse(kFilteredAfterParams, args, nargs, kwnames, a.status, a.queue, a.task_name, a.metadata_like,
               a.error_like, a.created_after, a.created_before, limit, after, a.ns))
      return nullptr;
    if (limit < 0) return raise(PyExc_ValueError, "limit must be non-negative");
    JobFilter f;
    std::optional<KeysetCursor> cursor;
    // Filter and cursor are both settled before the read, so bad input costs no storage access.
    if (!a.to_filter(f) || !parse_cursor(after, cursor)) return nullptr;
    auto r = read_until_signal([&] { return q.storage->list_jobs_filtered_after(f, limit, cursor); });
    if (!r) return raise_core(r.error());
    return keyset_page(st, std::move(*r), limit, false);
  });
}

PyObject* list_archived(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState* st, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.list_archived", {"limit", "offset"}, 0};
    std::int64_t limit = 50, offset = 0;
    if (!parse(kParams, args, nargs, kwnames, limit, offset)) return nullptr;
    if (limit < 0 || offset < 0) return raise(PyExc_ValueError, "limit and offset must be non-negative");
    // Archive listings take no namespace argument and use the queue's own, unlike the listings of
    // live jobs above.
    auto r = read_until_signal([&] { return q.storage->list_archived(limit, offset, q.ns); });
    if (!r) return raise_core(r.error());
    return wrap_jobs(st, std::move(*r));
  });
}

PyObject* list_archived_after(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState* st, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.list_archived_after", {"limit", "after"}, 0};
    std::int64_t limit = 50;
    std::optional<std::string_view> after;
    if (!parse(kParams, args, nargs, kwnames, limit, after)) return nullptr;
    if (limit < 0) return raise(PyExc_ValueError, "limit must be non-negative");
    std::optional<KeysetCursor> cursor;
    if (!parse_cursor(after, cursor)) return nullptr;
    auto r = read_until_signal([&] { return q.storage->list_archived_after(limit, cursor, q.ns); });
    if (!r) return raise_core(r.error());
    // The true makes the cursor carry the completion time, as the archive is ordered by it. With
    // false, the next page would resume from a creation time and could skip or repeat jobs.
    return keyset_page(st, std::move(*r), limit, true);
  });
}

}  // namespace

// The signature lines repeat defaults such as limit=50 that are really set in the functions, so
// both places must change together. The final null row stops CPython's scan of the table.
PyMethodDef queue_listing_methods[] = {
    {"stats", KESTAL_FASTCALL(stats), METH_FASTCALL | METH_KEYWORDS, "stats($self)\n--\n\nGet queue statistics."},
    {"stats_by_queue", KESTAL_FASTCALL(stats_by_queue), METH_FASTCALL | METH_KEYWORDS,
     "stats_by_queue($self, queue_name)\n--\n\nGet queue statistics for a specific queue."},
    {"stats_all_queues", KESTAL_FASTCALL(stats_all_queues), METH_FASTCALL | METH_KEYWORDS,
     "stats_all_queues($self)\n--\n\nGet queue statistics broken down by queue name."},
    {"count_pending_by_queue", KESTAL_FASTCALL(count_pending_by_queue), METH_FASTCALL | METH_KEYWORDS,
     "count_pending_by_queue($self, queue_name)\n--\n\n"
     "Count the pending jobs on a queue. The lean primitive behind the\n"
     "max_pending admission cap: it avoids the full stats_by_queue breakdown."},
    {"list_jobs", KESTAL_FASTCALL(list_jobs), METH_FASTCALL | METH_KEYWORDS,
     "list_jobs($self, status=None, queue=None, task_name=None, limit=50, offset=0, namespace=None)\n--\n\n"
     "List jobs with optional filters and pagination."},
    {"list_jobs_filtered", KESTAL_FASTCALL(list_jobs_filtered), METH_FASTCALL | METH_KEYWORDS,
     "list_jobs_filtered($self, status=None, queue=None, task_name=None, metadata_like=None, error_like=None, "
     "created_after=None, created_before=None, limit=50, offset=0, namespace=None)\n--\n\n"
     "List jobs with extended filters."},
    {"list_jobs_after", KESTAL_FASTCALL(list_jobs_after), METH_FASTCALL | METH_KEYWORDS,
     "list_jobs_after($self, status=None, queue=None, task_name=None, limit=50, after=None, namespace=None)\n--\n\n"
     "Keyset-paginated list_jobs: returns (jobs, next_cursor). Pass next_cursor\n"
     "back as `after` for the following page; it is None when the page was the\n"
     "last. O(page) at any depth and stable under inserts."},
    {"list_jobs_filtered_after", KESTAL_FASTCALL(list_jobs_filtered_after), METH_FASTCALL | METH_KEYWORDS,
     "list_jobs_filtered_after($self, status=None, queue=None, task_name=None, metadata_like=None, "
     "error_like=None, created_after=None, created_before=None, limit=50, after=None, namespace=None)\n--\n\n"
     "Keyset-paginated list_jobs_filtered: returns (jobs, next_cursor)."},
    {"list_archived", KESTAL_FASTCALL(list_archived), METH_FASTCALL | METH_KEYWORDS,
     "list_archived($self, limit=50, offset=0)\n--\n\nList archived jobs with pagination."},
    {"list_archived_after", KESTAL_FASTCALL(list_archived_after), METH_FASTCALL | METH_KEYWORDS,
     "list_archived_after($self, limit=50, after=None)\n--\n\n"
     "Keyset-paginated list_archived, ordered by completed time: returns\n"
     "(jobs, next_cursor)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kestal::py
