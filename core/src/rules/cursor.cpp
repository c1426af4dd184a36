#include "kestal/rules/cursor.hpp"

#include <limits>
#include <optional>

#include <fmt/format.h>

namespace kestal {
namespace {

// Optional sign and one or more decimal digits within the signed 64-bit range.
std::optional<std::int64_t> parse_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate as a negative number: its range is one larger.
  std::int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_sub_overflow(v, c - '0', &v)) return std::nullopt;
  }
  if (negative) return v;
  if (v == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
  return -v;
}

}  // namespace

Result<KeysetCursor> parse_keyset_cursor(std::string_view cursor) {
  const auto invalid = [&] { return std::unexpected(CoreError::other(fmt::format("invalid cursor: {}", cursor))); };
  const std::size_t colon = cursor.find(':');
  if (colon == std::string_view::npos) return invalid();
  const auto value = parse_i64(cursor.substr(0, colon));
  const std::string_view id = cursor.substr(colon + 1);
  if (!value || *value < 0 || id.empty()) return invalid();
  return KeysetCursor{*value, std::string(id)};
}

}  // namespace kestal
