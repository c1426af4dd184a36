#include "kestal/common/uuid.hpp"

#include "kestal/common/clock.hpp"
#include "kestal/common/random.hpp"

namespace kestal {

namespace {
std::uint64_t clamp_timestamp(std::int64_t ms) {
  if (ms < 0) return 0;
  const auto u = static_cast<std::uint64_t>(ms);
  return u > kUuidMaxTimestamp ? kUuidMaxTimestamp : u;
}
}  // namespace

std::string format_uuid(const UuidBytes& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0xF]);
  }
  return out;
}

UuidV7Generator::UuidV7Generator(Clock clock, Random random)
    : clock_(std::move(clock)), random_(std::move(random)) {}

UuidBytes UuidV7Generator::next_bytes() { return next_bytes_at(clock_()); }

UuidV7State next_uuid_v7_state(const UuidV7State& last, std::int64_t unix_ms,
                               const std::function<std::uint64_t()>& random) {
  const std::uint64_t now = clamp_timestamp(unix_ms);
  UuidV7State next;
  next.started = true;
  if (!last.started || now > last.ms) {
    next.ms = now;
    next.counter = random() % kUuidCounterRestartLimit;
    return next;
  }
  // Same millisecond, or the clock went back: keep the last time stamp and
  // count on, so that the new identifier still sorts after the last one.
  next.ms = last.ms;
  next.counter = last.counter + 1;
  if (next.counter >= kUuidCounterLimit) {
    // Counter exhausted: borrow the next millisecond. At the largest time
    // stamp nothing can sort later; the counter then stays at its end.
    if (last.ms < kUuidMaxTimestamp) {
      next.ms = last.ms + 1;
      next.counter = random() % kUuidCounterRestartLimit;
    } else {
      next.counter = kUuidCounterLimit - 1;
    }
  }
  return next;
}

UuidBytes uuid_v7_bytes(const UuidV7State& state, std::uint32_t tail) {
  const std::uint64_t ms = state.ms;
  const std::uint64_t counter = state.counter;
  UuidBytes b{};
  for (std::size_t i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
  b[6] = static_cast<std::uint8_t>(0x70 | ((counter >> 38) & 0x0F));  // version 7, counter bits 41..38
  b[7] = static_cast<std::uint8_t>(counter >> 30);                     // bits 37..30
  b[8] = static_cast<std::uint8_t>(0x80 | ((counter >> 24) & 0x3F));  // variant 10, bits 29..24
  b[9] = static_cast<std::uint8_t>(counter >> 16);
  b[10] = static_cast<std::uint8_t>(counter >> 8);
  b[11] = static_cast<std::uint8_t>(counter);
  b[12] = static_cast<std::uint8_t>(tail >> 24);
  b[13] = static_cast<std::uint8_t>(tail >> 16);
  b[14] = static_cast<std::uint8_t>(tail >> 8);
  b[15] = static_cast<std::uint8_t>(tail);
  return b;
}

UuidBytes UuidV7Generator::next_bytes_at(std::int64_t unix_ms) {
  UuidV7State state;
  {
    Sequence& seq = sequence_.get();
    std::lock_guard lock(seq.mutex);
    seq.last = next_uuid_v7_state(seq.last, unix_ms, random_);
    state = seq.last;
  }
  return uuid_v7_bytes(state, static_cast<std::uint32_t>(random_()));
}

UuidV7Generator& uuid_generator() {
  // Lives for the process: threads may still make ids while it exits.
  static auto& generator = *new UuidV7Generator(now_ms, random_u64);
  return generator;
}

std::string new_uuid() { return uuid_generator().next(); }
std::string new_uuid_at(std::int64_t unix_ms) { return uuid_generator().next_at(unix_ms); }

}  // namespace kestal
