// PyQueue construction: argument checks, the storage open, the contract floor,
// and the type itself.
#include <fmt/format.h>
#include <sched.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "convert.hpp"
#include "kestal/common/url_redaction.hpp"
#include "kestal/schema/status.hpp"
#include "kestal/storage/open.hpp"
#include "kestal/storage/redis/open.hpp"
#include "kestal/storage/sql_open.hpp"
#include "kestal/workflow/redis_store.hpp"
#include "kestal/workflow/sql_store.hpp"
#include "queue.hpp"
#include "workflow/store_slot.hpp"

namespace kestal::py {

namespace {

// seconds × 1000, or none when the product does not fit.
std::optional<std::int64_t> seconds_to_ms(std::int64_t s) {
  // The largest value that fits is 9223372036854775 seconds; one second more overflows and gives
  // none. Callers turn that into a ValueError that names the argument.
  std::int64_t ms = 0;
  if (__builtin_mul_overflow(s, std::int64_t{1000}, &ms)) return std::nullopt;
  return ms;
}

// The order is part of the contract: a name's position here is its index in RetentionWindows, and
// to_config in queue_retention.cpp reads the windows back by the same numbers.
constexpr std::array<std::string_view, 5> kRetentionTables = {"archived_jobs", "dead_letter", "task_logs",
                                                              "task_metrics", "job_errors"};

}  // namespace

// The retention dict as windows in ms; false with ValueError on the first bad entry.
bool parse_retention_windows(const std::vector<std::pair<std::string, std::int64_t>>& entries,
                             RetentionWindows& out) {
  // Entries are taken in order and written as they pass, so a failure can leave `out` partly
  // filled; both callers discard it then. If a table came twice, the later window would win.
  for (const auto& [table, seconds] : entries) {
    // The comma expression sets the Python exception first and then yields false, since raise
    // itself returns a null object and not a bool.
    if (seconds < 0) return raise(PyExc_ValueError, "retention windows must be non-negative"), false;
    auto ms = seconds_to_ms(seconds);
    if (!ms) return raise(PyExc_ValueError, "retention window too large, would overflow"), false;
    // Names are compared exactly, and an index that reaches the end of the table means that no
    // name matched.
    std::size_t i = 0;
    while (i < kRetentionTables.size() && kRetentionTables[i] != table) ++i;
    if (i == kRetentionTables.size())
      return raise(PyExc_ValueError, fmt::format("unknown retention table '{}'", table)), false;
    // For {"dead_letter": 86400} the name is found at index 1 and out[1] becomes 86400000. A
    // window of zero seconds is accepted and stored as 0.
    out[i] = *ms;
  }
  return true;
}

namespace {

// Carries what queue_new has parsed and checked to open_backend. For the redis and postgres
// backends db_url must be set, because open_backend dereferences it without asking.
struct OpenRequest {
  std::string backend;
  std::string db_path;
  std::optional<std::string> db_url;
  std::string schema;
  // Used by postgres alone, where an absent value becomes 10.
  std::optional<std::uint32_t> pool_size;
  bool auto_migrate = true;
  // SQLite only: how long a call waits for another connection's lock while no
  // write finishes (the busy timeout).
  std::chrono::milliseconds busy_timeout{5'000};
};

}  // namespace

Result<void> check_floor(Storage& storage, bool auto_migrate) {
  // With automatic migration off the schema may not exist yet, and then there is no floor to read.
  // Such a storage passes, so a queue can be built on an empty database and migrated later through
  // migrate(), which checks the floor again.
  if (!auto_migrate) {
    KESTAL_TRY_ASSIGN(const bool migrated, storage.is_migrated());
    if (!migrated) return {};
  }
  // The same key that min_contract reads and set_min_contract writes, so a floor raised by one
  // process is met by the next one that opens the storage.
  KESTAL_TRY_ASSIGN(auto stored, storage.get_setting(schema::kContractFloorKey));
  return schema::check_contract_floor(stored);
}

namespace {

struct Opened {
  std::shared_ptr<Storage> storage;
  // Built beside the storage, on its pool or connections; opened on first use.
  std::shared_ptr<workflow::WorkflowStore> workflow;
};

Result<Opened> open_backend(const OpenRequest& r, const std::optional<std::string>& ns) {
  // Expects the backend name as queue_new leaves it. Whatever is neither "redis" nor "sqlite" is
  // opened as postgres below, so an unchecked name must not get this far.
  if (r.backend == "redis") {
    KESTAL_TRY_ASSIGN(auto redis, storage::open_redis_shared(*r.db_url));
    // The workflow store is made from the opened object before its storage is moved out on the
    // next line; the other order would hand over an emptied handle.
    auto wf = workflow::workflow_store_of(redis, ns);
    return Opened{std::move(redis.storage), std::move(wf)};
  }
  // Each backend takes just its own settings: the busy timeout goes to sqlite, the pool size and
  // schema to postgres. Both are told whether to migrate while opening, which the redis open above
  // is not.
  Result<storage::OpenedSql> sql =
      r.backend == "sqlite"
          ? storage::open_sqlite_shared(r.db_path, 8, r.auto_migrate, r.busy_timeout)
          : storage::open_postgres_shared(*r.db_url, r.pool_size.value_or(10), r.schema, r.auto_migrate);
  if (!sql) return std::unexpected(std::move(sql.error()));
  // As with redis, this has to come before the storage is moved out of `sql`.
  auto wf = workflow::workflow_store_of(*sql, ns);
  return Opened{std::move(sql->storage), std::move(wf)};
}

Result<Opened> open_and_check(const OpenRequest& r, const std::optional<std::string>& ns) {
  // The floor can be read only through an open storage, so the check follows the open. With
  // auto_migrate set, migrations may already have been applied by the time the floor refuses the
  // storage.
  KESTAL_TRY_ASSIGN(auto opened, open_backend(r, ns));
  // The storage is dropped again when the floor refuses it.
  if (auto floor = check_floor(*opened.storage, r.auto_migrate); !floor)
    return std::unexpected(std::move(floor.error()));
  return opened;
}

// The processors this process may run on, else those of the machine, else 4.
std::size_t available_processors() {
  // The affinity mask comes first because it can be smaller than the machine: a process pinned to
  // 2 of 16 processors gets 2. The call can fail where the kernel's mask is larger than cpu_set_t,
  // and then the machine's count is used.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  // The standard lets this return 0 when the number is not known, hence the fixed fallback.
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 4 : n;
}

PyObject* min_contract(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.min_contract", {}, 0};
    if (!parse(kParams, args, nargs, kwnames)) return nullptr;
    // Reads the setting from the storage on each call instead of keeping the value seen at open,
    // so a change made by another process shows up.
    auto stored = read_until_signal([&] { return q.storage->get_setting(schema::kContractFloorKey); });
    if (!stored) return raise_core(stored.error());
    auto level = schema::parse_contract_floor(*stored);
    if (!level) return raise_core(level.error());
    return PyLong_FromUnsignedLong(*level);
  });
}

PyObject* set_min_contract(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.set_min_contract", {"level"}, 1};
    std::uint32_t level = 0;
    if (!parse(kParams, args, nargs, kwnames, level)) return nullptr;
    // The level is checked and turned into its stored text before the write, so a level that is
    // refused leaves the old floor in place.
    auto text = schema::contract_floor_text(level);
    if (!text) return raise_core_as(PyExc_ValueError, text.error());
    auto written = without_gil_until_signal([&] { return q.storage->set_setting(schema::kContractFloorKey, *text); });
    // A failed write is raised as ValueError too, unlike in min_contract, where raise_core picks
    // the exception.
    if (!written) return raise_core_as(PyExc_ValueError, written.error());
    return after_write(written, [] { Py_RETURN_NONE; });
  });
}

}  // namespace

PyMethodDef queue_setup_methods[] = {
    {"min_contract", KESTAL_FASTCALL(min_contract), METH_FASTCALL | METH_KEYWORDS,
     "min_contract($self)\n--\n\n"
     "The lowest contract level a process may speak and still open this\n"
     "storage. See BINDING_CONTRACT.md."},
    {"set_min_contract", KESTAL_FASTCALL(set_min_contract), METH_FASTCALL | METH_KEYWORDS,
     "set_min_contract($self, level)\n--\n\n"
     "Raise or lower that floor. A level this build does not itself speak is\n"
     "rejected, since it would lock the caller out of its own storage."},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* queue_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded(type, [&]() -> PyObject* {
    // parse below fills its targets in the order of these names, so a new argument has to take the
    // same place in both lists. None is required, which is why each target needs its default
    // beforehand.
    static constexpr Params kParams{
        "PyQueue",
        {"db_path", "workers", "default_retry", "default_timeout", "default_priority", "result_ttl", "backend",
         "db_url", "schema", "pool_size", "scheduler_poll_interval_ms", "scheduler_reap_interval",
         "scheduler_cleanup_interval", "scheduler_batch_size", "namespace", "push_dispatch", "dlq_auto_retry_delay",
         "dlq_auto_retry_max", "retention", "auto_migrate", "busy_timeout"},
        0};
    // Held by a unique_ptr until the Python object exists, so every early return below frees it.
    // Arguments parsed straight into it take their defaults from QueueState itself.
    auto q = std::make_unique<QueueState>();
    OpenRequest open;
    // The class signature in queue_slots repeats these defaults as text, so a change here needs
    // one there.
    open.db_path = ".kestal/kestal.db";
    open.backend = "sqlite";
    open.schema = "kestal";
    std::uint64_t workers = 0;
    std::optional<std::int64_t> result_ttl, dlq_auto_retry_delay;
    std::uint64_t batch_size = 1;
    std::optional<std::vector<std::pair<std::string, std::int64_t>>> retention;
    std::optional<double> busy_timeout;
    if (!parse(kParams, args, kwargs, open.db_path, workers, q->default_retry, q->default_timeout,
               q->default_priority, result_ttl, open.backend, open.db_url, open.schema, open.pool_size,
               q->scheduler_poll_interval_ms, q->scheduler_reap_interval, q->scheduler_cleanup_interval, batch_size,
               q->ns, q->push_dispatch, dlq_auto_retry_delay, q->dlq_auto_retry_max, retention, open.auto_migrate,
               busy_timeout))
      return nullptr;

    // All range checks come before the open, so a bad argument neither creates a database file nor
    // contacts a server.
    if (result_ttl && *result_ttl < 0) return raise(PyExc_ValueError, "result_ttl must be non-negative");
    if (dlq_auto_retry_delay && *dlq_auto_retry_delay < 0)
      return raise(PyExc_ValueError, "dlq_auto_retry_delay must be non-negative");
    if (q->dlq_auto_retry_max < 0) return raise(PyExc_ValueError, "dlq_auto_retry_max must be non-negative");
    // The check inside is written as "not at least zero" so that NaN, which fails every ordered
    // comparison, is refused as well. Infinity passes it and is caught by the int limit.
    if (busy_timeout) {
      // SQLite keeps it in whole milliseconds, as an int.
      if (!(*busy_timeout >= 0)) return raise(PyExc_ValueError, "busy_timeout must be non-negative");
      // 2.5 seconds becomes 2500, and 0.0004 rounds to 0. The limit is tested on the double,
      // before the cast, because converting an out-of-range double to an integer is undefined.
      const double ms = std::round(*busy_timeout * 1000);
      if (ms > std::numeric_limits<int>::max()) return raise(PyExc_ValueError, "busy_timeout too large, would overflow");
      open.busy_timeout = std::chrono::milliseconds(static_cast<std::int64_t>(ms));
    }
    // Without the argument result_ttl_ms stays empty. Zero is a value of its own and is stored as
    // 0.
    if (result_ttl) {
      q->result_ttl_ms = seconds_to_ms(*result_ttl);
      if (!q->result_ttl_ms) return raise(PyExc_ValueError, "result_ttl too large, would overflow");
    }
    // Set only when the argument was given, even as an empty dict. dry_run_retention relies on
    // this to tell configured windows from none.
    if (retention) {
      RetentionWindows windows;
      if (!parse_retention_windows(*retention, windows)) return nullptr;
      q->retention = windows;
    }
    if (dlq_auto_retry_delay) {
      q->dlq_auto_retry_delay_ms = seconds_to_ms(*dlq_auto_retry_delay);
      if (!q->dlq_auto_retry_delay_ms) return raise(PyExc_ValueError, "dlq_auto_retry_delay too large, would overflow");
    }

    // Both spellings are accepted, but a single one is kept, because the later code compares the
    // backend name exactly.
    if (open.backend == "postgres" || open.backend == "postgresql") {
      if (!open.db_url) return raise(PyExc_ValueError, "db_url is required for postgres backend");
      // A pool of no connections could never serve a call; refuse it before
      // anything is opened.
      if (open.pool_size && *open.pool_size == 0) return raise(PyExc_ValueError, "pool_size must be at least 1");
      open.backend = "postgres";
    } else if (open.backend == "redis") {
      // open_backend dereferences db_url for redis, so a missing one has to be stopped here.
      if (!open.db_url) return raise(PyExc_ValueError, "db_url is required for redis backend");
    } else if (open.backend != "sqlite") {
      // Names are case-sensitive: "SQLite" ends up here and is refused.
      return raise(PyExc_ValueError, fmt::format("Unknown backend: '{}'. Available backends: sqlite, postgres, redis.",
                                                 open.backend));
    } else if (auto named = store_named_by_url(open.db_path)) {
      // A store's URL where the SQLite file goes would be taken for a path,
      // its password made a folder's name or quoted by the open's error: it
      // is refused before anything is opened, showing its scheme alone. The
      // other backends do not read db_path, so there it may be anything (a
      // setting filled from the same variable as db_url).
      return raise(PyExc_ValueError,
                   fmt::format("db_path takes an SQLite file, and \"{}://\" begins a {} URL: give it as db_url "
                               "(backend=\"{}\")",
                               *url_scheme(open.db_path), named->store, named->backend));
    }

    // Opening waits for the store (another's lock on SQLite, a server that
    // does not answer); a Ctrl-C ends it, the store dropped. Migrations it
    // applied stay, and the next open goes on from them.
    auto opened = read_until_signal([&] { return open_and_check(open, q->ns); });
    // On failure the QueueState is freed with its unique_ptr; no Python object has been allocated
    // yet.
    if (!opened) return raise_core(opened.error());

    q->storage = std::move(opened->storage);
    q->workflow = std::make_shared<workflow_ops::WorkflowAccess>(std::move(opened->workflow), open.auto_migrate);
    q->db_path = open.db_path;
    // True for sqlite alone; by now the name has been checked and brought to one spelling.
    q->sqlite = open.backend == "sqlite";
    q->auto_migrate = open.auto_migrate;
    // Zero, the default, asks for one worker per available processor; any other number is taken as
    // given.
    q->workers = workers == 0 ? available_processors() : static_cast<std::size_t>(workers);
    // The value is unsigned, so 0 is the only one raised to 1.
    q->scheduler_batch_size = batch_size < 1 ? 1 : static_cast<std::size_t>(batch_size);

    // Allocated last, so a refused argument or a failed open never leaves a half-built object for
    // queue_dealloc to take apart.
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) {
      // The storage is open by now, and closing it may wait, so the state is destroyed with the
      // interpreter lock released, as in queue_dealloc.
      without_gil([&] { q.reset(); });
      return nullptr;
    }
    // tp_alloc hands out zeroed memory and runs no C++ constructor, so the counter has to be
    // constructed in place before queue methods can use it.
    new (&as_queue(self)->borrow) BorrowCounter(0);
    // Ownership passes to the Python object here; queue_dealloc deletes the state.
    as_queue(self)->q = q.release();
    return self;
  });
}

PyObject* queue_repr(PyObject* self) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    // A store's URL kept as db_path beside the store it names is shown
    // without its password.
    std::string shown = q.db_path;
    // queue_new refuses a store's URL as db_path for sqlite, so this matters for the other
    // backends, where db_path is kept but not read. The URL's own scheme picks the redaction, not
    // the backend of this queue.
    if (auto named = store_named_by_url(q.db_path))
      shown = named->backend == "redis" ? redact_redis_url(q.db_path) : redact_postgres_url(q.db_path);
    return to_str(fmt::format("PyQueue(db_path='{}', workers={})", shown, q.workers));
  });
}

namespace {

// The type is read first because self is gone after tp_free. An instance of a heap type holds a
// reference to its type, which is given back last.
void queue_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  if (QueueState* q = as_queue(self)->q) {
    // Cleared before anything is torn down, since dropping the callback can run Python code; from
    // here on the object no longer points at the state.
    as_queue(self)->q = nullptr;
    // A Python callback is dropped here, with the interpreter lock held.
    {
      // The state is deleted below without the interpreter lock, where dropping a Python reference
      // is not allowed, so the callback has to be emptied beforehand.
      CancelSideChannel& side = q->cancel_side_channel.get();
      std::lock_guard lock(side.mu);
      side.callback = Ref();
    }
    // Closing a pool may wait for its connections; other threads run meanwhile.
    without_gil([&] { delete q; });
  }
  type->tp_free(self);
  Py_DECREF(type);
}

std::vector<PyMethodDef>& queue_methods() {
  // Built once and kept for the life of the process, because CPython's method descriptors point
  // into this array. It must not grow afterwards, since a reallocation would leave them dangling.
  static std::vector<PyMethodDef> all = [] {
    std::vector<PyMethodDef> v;
    // Each family table must end in a null name, or this loop would run past its end. A new family
    // of methods has to be listed here to appear on the type.
    for (PyMethodDef* table : {queue_setup_methods, queue_run_methods, queue_enqueue_methods, queue_jobs_methods,
                               queue_listing_methods, queue_control_methods, queue_history_methods,
                               queue_dead_letter_methods, queue_ops_methods, queue_retention_methods,
                               queue_worker_methods, queue_workflow_methods, queue_topic_methods,
                               queue_step_methods, queue_workflow_node_methods, queue_workflow_fan_out_methods,
                               queue_workflow_lifecycle_methods, queue_workflow_query_methods})
      for (PyMethodDef* m = table; m->ml_name; ++m) v.push_back(*m);
    // The tables' own end markers are not copied, so the joined table needs one of its own.
    v.push_back({nullptr, nullptr, 0, nullptr});
    return v;
  }();
  return all;
}

// There is no Py_tp_init, so the whole construction happens in queue_new; object's own __init__
// accepts the arguments because tp_new is overridden.
PyType_Slot queue_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "PyQueue(db_path=\".kestal/kestal.db\", workers=0, default_retry=3, default_timeout=300, "
                    "default_priority=0, result_ttl=None, backend=\"sqlite\", db_url=None, schema=\"kestal\", "
                    "pool_size=None, scheduler_poll_interval_ms=50, scheduler_reap_interval=100, "
                    "scheduler_cleanup_interval=1200, scheduler_batch_size=1, namespace=None, push_dispatch=False, "
                    "dlq_auto_retry_delay=None, dlq_auto_retry_max=1, retention=None, auto_migrate=True, "
                    "busy_timeout=None)\n--\n\n"
                    "The core queue engine exposed to Python.")},
    {Py_tp_new, reinterpret_cast<void*>(queue_new)},
    {Py_tp_repr, reinterpret_cast<void*>(queue_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(queue_dealloc)},
    {Py_tp_methods, nullptr},  // filled from the family tables below
    {0, nullptr},
};

}  // namespace

PyType_Spec* queue_type_spec() {
  // Static because the caller gets its address. The immutable flag keeps Python code from setting
  // attributes on the type.
  static PyType_Spec spec = {
      "PyQueue",
      sizeof(QueueObject),
      0,
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
      queue_slots,
  };
  // The method array exists only at run time, so its slot is filled here, before the spec is
  // handed out. Calling this again stores the same pointer. The loop stops at the zero slot that
  // ends the table.
  for (PyType_Slot* s = queue_slots; s->slot; ++s)
    if (s->slot == Py_tp_methods) s->pfunc = queue_methods().data();
  return &spec;
}

}  // namespace kestal::py
