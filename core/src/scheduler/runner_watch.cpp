/*
 * Watches the attempts of enrolled runners from a thread of its own and reports each one that
 * passes its deadline. Runners mark the start and end of an attempt; the loop sleeps until the
 * earliest deadline, marks overdue runners stuck and hands their failures to the callback. The
 * mutex guards the runner table and the two counters, which decide whether a late runner resumes
 * its place or leaves.
 */
#include "kestal/scheduler/runner_watch.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace kestal::scheduler {

// The thread starts during member initialization, so the members that loop() reads must be
// declared before thread_.
RunnerWatch::RunnerWatch(std::size_t max_replaced, OnOverrun on_overrun)
    : max_replaced_(max_replaced), on_overrun_(std::move(on_overrun)), thread_([this] { loop(); }) {}

RunnerWatch::~RunnerWatch() { stop(); }

RunnerWatch::RunnerId RunnerWatch::enrol(std::uint64_t tag) {
  std::lock_guard lock(mu_);
  const RunnerId id = next_id_++;
  runners_[id].tag = tag;
  return id;
}

void RunnerWatch::withdraw(RunnerId id) {
  std::lock_guard lock(mu_);
  runners_.erase(id);
}

// The job is kept by address, so it must stay alive until end() returns or the watch marks the
// runner stuck. An attempt without a deadline is never reported.
void RunnerWatch::begin(RunnerId id, const Job& job, MonoTime started) {
  const auto deadline = deadline_after(started, job.timeout_ms);
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    auto it = runners_.find(id);
    if (it == runners_.end()) return;
    Runner& r = it->second;
    r.state = State::Running;
    r.job = &job;
    r.started = started;
    r.deadline = deadline;
    // Only a deadline earlier than the planned wake-up needs a signal. With planned_ at 500, a
    // deadline of 300 wakes the loop; a following one at 400 does not, as the next scan finds it.
    if (deadline && *deadline < planned_) {
      planned_ = *deadline;
      wake = true;
    }
  }
  if (wake) wake_.notify_one();
}

// Kept means that the watch did not answer the attempt. Resume and Leave both mean that it did,
// and tell the runner whether it still has a place.
RunnerWatch::End RunnerWatch::end(RunnerId id) {
  std::lock_guard lock(mu_);
  auto it = runners_.find(id);
  if (it == runners_.end()) return End::Kept;
  Runner& r = it->second;
  if (r.state != State::Stuck) {
    r.state = State::Idle;
    r.job = nullptr;
    r.deadline.reset();
    return End::Kept;
  }
  // The watch answered this attempt. A runner coming back fills an empty
  // place first; with none, the fresh runner that took its place stays.
  --stuck_;
  if (empty_ > 0) {
    --empty_;
    r.state = State::Idle;
    return End::Resume;
  }
  runners_.erase(it);
  return End::Leave;
}

bool RunnerWatch::stuck(RunnerId id) const {
  std::lock_guard lock(mu_);
  auto it = runners_.find(id);
  return it != runners_.end() && it->second.state == State::Stuck;
}

// Called when a replacement that the callback was asked for could not be made; the place counts as
// empty, so the next stuck runner to return resumes.
void RunnerWatch::replacement_failed() {
  std::lock_guard lock(mu_);
  ++empty_;
}

RunnerWatch::Counts RunnerWatch::counts() const {
  std::lock_guard lock(mu_);
  return {stuck_, empty_};
}

void RunnerWatch::request_stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
}

bool RunnerWatch::stopping() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

// A second call finds nothing to join, so the destructor may follow an explicit stop. It must not
// run on the watch thread, which would then join itself.
void RunnerWatch::stop() {
  request_stop();
  if (thread_.joinable()) thread_.join();
}

void RunnerWatch::loop() {
  std::vector<Overrun> due;
  std::unique_lock lock(mu_);
  while (!stopping_) {
    const MonoTime now = std::chrono::steady_clock::now();
    MonoTime next = MonoTime::max();
    for (auto& [id, r] : runners_) {
      if (r.state != State::Running || !r.deadline) continue;
      if (now < *r.deadline) {
        next = std::min(next, *r.deadline);
        continue;
      }
      // The fresh runners standing in for stuck ones are stuck_ - empty_.
      const bool replace = stuck_ - empty_ < max_replaced_;
      // With max_replaced_ at 1, the first overrun gets a replacement (stuck 1, empty 0) and the
      // second does not (stuck 2, empty 1). The first runner back then resumes, and the other
      // leaves.
      ++stuck_;
      if (!replace) ++empty_;
      r.state = State::Stuck;
      // The job is read while mu_ is held: its runner cannot get through end() and release it
      // before the failure is built.
      const Job& job = *r.job;
      r.job = nullptr;
      r.deadline.reset();
      due.push_back(Overrun{id, r.tag, job.timeout_ms,
                            timed_out_failure(job.id, job.task_name, job.timeout_ms, job.retry_count,
                                              job.max_retries, elapsed_ns(r.started)),
                            replace});
    }
    if (!due.empty()) {
      // The callback runs unlocked, so it can call methods such as replacement_failed(), which
      // take mu_ themselves.
      lock.unlock();
      for (auto& o : due) on_overrun_(std::move(o));
      due.clear();
      lock.lock();
      continue;  // attempts begun meanwhile are in the next scan
    }
    planned_ = next;
    if (next == MonoTime::max())
      wake_.wait(lock);
    else
      wake_.wait_until(lock, next);
  }
}

}  // namespace kestal::scheduler
