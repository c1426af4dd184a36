#include "kestal/prefork/slot_table.hpp"

#include <limits>

namespace kestal::prefork {

std::optional<MonoTime> deadline_after(MonoTime now, std::int64_t timeout_ms) {
  if (timeout_ms < 1) return std::nullopt;
  using Rep = MonoTime::duration::rep;
  // The timeout in clock ticks, and the room left before the clock's end.
  constexpr Rep kTicksPerMs = std::chrono::duration_cast<MonoTime::duration>(std::chrono::milliseconds(1)).count();
  const Rep room = std::numeric_limits<Rep>::max() - now.time_since_epoch().count();
  if (timeout_ms > room / kTicksPerMs) return std::nullopt;
  return now + MonoTime::duration(static_cast<Rep>(timeout_ms) * kTicksPerMs);
}

std::uint64_t SlotTable::begin_generation(std::vector<SlotRecord>& left_behind) {
  std::lock_guard lock(mutex_);
  for (auto& r : records_) left_behind.push_back(std::move(r));
  records_.clear();
  ++generation_;
  live_ = true;
  recount();
  return generation_;
}

bool SlotTable::put(std::uint64_t generation, SlotRecord record) {
  std::lock_guard lock(mutex_);
  if (!live_ || generation != generation_) return false;
  records_.push_back(std::move(record));
  recount();
  return true;
}

std::optional<SlotRecord> SlotTable::take_at(std::size_t i) {
  std::optional<SlotRecord> out(std::move(records_[i]));
  records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(i));
  recount();
  return out;
}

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

std::vector<SlotRecord> SlotTable::take_expired(MonoTime now, std::uint64_t* generation) {
  std::vector<SlotRecord> out;
  std::lock_guard lock(mutex_);
  if (generation) *generation = generation_;
  for (std::size_t i = 0; i < records_.size();) {
    if (records_[i].deadline && now >= *records_[i].deadline) {
      out.push_back(std::move(records_[i]));
      records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  recount();
  return out;
}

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

std::optional<std::size_t> least_loaded(const std::vector<std::uint32_t>& loads, const std::vector<bool>& usable) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < loads.size() && i < usable.size(); ++i) {
    if (!usable[i]) continue;
    if (!best || loads[i] < loads[*best]) best = i;
  }
  return best;
}

}  // namespace kestal::prefork
