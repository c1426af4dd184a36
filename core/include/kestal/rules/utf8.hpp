// Small UTF-8 helpers over byte strings that hold (normally valid) UTF-8.
#pragma once

#include <cstddef>
#include <string_view>

namespace kestal {

// `text` without Unicode white space (the White_Space property) at either end.
std::string_view trim_unicode_space(std::string_view text);

// Byte length of the first `scalars` characters of `text`, or `text.size()`
// when it holds no more than that. A byte that does not continue a sequence
// starts a new character, so invalid input is still cut at a byte boundary
// that never splits a well-formed character.
std::size_t utf8_prefix_length(std::string_view text, std::size_t scalars);

}  // namespace kestal
