// UTF-8 validation: the header readers refuse malformed text, so the writers
// refuse to send it.
#pragma once

#include <string_view>

namespace kestal::protocol::detail {

// True when `text` is well-formed UTF-8 (no overlongs, surrogates or values
// past U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Length of the UTF-8 sequence at `text[i]` (i < size): when `valid` comes
// back false, the length of its longest well-formed prefix (at least 1), the
// run that one replacement character stands for.
std::size_t utf8_sequence_at(std::string_view text, std::size_t i, bool& valid);

}  // namespace kestal::protocol::detail
