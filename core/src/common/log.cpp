#include "kestal/common/log.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <pthread.h>

namespace kestal {

namespace {

struct SinkState {
  LogSink sink;
  LogLevel max_level;
  LogFilter filter;
};

// 0 = nothing enabled. Read on every log call without locking.
std::atomic<std::uint8_t> g_max_level{0};
// The installed sink's filter, if any; read on every enabled log call.
std::atomic<LogFilter> g_filter{nullptr};

// The sink. It lives for the process, never destroyed: the engine's threads
// may still log while the process exits around them.
//
// A child of fork() keeps its parent's sink (a program that forwards the
// engine's records to its logging keeps doing so in its children), so the
// lock cannot be one of the child's own: the fork handlers below hold it
// across the fork, so that no parent thread holds it then. Nothing waits on
// anything while it is held, so a fork waits for it no longer than a copy of
// the pointer takes.
struct Sink {
  std::mutex mutex;
  std::shared_ptr<const SinkState> state;  // guarded by mutex
  std::atomic<bool> initialised{false};    // written under mutex
};
Sink& installed() {
  static auto* s = new Sink;
  return *s;
}

const bool g_fork_handlers_installed = [] {
  installed();
  ::pthread_atfork([] { installed().mutex.lock(); }, [] { installed().mutex.unlock(); },
                   [] { installed().mutex.unlock(); });
  return true;
}();

std::optional<LogLevel> env_level() {
  const char* value = std::getenv("KESTAL_LOG");
  if (!value) return std::nullopt;
  return log_level_from_name(value);
}

// Installs `state`, giving back the one it replaces, to be destroyed once the
// lock is released (a sink's destructor may do anything, logging included).
std::shared_ptr<const SinkState> install_locked(std::shared_ptr<const SinkState> state) {
  std::shared_ptr<const SinkState> replaced = std::move(installed().state);
  if (!state) {
    auto level = env_level();
    g_filter.store(nullptr, std::memory_order_release);
    g_max_level.store(level ? static_cast<std::uint8_t>(*level) : 0, std::memory_order_release);
  } else {
    g_filter.store(state->filter, std::memory_order_release);
    g_max_level.store(static_cast<std::uint8_t>(state->max_level), std::memory_order_release);
    installed().state = std::move(state);
  }
  installed().initialised.store(true, std::memory_order_release);
  return replaced;
}

void ensure_initialised() {
  if (installed().initialised.load(std::memory_order_acquire)) return;
  std::lock_guard lock(installed().mutex);
  if (!installed().initialised.load(std::memory_order_relaxed)) install_locked(nullptr);
}

}  // namespace

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "error";
    case LogLevel::Warn: return "warn";
    case LogLevel::Info: return "info";
    case LogLevel::Debug: return "debug";
    case LogLevel::Trace: return "trace";
  }
  return "trace";
}

std::optional<LogLevel> log_level_from_name(std::string_view name) {
  std::string lower;
  for (char c : name) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  if (lower == "error") return LogLevel::Error;
  if (lower == "warn" || lower == "warning") return LogLevel::Warn;
  if (lower == "info") return LogLevel::Info;
  if (lower == "debug") return LogLevel::Debug;
  if (lower == "trace") return LogLevel::Trace;
  return std::nullopt;
}

void set_log_sink(LogSink sink, LogLevel max_level, LogFilter filter) {
  ensure_initialised();
  auto state = sink ? std::make_shared<const SinkState>(SinkState{std::move(sink), max_level, filter}) : nullptr;
  std::shared_ptr<const SinkState> replaced;
  std::lock_guard lock(installed().mutex);
  replaced = install_locked(std::move(state));
}

bool log_enabled(LogLevel level) {
  ensure_initialised();
  return static_cast<std::uint8_t>(level) <= g_max_level.load(std::memory_order_acquire);
}

bool log_enabled(LogLevel level, std::string_view target) {
  if (!log_enabled(level)) return false;
  const LogFilter filter = g_filter.load(std::memory_order_acquire);
  return !filter || filter(level, target);
}

void log_record(LogLevel level, std::string_view target, std::string_view message) {
  if (log_enabled(level, target)) detail::log_enabled_record(level, target, message);
}

void detail::log_enabled_record(LogLevel level, std::string_view target, std::string_view message) {
  // The level again (an atomic's load), in case the sink changed meanwhile.
  if (!log_enabled(level)) return;
  std::shared_ptr<const SinkState> state;
  {
    std::lock_guard lock(installed().mutex);
    state = installed().state;
  }
  // The sink runs without the lock held, so it may log or swap sinks itself.
  if (state) {
    if (level <= state->max_level) state->sink(LogRecord{level, target, message});
    return;
  }
  const auto line = fmt::format("{} {}: {}\n", log_level_name(level), target, message);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace kestal
