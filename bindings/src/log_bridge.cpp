#include "log_bridge.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "kestal/common/log.hpp"
#include "pyhelpers.hpp"

namespace kestal::py {

namespace {

std::atomic<bool> g_installed{false};

int python_level(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return 40;
    case LogLevel::Warn: return 30;
    case LogLevel::Info: return 20;
    default: return 10;
  }
}

// Whether a Python logger would drop a record is known without the
// interpreter lock: each target's logger keeps the lowest level it lets
// through, as of a generation of Python's logging levels. Python's logging
// clears its own caches of enabled levels through its manager's
// `_clear_cache` whenever a level changes (Logger.setLevel,
// logging.disable); the bridge wraps that method so that every such change
// starts a new generation, and a level learnt in an older one is asked again
// before it drops anything. A logger of a class that answers differently
// from the stock one is never answered for: its records all go to it.
std::atomic<std::uint64_t> g_generation{1};
// Whether the wrap is in place; without it nothing is dropped here.
std::atomic<bool> g_generations_known{false};

// One target's logger. Written only with the interpreter lock held; the
// level and its generation are read by the filter from any thread.
struct Target {
  std::string name;
  PyObject* logger = nullptr;            // lives as long as the process
  std::atomic<std::uint64_t> known{0};   // the generation `lowest` was learnt in; 0 for none
  std::atomic<int> lowest{0};            // the lowest Python level the logger lets through
};

// The targets, looked up once each: a short list, read without a lock,
// appended to under `adding`. Targets past its capacity are not listed, and
// so never dropped here.
struct Targets {
  static constexpr std::size_t kCapacity = 64;
  std::array<std::atomic<Target*>, kCapacity> slots{};
  std::atomic<std::size_t> count{0};
  std::mutex adding;

  Target* find(std::string_view name) const {
    const std::size_t n = count.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < n; ++i) {
      Target* t = slots[i].load(std::memory_order_acquire);
      if (t && t->name == name) return t;
    }
    return nullptr;
  }

  // With the interpreter lock held. Null when the logger cannot be had
  // (exception set) or the list is full (no exception).
  Target* add(PyObject* get_logger, std::string_view name) {
    PyObject* logger = PyObject_CallFunction(get_logger, "s#", name.data(), static_cast<Py_ssize_t>(name.size()));
    if (!logger) return nullptr;
    std::lock_guard lock(adding);
    if (Target* found = find(name)) {
      Py_DECREF(logger);
      return found;
    }
    const std::size_t n = count.load(std::memory_order_relaxed);
    if (n == kCapacity) {
      Py_DECREF(logger);
      return nullptr;
    }
    auto* t = new Target;  // lives as long as the process, like the sink
    t->name = std::string(name);
    t->logger = logger;
    slots[n].store(t, std::memory_order_release);
    count.store(n + 1, std::memory_order_release);
    return t;
  }
};

struct Bridge {
  PyObject* get_logger = nullptr;
  PyObject* stock_logger_type = nullptr;  // logging.Logger
  Targets targets;
  // Loggers of targets past the list's capacity; with the interpreter lock held.
  std::unordered_map<std::string, PyObject*> unlisted;
};

Bridge* g_bridge = nullptr;  // set once, before the sink is installed; lives as long as the process

// The filter: false only when the target's logger is known, in the current
// generation, to drop records of this level.
bool wanted(LogLevel level, std::string_view target) {
  if (!g_generations_known.load(std::memory_order_acquire)) return true;
  const Target* t = g_bridge->targets.find(target);
  if (!t) return true;
  if (t->known.load(std::memory_order_acquire) != g_generation.load(std::memory_order_acquire)) return true;
  return python_level(level) >= t->lowest.load(std::memory_order_relaxed);
}

// Whether `logger`'s class decides as the stock Logger does.
bool stock_decisions(PyObject* logger, PyObject* stock) {
  auto* type = reinterpret_cast<PyObject*>(Py_TYPE(logger));
  if (type == stock) return true;
  for (const char* method : {"isEnabledFor", "getEffectiveLevel", "log"}) {
    Ref mine = Ref::steal(PyObject_GetAttrString(type, method));
    Ref theirs = Ref::steal(PyObject_GetAttrString(stock, method));
    if (!mine || !theirs || mine.get() != theirs.get()) return false;
  }
  return true;
}

// The lowest Python level the logger lets through now, as its isEnabledFor
// decides: at least its effective level, and above `logging.disable`'s.
// Nullopt (no exception left) when that cannot be told.
std::optional<int> lowest_level(PyObject* logger, PyObject* stock) {
  const bool stock_class = stock_decisions(logger, stock);
  std::optional<int> out;
  if (stock_class) {
    Ref effective = Ref::steal(calling_python([&] { return PyObject_CallMethod(logger, "getEffectiveLevel", nullptr); }));
    Ref manager = effective ? Ref::steal(PyObject_GetAttrString(logger, "manager")) : Ref();
    Ref disabled = manager ? Ref::steal(PyObject_GetAttrString(manager.get(), "disable")) : Ref();
    if (disabled && PyLong_Check(effective.get()) && PyLong_Check(disabled.get())) {
      const long e = PyLong_AsLong(effective.get());
      const long d = PyLong_AsLong(disabled.get());
      if (!PyErr_Occurred() && e >= 0 && d >= -1 && e < 1'000'000 && d < 1'000'000)
        out = static_cast<int>(std::max(e, d + 1));
    }
  }
  if (!keep_signal_error()) PyErr_Clear();
  return out;
}

// Learns the target's lowest level again when its generation has passed.
void refresh(Target& t) {
  const std::uint64_t generation = g_generation.load(std::memory_order_acquire);
  if (t.known.load(std::memory_order_relaxed) == generation) return;
  // Read before the levels: a change made meanwhile starts a later
  // generation, and what is learnt here is asked again.
  if (auto lowest = lowest_level(t.logger, g_bridge->stock_logger_type)) {
    t.lowest.store(*lowest, std::memory_order_relaxed);
    t.known.store(generation, std::memory_order_release);
  }
}

PyObject* logger_for(Bridge& b, std::string_view target) {
  if (Target* t = b.targets.find(target)) {
    refresh(*t);
    return t->logger;
  }
  if (Target* t = b.targets.add(b.get_logger, target)) {
    refresh(*t);
    return t->logger;
  }
  if (PyErr_Occurred()) return nullptr;
  auto it = b.unlisted.find(std::string(target));
  if (it != b.unlisted.end()) return it->second;
  PyObject* logger =
      PyObject_CallFunction(b.get_logger, "s#", target.data(), static_cast<Py_ssize_t>(target.size()));
  if (logger) b.unlisted.emplace(std::string(target), logger);
  return logger;
}

void forward(Bridge& b, const LogRecord& r) {
  // The records of an interpreter that is ending go nowhere.
  if (interpreter_ending()) return;
  WithGil gil;
  PyObject* logger = calling_python([&] { return logger_for(b, r.target); });
  // What the logger has just been found to drop is not handed to it.
  if (logger && wanted(r.level, r.target)) {
    Ref message = Ref::steal(to_str(r.message));
    Ref done = message ? Ref::steal(calling_python([&] {
      return PyObject_CallMethod(logger, "log", "iO", python_level(r.level), message.get());
    }))
                       : Ref();
    (void)done;
  }
  // Logging never raises into the engine; the exception of a signal handler
  // that ran meanwhile (on the main thread) is kept for the engine's caller.
  if (!keep_signal_error()) PyErr_Clear();
}

// The manager's `_clear_cache`, wrapped: `self` is the method it replaces.
PyObject* clear_cache(PyObject* self, PyObject*) {
  g_generation.fetch_add(1, std::memory_order_acq_rel);
  return PyObject_CallNoArgs(self);
}

PyMethodDef g_clear_cache_def{"_clear_cache", clear_cache, METH_NOARGS,
                              "Clears the loggers' caches of enabled levels, and tells the engine's log bridge."};

// Wraps the loggers' manager's `_clear_cache` (see g_generation); false, with
// no exception left, when the manager does not have one.
bool follow_level_changes(PyObject* logger_type) {
  Ref manager = Ref::steal(PyObject_GetAttrString(logger_type, "manager"));
  Ref original = manager ? Ref::steal(PyObject_GetAttrString(manager.get(), "_clear_cache")) : Ref();
  Ref wrapped = original && PyCallable_Check(original.get())
                    ? Ref::steal(PyCFunction_New(&g_clear_cache_def, original.get()))
                    : Ref();
  const bool ok = wrapped && PyObject_SetAttrString(manager.get(), "_clear_cache", wrapped.get()) == 0;
  PyErr_Clear();
  return ok;
}

}  // namespace

bool install_log_bridge() {
  bool expected = false;
  if (!g_installed.compare_exchange_strong(expected, true)) return true;
  Ref logging = Ref::steal(PyImport_ImportModule("logging"));
  Ref get_logger = logging ? Ref::steal(PyObject_GetAttrString(logging.get(), "getLogger")) : Ref();
  Ref logger_type = get_logger ? Ref::steal(PyObject_GetAttrString(logging.get(), "Logger")) : Ref();
  if (!logger_type) {
    g_installed.store(false);
    return false;
  }
  g_bridge = new Bridge;  // lives with the sink, for the process
  g_bridge->get_logger = get_logger.release();
  g_bridge->stock_logger_type = logger_type.get();
  g_generations_known.store(follow_level_changes(logger_type.get()), std::memory_order_release);
  g_bridge->stock_logger_type = logger_type.release();
  // Trace records are dropped before they reach Python.
  set_log_sink([](const LogRecord& r) { forward(*g_bridge, r); }, LogLevel::Debug, wanted);
  return true;
}

}  // namespace kestal::py
