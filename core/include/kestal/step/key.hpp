// Step names and keys. A key is "name:key" for an explicitly keyed step and
// "name#n" for the n-th unkeyed step of that name in an attempt; names hold
// neither separator, so the two forms never collide.
#pragma once

#include <string>
#include <string_view>

#include "kestal/model/error.hpp"

namespace kestal {

inline constexpr std::size_t kMaxStepNameBytes = 128;
inline constexpr std::size_t kMaxStepKeyBytes = 256;
inline constexpr std::size_t kStepPreviewChars = 48;

// Names and keys as messages show them: at most 48 characters, then "…".
std::string preview_step_name(std::string_view text);

Result<void> validate_step_name(std::string_view name);

// "name:key" for an explicit key.
Result<std::string> derive_key(std::string_view name, std::string_view key);

}  // namespace kestal
