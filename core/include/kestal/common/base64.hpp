// Standard base64 (RFC 4648 alphabet, "=" padding) for stored step results.
// The decoder is strict: stored text is either exactly what the encoder
// writes or it is refused, so a corrupted result never decodes to other bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestal {

// Appends the padded encoding of `bytes` to `out`.
void base64_encode_to(std::span<const std::uint8_t> bytes, std::string& out);
std::string base64_encode(std::span<const std::uint8_t> bytes);

// Decodes padded standard base64. The error is the decoder's message:
// "Invalid symbol {}, offset {}.", "Invalid input length: {}", "Invalid padding"
// or "Invalid last symbol ...".
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

}  // namespace kestal
