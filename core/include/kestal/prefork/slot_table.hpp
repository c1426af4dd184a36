// The jobs written to one child and not yet answered. A child may hold more
// than one job (it runs them in order), so an answer takes exactly the record
// of its own job: never another job's, never one written to an earlier
// process of the same child number.
//
// The first record is the job the child is running; the others wait behind
// it. A job's clock starts when its record becomes the first: only then does
// it get its start and its deadline, so a job that waits behind another never
// times out before it runs.
//
// Each spawn of the child begins a new generation; records belong to the
// generation current when they were put. Retiring a generation (its process
// is gone) hands back every record it still holds, so the caller can report
// them instead of leaving them claimed. Thread-safe; one mutex per table.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/common/clock.hpp"

namespace kestal::prefork {

struct SlotRecord {
  std::string job_id;
  std::string task_name;
  // When the child began the job (when it was written, while it waits).
  MonoTime started_at{};
  // Set by the table once the job runs: started_at plus timeout_ms.
  std::optional<MonoTime> deadline;
  std::int64_t timeout_ms = 0;
  std::int32_t retry_count = 0;
  std::int32_t max_retries = 0;
  // The lease the job frame carried, if any.
  std::optional<std::string> lease;
};

class SlotTable {
 public:
  // A new process took the child's place: the generation it answers under.
  // Records left by the previous process are handed back.
  std::uint64_t begin_generation(std::vector<SlotRecord>& left_behind);
  // Stores a record for the current generation; false when `generation` is
  // not current or was retired (the record is not stored). A record that is
  // the first starts at its `started_at`.
  bool put(std::uint64_t generation, SlotRecord record);
  // The record of `job_id` written to `generation`; with several, the one
  // whose lease equals `lease`, else the oldest. None when the generation is
  // not current or holds no record of the job.
  std::optional<SlotRecord> take(std::uint64_t generation, std::string_view job_id,
                                 const std::optional<std::string>& lease);
  // As take, but only a record whose lease equals `lease` exactly.
  std::optional<SlotRecord> take_exact(std::uint64_t generation, std::string_view job_id,
                                       const std::optional<std::string>& lease);
  // Takes back a record just put (a write that failed).
  std::optional<SlotRecord> take_back(std::uint64_t generation, std::string_view job_id);
  // The running record when its deadline is at or before `now` (the next
  // one then starts at `now`); `generation` (when given) receives the
  // generation it was written to.
  std::vector<SlotRecord> take_expired(MonoTime now, std::uint64_t* generation = nullptr);
  // Marks `generation` gone and hands back its records; nothing when it is
  // not current.
  std::vector<SlotRecord> retire(std::uint64_t generation);
  // Whether the current generation holds a record of the job.
  bool holds(std::string_view job_id) const;
  bool holds(std::uint64_t generation, std::string_view job_id) const;
  // Whether the current generation is live (begun and not retired).
  bool live() const;
  std::uint64_t generation() const;
  // Records held, read without the lock (the dispatch choice).
  std::uint32_t count() const { return count_.load(std::memory_order_acquire); }

 private:
  void recount() { count_.store(static_cast<std::uint32_t>(records_.size()), std::memory_order_release); }
  // Removes record i; when it was the running one, the next starts at `now`.
  std::optional<SlotRecord> take_at(std::size_t i, MonoTime now = std::chrono::steady_clock::now());

  // Guards everything below except count_.
  mutable std::mutex mutex_;
  std::uint64_t generation_ = 0;
  bool live_ = false;
  std::vector<SlotRecord> records_;
  std::atomic<std::uint32_t> count_{0};
};

// The least loaded of the candidates, lowest index on ties; none when no
// candidate is given. `loads[i]` is considered only where `usable[i]`.
std::optional<std::size_t> least_loaded(const std::vector<std::uint32_t>& loads, const std::vector<bool>& usable);

}  // namespace kestal::prefork
