// Keyset cursors of the "_after" listings: "{sort value}:{id}".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kestal/model/error.hpp"

namespace kestal {

struct KeysetCursor {
  std::int64_t value = 0;  // never negative
  std::string id;          // everything after the first colon; may hold colons

  bool operator==(const KeysetCursor&) const = default;
};

// Fails with Other "invalid cursor: {}" holding the whole text.
Result<KeysetCursor> parse_keyset_cursor(std::string_view cursor);

}  // namespace kestal
