// The engine's logging facade. Every record has a level and a target (the
// emitting module's path, e.g. "kestal_core::storage"). Records go to the one
// installed sink (the Python bridge installs one); with no sink they are
// dropped, unless the environment variable KESTAL_LOG names a level
// ("error", "warn", "info", "debug", "trace"), in which case records at that
// level or more severe are written to stderr.
//
// Every function may be called from any thread. The installed sink and its
// level sit behind one process-wide mutex (in log.cpp; fork handlers hold it
// across a fork, so that a child keeps the sink); the enabled level is
// also kept in an atomic, so a disabled record costs no lock; so is the
// sink's filter, which drops a record before it is formatted. The sink is
// called without the lock held, possibly from several threads at once, so it
// may log or swap sinks itself and must be safe to call concurrently.
//
//   KESTAL_WARN("kestal_core::storage", "reaper lock failed: {}", err.message());
//
// Text a caller gave (a task or queue name, an id, a tag...) goes into a
// record through `escaped(text)` (log_text.hpp), which writes its control
// characters escaped.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "kestal/common/log_text.hpp"

namespace kestal {

// Ordered from most to least severe.
enum class LogLevel : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view log_level_name(LogLevel level);  // "error", "warn", ...
// Case-insensitive; "warning" is taken for warn.
std::optional<LogLevel> log_level_from_name(std::string_view name);

struct LogRecord {
  LogLevel level;
  std::string_view target;
  std::string_view message;
};

using LogSink = std::function<void(const LogRecord&)>;

// Whether the sink wants a record of `level` from `target`: false when it
// would drop it anyway, true when it keeps it or cannot tell. Asked before
// the record is formatted, from any thread, with no lock held: it must be
// cheap and must not block.
using LogFilter = bool (*)(LogLevel level, std::string_view target);

// Installs `sink` for records at `max_level` or more severe that `filter`
// (when given) wants; an empty sink restores the default (dropped, or stderr
// under KESTAL_LOG).
void set_log_sink(LogSink sink, LogLevel max_level = LogLevel::Trace, LogFilter filter = nullptr);

// Cheap test before formatting: by level only, or by level and target, the
// sink's filter asked too.
bool log_enabled(LogLevel level);
bool log_enabled(LogLevel level, std::string_view target);

// Hands one formatted record to the sink, when log_enabled(level, target).
void log_record(LogLevel level, std::string_view target, std::string_view message);

namespace detail {
// log_record for a record already found enabled: the sink's filter is not
// asked again.
void log_enabled_record(LogLevel level, std::string_view target, std::string_view message);
}  // namespace detail

template <class... Args>
void log(LogLevel level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!log_enabled(level, target)) return;
  detail::log_enabled_record(level, target, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace kestal

#define KESTAL_LOG_AT(level, target, ...) ::kestal::log(level, target, __VA_ARGS__)
#define KESTAL_ERROR(target, ...) KESTAL_LOG_AT(::kestal::LogLevel::Error, target, __VA_ARGS__)
#define KESTAL_WARN(target, ...) KESTAL_LOG_AT(::kestal::LogLevel::Warn, target, __VA_ARGS__)
#define KESTAL_INFO(target, ...) KESTAL_LOG_AT(::kestal::LogLevel::Info, target, __VA_ARGS__)
#define KESTAL_DEBUG(target, ...) KESTAL_LOG_AT(::kestal::LogLevel::Debug, target, __VA_ARGS__)
#define KESTAL_TRACE(target, ...) KESTAL_LOG_AT(::kestal::LogLevel::Trace, target, __VA_ARGS__)
// A failed call, logged at `level`; at debug instead when `error` says that
// its store is unreachable (CoreError::store_unreachable), an outage the
// connection layer has already logged once.
//   KESTAL_LOG_FAILURE(LogLevel::Error, kTarget, r.error(), "scheduler error: {}", r.error().message());
#define KESTAL_LOG_FAILURE(level, target, error, ...) \
  KESTAL_LOG_AT((error).store_unreachable() ? ::kestal::LogLevel::Debug : (level), target, __VA_ARGS__)
