/*
 * Runs one store call at a time on a second thread and passes its outcomes back through a state
 * block guarded by one mutex. give fills the block and wakes run, which makes the call unlocked
 * and posts the answer. wait_for takes that answer and only then clears busy, so a further give
 * has to come after a wait_for that returned outcomes. Both threads share ownership of the block,
 * so a detached thread can still use it after the StoreHand is gone.
 */
#include "worker/store_hand.hpp"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace kestal::py::worker {

struct StoreHand::State {
  std::mutex mu;
  std::condition_variable cv;
  // State below is protected by mu.
  std::function<Outcomes()> call;  // handed over, not yet begun
  std::shared_ptr<const db::WaitLimit> limit;
  std::vector<std::string> jobs;
  std::optional<Outcomes> answer;  // the call has returned
  bool busy = false;               // from give until the answer is taken
  bool leaving = false;

  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return leaving || call; });
      if (!call || leaving) return;
      // Emptying call is what makes the next wait block; left set, the same call would run twice.
      auto next = std::exchange(call, nullptr);
      auto under = std::exchange(limit, nullptr);
      // Unlocked during the call, so wait_for can time out and busy can answer meanwhile.
      lock.unlock();
      Outcomes out;
      {
        db::ScopedWaitLimit scope(std::move(under));
        out = next();
      }
      lock.lock();
      answer = std::move(out);
      cv.notify_all();
      if (leaving) return;
    }
  }
};

std::unique_ptr<StoreHand> StoreHand::start() {
  return std::unique_ptr<StoreHand>(new StoreHand(std::make_shared<State>()));
}

// state_ is declared before thread_, so it is already set when the lambda copies it.
StoreHand::StoreHand(std::shared_ptr<State> state)
    : state_(std::move(state)), thread_([state = state_] { state->run(); }) {}

StoreHand::~StoreHand() { leave(); }

void StoreHand::give(std::function<Outcomes()> call, std::shared_ptr<const db::WaitLimit> limit,
                     std::vector<std::string> jobs) {
  {
    std::lock_guard lock(state_->mu);
    state_->call = std::move(call);
    state_->limit = std::move(limit);
    state_->jobs = std::move(jobs);
    state_->busy = true;
  }
  state_->cv.notify_all();
}

std::optional<StoreHand::Outcomes> StoreHand::wait_for(std::chrono::milliseconds bound) {
  std::unique_lock lock(state_->mu);
  if (!state_->cv.wait_for(lock, bound, [&] { return state_->answer.has_value(); })) return std::nullopt;
  auto out = std::exchange(state_->answer, std::nullopt);
  state_->jobs.clear();
  state_->busy = false;
  return out;
}

bool StoreHand::busy() const {
  std::lock_guard lock(state_->mu);
  return state_->busy;
}

std::vector<std::string> StoreHand::jobs() const {
  std::lock_guard lock(state_->mu);
  return state_->busy ? state_->jobs : std::vector<std::string>{};
}

void StoreHand::leave() {
  if (!thread_.joinable()) return;
  bool under_way = false;
  {
    std::lock_guard lock(state_->mu);
    state_->leaving = true;
    // With an answer posted the thread has only to return, so joining is short.
    under_way = state_->busy && !state_->answer;
  }
  state_->cv.notify_all();
  if (under_way)
    thread_.detach();
  else
    thread_.join();
}

}  // namespace kestal::py::worker
