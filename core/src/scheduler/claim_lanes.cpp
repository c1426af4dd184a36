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

void ClaimLanes::run(const std::function<bool()>& lane_pass, const std::function<bool()>& own_pass) {
  if (lanes_ == 0) {
    while (own_pass()) {
    }
    return;
  }
  while (threads_.size() < lanes_) threads_.emplace_back([this] { serve(); });
  {
    std::lock_guard lock(mu_);
    pass_ = &lane_pass;
    limit_ = db::current_wait_limit();
    running_ = lanes_;
    // This thread and every lane, each counted from the start: a lane not yet
    // woken will pass.
    taking_ = lanes_ + 1;
    over_ = false;
    ++round_;
  }
  cv_.notify_all();
  // The lanes pass on `lane_pass`, which lives in the caller: the round ends
  // with them, however this thread's turn ends.
  struct RoundEnd {
    ClaimLanes& lanes;
    ~RoundEnd() {
      std::unique_lock lock(lanes.mu_);
      lanes.over_ = true;
      lanes.cv_.notify_all();
      lanes.cv_.wait(lock, [&] { return lanes.running_ == 0; });
      lanes.pass_ = nullptr;
    }
  } round_end{*this};
  take_turn(own_pass);
}

void ClaimLanes::take_turn(const std::function<bool()>& pass) {
  std::unique_lock lock(mu_);
  for (;;) {
    lock.unlock();
    const bool found = pass();
    lock.lock();
    if (found) {
      if (resting_ > 0) {
        ++found_;
        cv_.notify_all();
      }
      continue;
    }
    if (over_) break;
    // A claim beside others can find nothing while jobs wait (the rows it
    // scanned were locked by the others' claims), or find no place for a job
    // until a runner frees one: it rests until another pass finds a job, and
    // the round is over once every pass has found nothing.
    if (resting_ + 1 == taking_) {
      over_ = true;
      cv_.notify_all();
      break;
    }
    const std::uint64_t since = found_;
    ++resting_;
    cv_.wait(lock, [&] { return over_ || found_ != since; });
    --resting_;
    if (over_) break;
  }
  --taking_;
}

void ClaimLanes::serve() {
  name_this_thread("kestal-claim");
  std::uint64_t seen = 0;
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return ending_ || round_ != seen; });
    if (ending_) return;
    seen = round_;
    const auto* pass = pass_;
    const auto* limit = limit_;
    lock.unlock();
    {
      db::ScopedWaitLimit scope(limit);
      take_turn(*pass);
    }
    lock.lock();
    if (--running_ == 0) cv_.notify_all();
  }
}

}  // namespace kestal::scheduler
