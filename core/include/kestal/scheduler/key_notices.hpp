// Notices about stored keys that stay wrong from one pass to the next (a key
// of another type where the store keeps its data, on a store that another
// program shares): each is logged once per window and key, however many
// passes meet it in between. The key is named in the notice, and the window
// keeps a log that a person reads from filling with the same line.
//
// Used by one thread (the scheduler loop); no lock.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kestal::scheduler {

class KeyNotices {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kWindow{60000};

  // True when `key` was last reported a window or more before `now` (or
  // never): it is reported now, and not again within the window.
  bool due(std::string_view key, Clock::time_point now);

 private:
  std::unordered_map<std::string, Clock::time_point> reported_;
};

}  // namespace kestal::scheduler
