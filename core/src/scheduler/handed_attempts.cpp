/*
 * Tracks handed-over attempts and reports those that pass their deadline from one watcher thread.
 * begin records an attempt, and answer or end removes it; the loop marks the overdue ones and
 * passes a failure for each to the callback. The mutex guards all shared state.
 */
#include "kestal/scheduler/handed_attempts.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace kestal::scheduler {

HandedAttempts::~HandedAttempts() { stop(); }

void HandedAttempts::watch(OnOverrun on_overrun) {
  std::lock_guard lock(mu_);
  // A second call, or one after a stop, starts no thread.
  if (stopping_ || thread_.joinable()) return;
  thread_ = std::thread([this, f = std::move(on_overrun)] { loop(f); });
}

HandedAttempts::Ticket HandedAttempts::begin(const Job& job, MonoTime started) {
  Attempt a;
  a.task_name = job.task_name;
  a.timeout_ms = job.timeout_ms;
  a.retry_count = job.retry_count;
  a.max_retries = job.max_retries;
  a.started = started;
  a.deadline = deadline_after(started, job.timeout_ms);
  bool wake = false;
  std::lock_guard lock(mu_);
  a.ticket = next_ticket_++;
  // planned_ is when the watcher will next wake. If that is 500, a deadline of 300 must wake it
  // now, while one of 800 is found by a later scan.
  if (a.deadline && *a.deadline < planned_) {
    planned_ = *a.deadline;
    wake = true;
  }
  const Ticket ticket = a.ticket;
  attempts_.insert_or_assign(job.id, std::move(a));
  if (wake) wake_.notify_one();
  return ticket;
}

bool HandedAttempts::answer(std::string_view job_id) {
  std::lock_guard lock(mu_);
  auto it = attempts_.find(std::string(job_id));
  if (it == attempts_.end()) return true;  // answered already, or not handed over here
  // False means the watcher has already marked this attempt as overrun, so its timeout failure is
  // the one reported.
  const bool own = !it->second.overran;
  attempts_.erase(it);
  return own;
}

void HandedAttempts::end(std::string_view job_id, Ticket ticket) {
  std::lock_guard lock(mu_);
  auto it = attempts_.find(std::string(job_id));
  // The ticket keeps a late end from erasing a newer attempt of the same job.
  if (it != attempts_.end() && it->second.ticket == ticket) attempts_.erase(it);
}

std::size_t HandedAttempts::size() const {
  std::lock_guard lock(mu_);
  return attempts_.size();
}

void HandedAttempts::request_stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
}

bool HandedAttempts::stopping() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

void HandedAttempts::stop() {
  std::thread thread;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Taken out under the lock so that only one caller joins it. The join waits until the lock is
    // released, because the loop needs it to finish.
    thread.swap(thread_);
  }
  wake_.notify_one();
  if (thread.joinable()) thread.join();
}

void HandedAttempts::loop(OnOverrun on_overrun) {
  std::vector<Overrun> due;
  std::unique_lock lock(mu_);
  while (!stopping_) {
    const MonoTime now = std::chrono::steady_clock::now();
    planned_ = MonoTime::max();
    for (auto& [job_id, a] : attempts_) {
      if (a.overran || !a.deadline) continue;
      if (now >= *a.deadline) {
        // Kept until the executor answers or gives the slot back, so that
        // its late answer is known for what it is.
        a.overran = true;
        due.push_back({a.timeout_ms, timed_out_failure(job_id, a.task_name, a.timeout_ms, a.retry_count,
                                                       a.max_retries, elapsed_ns(a.started))});
      } else {
        planned_ = std::min(planned_, *a.deadline);
      }
    }
    if (due.empty()) {
      if (planned_ == MonoTime::max())
        wake_.wait(lock);
      else
        wake_.wait_until(lock, planned_);
      continue;
    }
    // Unlocked so that the callback can call back into this object. The next pass scans again and
    // finds attempts begun meanwhile.
    lock.unlock();
    for (auto& o : due) on_overrun(std::move(o));
    due.clear();
    lock.lock();
  }
}

}  // namespace kestal::scheduler
