#include "kestal/rules/rate.hpp"

#include <charconv>
#include <cmath>

#include "kestal/common/utf8.hpp"

namespace kestal {
namespace {

// A plain decimal: optional "+", digits with at most one ".", at least one digit.
// No sign for negatives, no exponent, no "inf" or "nan": a rate is a finite
// non-negative count, and a bucket built from anything else never refills sanely.
std::optional<double> parse_count(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  bool digit = false;
  bool dot = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') digit = true;
    else if (c == '.' && !dot) dot = true;
    else return std::nullopt;
  }
  if (!digit) return std::nullopt;
  double v = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::fixed);
  if (ec != std::errc{} || ptr != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace

std::optional<Rate> parse_rate(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos || text.find('/', slash + 1) != std::string_view::npos) return std::nullopt;
  const auto count = parse_count(utf8::trim_white_space(text.substr(0, slash)));
  if (!count) return std::nullopt;
  const std::string_view unit = utf8::trim_white_space(text.substr(slash + 1));
  double seconds = 0;
  if (unit == "s" || unit == "sec" || unit == "second") seconds = 1;
  else if (unit == "m" || unit == "min" || unit == "minute") seconds = 60;
  else if (unit == "h" || unit == "hr" || unit == "hour") seconds = 3600;
  else return std::nullopt;
  return Rate{*count, *count / seconds};
}

}  // namespace kestal
