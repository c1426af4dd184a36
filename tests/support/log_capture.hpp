// Collects the engine's log records while alive, as "<level> <message>" lines
// ("warn PostgreSQL cannot be reached; ..."). One capture at a time: it
// replaces the process's log sink and restores the default at the end.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/common/log.hpp"

namespace kestal::testing {

class LogCapture {
 public:
  LogCapture() {
    set_log_sink([this](const LogRecord& r) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::string(log_level_name(r.level)) + " " + std::string(r.message));
    });
  }
  ~LogCapture() { set_log_sink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  bool contains(std::string_view text) const { return count(text) > 0; }
  // Lines that contain `text`.
  std::size_t count(std::string_view text) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace kestal::testing
