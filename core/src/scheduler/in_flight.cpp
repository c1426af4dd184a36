/*
 * Registers the jobs in flight, counts them per task and remembers a bounded number of recently
 * taken ones. add enters a job, take moves it to the recent ones, and remove drops it from both.
 * One mutex guards everything, and the functions ending in _locked expect it to be held. The
 * counts must match the in-flight entries, and the recent map must hold the same ids as its order
 * list.
 */
#include "kestal/scheduler/in_flight.hpp"

#include <algorithm>

namespace kestal::scheduler {

namespace {

void decrement(std::unordered_map<std::string, std::size_t>& counts, const std::string& task) {
  auto it = counts.find(task);
  if (it == counts.end()) return;
  // A count that would reach zero is erased, so the map keeps no idle tasks.
  if (it->second <= 1) counts.erase(it);
  else --it->second;
}

}  // namespace

void InFlightRegistry::erase_recent_locked(const std::string& job_id) {
  if (recent_.erase(job_id) == 0) return;
  auto it = std::find(recent_order_.begin(), recent_order_.end(), job_id);
  if (it != recent_order_.end()) recent_order_.erase(it);
}

void InFlightRegistry::add(std::string_view job_id, InFlightEntry entry) {
  std::lock_guard lock(mutex_);
  std::string id(job_id);
  // A job handed over again is no longer a recent one, so its id is not in both maps.
  erase_recent_locked(id);
  auto [it, inserted] = in_flight_.try_emplace(id, entry);
  if (inserted) {
    // try_emplace was given an lvalue and copied it, so `entry` is still whole here and below.
    ++running_by_task_[entry.task_name];
    return;
  }
  // A replaced entry keeps its place in the counts, moved to the new task
  // should the task name differ.
  if (it->second.task_name != entry.task_name) {
    // Must come before the entry is overwritten, while the old task name can still be read.
    decrement(running_by_task_, it->second.task_name);
    ++running_by_task_[entry.task_name];
  }
  it->second = std::move(entry);
}

InFlightRegistry::Taken InFlightRegistry::take(std::string_view job_id, std::optional<std::size_t> max_in_flight) {
  std::lock_guard lock(mutex_);
  return take_locked(std::string(job_id), max_in_flight, false);
}

InFlightRegistry::Taken InFlightRegistry::take_unstarted(std::string_view job_id,
                                                         std::optional<std::size_t> max_in_flight) {
  std::lock_guard lock(mutex_);
  return take_locked(std::string(job_id), max_in_flight, true);
}

InFlightRegistry::Taken InFlightRegistry::take_locked(const std::string& id, std::optional<std::size_t> max_in_flight,
                                                      bool only_unstarted) {
  Taken out;
  // Measured before the removal and set even if the job is not found: with a limit of 10 and 10
  // held, it is true although nine remain.
  out.was_full = max_in_flight && in_flight_.size() >= *max_in_flight;
  auto found = in_flight_.find(id);
  if (found == in_flight_.end() || (only_unstarted && found->second.started)) return out;
  auto node = in_flight_.extract(found);
  decrement(running_by_task_, node.mapped().task_name);
  // The recent map gets a copy, since the entry itself is moved to the caller below.
  auto [it, inserted] = recent_.insert_or_assign(id, node.mapped());
  if (inserted) recent_order_.push_back(id);
  // The oldest ids go first, from both containers together.
  while (recent_order_.size() > kRecentCapacity) {
    recent_.erase(recent_order_.front());
    recent_order_.pop_front();
  }
  out.entry = std::move(node.mapped());
  return out;
}

// Unlike take, this leaves no recent entry behind.
void InFlightRegistry::remove(std::string_view job_id) {
  std::lock_guard lock(mutex_);
  std::string id(job_id);
  auto it = in_flight_.find(id);
  if (it != in_flight_.end()) {
    decrement(running_by_task_, it->second.task_name);
    in_flight_.erase(it);
  }
  erase_recent_locked(id);
}

// Also answers for recently taken jobs, which holds does not.
std::optional<InFlightEntry> InFlightRegistry::find(std::string_view job_id) const {
  std::lock_guard lock(mutex_);
  std::string id(job_id);
  if (auto it = in_flight_.find(id); it != in_flight_.end()) return it->second;
  if (auto it = recent_.find(id); it != recent_.end()) return it->second;
  return std::nullopt;
}

bool InFlightRegistry::mark_started(std::string_view job_id) {
  std::lock_guard lock(mutex_);
  auto it = in_flight_.find(std::string(job_id));
  if (it == in_flight_.end()) return false;
  it->second.started = true;
  return true;
}

bool InFlightRegistry::holds(std::string_view job_id) const {
  std::lock_guard lock(mutex_);
  return in_flight_.contains(std::string(job_id));
}

std::vector<std::pair<std::string, InFlightEntry>> InFlightRegistry::held() const {
  std::lock_guard lock(mutex_);
  // A copy, so the caller can walk it without the lock.
  return {in_flight_.begin(), in_flight_.end()};
}

std::size_t InFlightRegistry::in_flight() const {
  std::lock_guard lock(mutex_);
  return in_flight_.size();
}

std::size_t InFlightRegistry::running_of(std::string_view task_name) const {
  std::lock_guard lock(mutex_);
  auto it = running_by_task_.find(std::string(task_name));
  return it == running_by_task_.end() ? 0 : it->second;
}

bool InFlightRegistry::in_recent(std::string_view job_id) const {
  std::lock_guard lock(mutex_);
  return recent_.contains(std::string(job_id));
}

}  // namespace kestal::scheduler
