// Rate texts such as "100/m": a count per second, minute or hour.
#pragma once

#include <optional>
#include <string_view>

namespace kestal {

struct Rate {
  double count = 0;       // bucket size
  double per_second = 0;  // refill rate
};

// Units (exact case): s, sec, second; m, min, minute; h, hr, hour. White space
// around either side of the single "/" is ignored. The count must be a finite,
// non-negative plain decimal ("5", "1.5", "+2", ".5"); anything else is no rate.
std::optional<Rate> parse_rate(std::string_view text);

}  // namespace kestal
