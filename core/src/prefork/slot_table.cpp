/*
 * Keeps the jobs one child process holds, in the order they were put, under a single mutex. The
 * front record is the running job and the only one with a deadline; taking it out starts the clock
 * of the next. Each new process gets a new generation number, and calls that name an older one
 * change nothing, so a late thread cannot disturb its successor's jobs. A separate helper picks
 * the least loaded child.
 */
#include "kestal/prefork/slot_table.hpp"

namespace kestal::prefork {

// Records of the previous generation are appended to left_behind, so the caller still has them to
// account for.
std::uint64_t SlotTable::begin_generation(std::vector<SlotRecord>& left_behind) {
  std::lock_guard lock(mutex_);
  for (auto& r : records_) left_behind.push_back(std::move(r));
  records_.clear();
  ++generation_;
  live_ = true;
  recount();
  return generation_;
}

namespace {

// Sets both times afresh, so the wait behind another job does not count against the timeout.
void start(SlotRecord& r, MonoTime now) {
  r.started_at = now;
  r.deadline = deadline_after(now, r.timeout_ms);
}

}  // namespace

// False means the list is retired or belongs to another generation; the record was not stored.
bool SlotTable::put(std::uint64_t generation, SlotRecord record) {
  std::lock_guard lock(mutex_);
  if (!live_ || generation != generation_) return false;
  if (records_.empty())
    start(record, record.started_at);
  else
    record.deadline.reset();
  records_.push_back(std::move(record));
  recount();
  return true;
}

// The caller holds mutex_ and passes a valid index. With A, B, C in the list, taking index 0
// starts B at now, while taking index 1 leaves A's deadline as it was.
std::optional<SlotRecord> SlotTable::take_at(std::size_t i, MonoTime now) {
  std::optional<SlotRecord> out(std::move(records_[i]));
  records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(i));
  if (i == 0 && !records_.empty()) start(records_.front(), now);
  recount();
  return out;
}

// Prefers the record with the same lease and falls back to the job's first one. With leases a and
// b held for one job, b takes the second record and an unknown lease takes the first.
std::optional<SlotRecord> SlotTable::take(std::uint64_t generation, std::string_view job_id,
                                          const std::optional<std::string>& lease) {
  std::lock_guard lock(mutex_);
  if (generation != generation_) return std::nullopt;
  std::optional<std::size_t> first;
  for (std::size_t i = 0; i < records_.size(); ++i) {
    if (records_[i].job_id != job_id) continue;
    if (records_[i].lease == lease) return take_at(i);
    if (!first) first = i;
  }
  if (!first) return std::nullopt;
  return take_at(*first);
}

// Has no fallback, so an answer under an old lease cannot close the record of a newer attempt.
std::optional<SlotRecord> SlotTable::take_exact(std::uint64_t generation, std::string_view job_id,
                                                const std::optional<std::string>& lease) {
  std::lock_guard lock(mutex_);
  if (generation != generation_) return std::nullopt;
  for (std::size_t i = 0; i < records_.size(); ++i)
    if (records_[i].job_id == job_id && records_[i].lease == lease) return take_at(i);
  return std::nullopt;
}

std::optional<SlotRecord> SlotTable::take_back(std::uint64_t generation, std::string_view job_id) {
  std::lock_guard lock(mutex_);
  if (generation != generation_) return std::nullopt;
  // The newest record of the job is the one just put.
  for (std::size_t i = records_.size(); i-- > 0;)
    if (records_[i].job_id == job_id) return take_at(i);
  return std::nullopt;
}

// The generation is read under the same lock as the records, so the caller can check that it kills
// the process that held them.
std::vector<SlotRecord> SlotTable::take_expired(MonoTime now, std::uint64_t* generation) {
  std::vector<SlotRecord> out;
  std::lock_guard lock(mutex_);
  if (generation) *generation = generation_;
  // Only the running record has a deadline; the one after it starts now.
  while (!records_.empty() && records_.front().deadline && now >= *records_.front().deadline)
    out.push_back(std::move(*take_at(0, now)));
  return out;
}

// The number stays the same but live_ goes false, so put fails from here on and a second retire
// returns an empty list.
std::vector<SlotRecord> SlotTable::retire(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  if (generation != generation_) return {};
  live_ = false;
  std::vector<SlotRecord> out = std::move(records_);
  records_.clear();
  recount();
  return out;
}

bool SlotTable::holds(std::string_view job_id) const {
  std::lock_guard lock(mutex_);
  for (const auto& r : records_)
    if (r.job_id == job_id) return true;
  return false;
}

bool SlotTable::holds(std::uint64_t generation, std::string_view job_id) const {
  std::lock_guard lock(mutex_);
  if (generation != generation_) return false;
  for (const auto& r : records_)
    if (r.job_id == job_id) return true;
  return false;
}

bool SlotTable::live() const {
  std::lock_guard lock(mutex_);
  return live_;
}

std::uint64_t SlotTable::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

// Ties go to the lowest index: loads 2, 1, 1 give 1, or 2 if child 1 is not usable. With no usable
// child the result is empty.
std::optional<std::size_t> least_loaded(const std::vector<std::uint32_t>& loads, const std::vector<bool>& usable) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < loads.size() && i < usable.size(); ++i) {
    if (!usable[i]) continue;
    if (!best || loads[i] < loads[*best]) best = i;
  }
  return best;
}

}  // namespace kestal::prefork
