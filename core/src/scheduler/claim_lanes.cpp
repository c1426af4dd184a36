#include "kestal/scheduler/claim_lanes.hpp"

#include "kestal/common/thread_name.hpp"

namespace kestal::scheduler {

ClaimLanes::~ClaimLanes() {
  {
    std::lock_guard lock(mu_);
    ending_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void ClaimLanes::run(const std::function<void()>& lane_passes, const std::function<void()>& own_passes) {
  if (lanes_ == 0) {
    own_passes();
    return;
  }
  while (threads_.size() < lanes_) threads_.emplace_back([this] { serve(); });
  {
    std::lock_guard lock(mu_);
    passes_ = &lane_passes;
    limit_ = db::current_wait_limit();
    running_ = lanes_;
    ++round_;
  }
  cv_.notify_all();
  own_passes();
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return running_ == 0; });
  passes_ = nullptr;
}

void ClaimLanes::serve() {
  name_this_thread("kestal-claim");
  std::uint64_t seen = 0;
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return ending_ || round_ != seen; });
    if (ending_) return;
    seen = round_;
    const auto* passes = passes_;
    const auto* limit = limit_;
    lock.unlock();
    {
      db::ScopedWaitLimit scope(limit);
      (*passes)();
    }
    lock.lock();
    if (--running_ == 0) cv_.notify_all();
  }
}

}  // namespace kestal::scheduler
