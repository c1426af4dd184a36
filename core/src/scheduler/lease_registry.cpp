/*
 * Turns a 64-bit epoch into an 11-character text and keeps one lease text per job id in a map.
 * Each registry method holds the same mutex throughout, so a lookup and the erase that depends on
 * it are one step to other threads.
 */
#include "kestal/scheduler/lease_registry.hpp"

namespace kestal::scheduler {

std::string lease_text(std::uint64_t epoch) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::uint8_t bytes[8];
  // Highest byte first, by shifts, so the text does not depend on the host's byte order.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(epoch >> (56 - 8 * i));
  std::string out;
  out.reserve(11);
  int i = 0;
  for (; i + 3 <= 8; i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // Two bytes remain: three symbols, no padding.
  const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
  // i is 6 here. Epoch 1 leaves v = 256, giving indexes 0, 0 and 4, so the whole text is
  // AAAAAAAAAAE.
  out.push_back(kAlphabet[(v >> 18) & 63]);
  out.push_back(kAlphabet[(v >> 12) & 63]);
  out.push_back(kAlphabet[(v >> 6) & 63]);
  return out;
}

void LeaseRegistry::insert(std::string_view job_id, std::string_view lease) {
  std::lock_guard lock(mutex_);
  leases_.insert_or_assign(std::string(job_id), std::string(lease));
}

void LeaseRegistry::remove(std::string_view job_id) {
  std::lock_guard lock(mutex_);
  leases_.erase(std::string(job_id));
}

void LeaseRegistry::remove_if_current(std::string_view job_id, std::string_view lease) {
  std::lock_guard lock(mutex_);
  auto it = leases_.find(std::string(job_id));
  // A caller still holding an older lease must not erase the one a later insert stored for the
  // job.
  if (it != leases_.end() && it->second == lease) leases_.erase(it);
}

std::optional<std::string> LeaseRegistry::lease_of(std::string_view job_id) const {
  std::lock_guard lock(mutex_);
  auto it = leases_.find(std::string(job_id));
  if (it == leases_.end()) return std::nullopt;
  return it->second;
}

std::size_t LeaseRegistry::size() const {
  std::lock_guard lock(mutex_);
  return leases_.size();
}

}  // namespace kestal::scheduler
