#include "kestal/scheduler/key_notices.hpp"

namespace kestal::scheduler {

namespace {

// Past this many keys, those whose window has passed are let go, so that keys
// fixed long ago take no room.
constexpr std::size_t kKeptKeys = 64;

}  // namespace

bool KeyNotices::due(std::string_view key, Clock::time_point now) {
  if (reported_.size() >= kKeptKeys) std::erase_if(reported_, [&](const auto& r) { return now - r.second >= kWindow; });
  auto [it, fresh] = reported_.try_emplace(std::string(key), now);
  if (fresh) return true;
  if (now - it->second < kWindow) return false;
  it->second = now;
  return true;
}

}  // namespace kestal::scheduler
