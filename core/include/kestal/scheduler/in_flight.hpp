// What a scheduler remembers of the jobs it handed to its executors, and of
// the last answered ones, so that a late or duplicate result can still be
// fenced against the claim it was dispatched under.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestal::scheduler {

struct InFlightEntry {
  std::optional<std::uint64_t> epoch;  // of the job's execution claim
  std::string task_name;
  std::string owner;                   // the scheduler's worker id at dispatch
  std::int32_t attempt = 0;            // the job's retry_count at dispatch
  bool started = false;                // a runner began the attempt

  bool operator==(const InFlightEntry&) const = default;
};

class InFlightRegistry {
 public:
  static constexpr std::size_t kRecentCapacity = 1024;

  struct Taken {
    std::optional<InFlightEntry> entry;
    bool was_full = false;  // in flight had reached the limit before the take
  };

  // Replaces an earlier entry of the job without counting it twice; the job
  // leaves `recent`.
  void add(std::string_view job_id, InFlightEntry entry);
  // Moves the job's entry to `recent` (at most kRecentCapacity ids, oldest
  // leaving first). `max_in_flight` decides `was_full`.
  Taken take(std::string_view job_id, std::optional<std::size_t> max_in_flight);
  // As take, only while no runner has begun the job: with mark_started, one
  // of the two wins, so a job given back is never begun and one begun is
  // never given back.
  Taken take_unstarted(std::string_view job_id, std::optional<std::size_t> max_in_flight);
  // Forgets the job entirely (in flight and recent).
  void remove(std::string_view job_id);
  // The job's entry in flight, else in recent.
  std::optional<InFlightEntry> find(std::string_view job_id) const;
  // Marks the attempt in flight as begun; false when the job is not in flight
  // (answered, or taken back before it began).
  bool mark_started(std::string_view job_id);
  // Whether the job is in flight (handed over and not answered).
  bool holds(std::string_view job_id) const;
  // Every job in flight with its entry, in no particular order.
  std::vector<std::pair<std::string, InFlightEntry>> held() const;

  std::size_t in_flight() const;
  std::size_t running_of(std::string_view task_name) const;
  bool in_recent(std::string_view job_id) const;

 private:
  void erase_recent_locked(const std::string& job_id);
  Taken take_locked(const std::string& job_id, std::optional<std::size_t> max_in_flight, bool only_unstarted);

  // Guards every member below.
  mutable std::mutex mutex_;
  std::unordered_map<std::string, InFlightEntry> in_flight_;
  std::unordered_map<std::string, std::size_t> running_by_task_;
  std::unordered_map<std::string, InFlightEntry> recent_;
  std::deque<std::string> recent_order_;
};

}  // namespace kestal::scheduler
