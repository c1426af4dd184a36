#include "log_bridge.hpp"

#include <atomic>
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

// Loggers by target, looked up once each. Read and written only with the
// interpreter lock held; the references live as long as the process, like
// the sink that uses them.
struct Loggers {
  PyObject* get_logger = nullptr;
  std::unordered_map<std::string, PyObject*> by_target;

  PyObject* find(std::string_view target) {
    auto it = by_target.find(std::string(target));
    if (it != by_target.end()) return it->second;
    PyObject* logger = PyObject_CallFunction(get_logger, "s#", target.data(), static_cast<Py_ssize_t>(target.size()));
    if (!logger) return nullptr;
    by_target.emplace(std::string(target), logger);
    return logger;
  }
};

void forward(Loggers& loggers, const LogRecord& r) {
  // The records of an interpreter that is ending go nowhere.
  if (interpreter_ending()) return;
  WithGil gil;
  PyObject* logger = calling_python([&] { return loggers.find(r.target); });
  if (logger) {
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

}  // namespace

bool install_log_bridge() {
  bool expected = false;
  if (!g_installed.compare_exchange_strong(expected, true)) return true;
  Ref logging = Ref::steal(PyImport_ImportModule("logging"));
  Ref get_logger = logging ? Ref::steal(PyObject_GetAttrString(logging.get(), "getLogger")) : Ref();
  if (!get_logger) {
    g_installed.store(false);
    return false;
  }
  auto* loggers = new Loggers{get_logger.release(), {}};  // lives with the sink, for the process
  // Trace records are dropped before they reach Python.
  set_log_sink([loggers](const LogRecord& r) { forward(*loggers, r); }, LogLevel::Debug);
  return true;
}

}  // namespace kestal::py
