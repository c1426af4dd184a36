/*
 * Turns bytes into padded Base64 text and back, with one alphabet string as the source for both
 * directions. The encoder appends to a caller's string, and the decoder returns either the bytes
 * or a message saying what is wrong with the text. Decoding is strict: symbols, padding and length
 * are checked before the first byte is produced, and the unused bits of the last symbol must be
 * zero.
 */
#include "kestal/common/base64.hpp"

#include <array>

#include <fmt/format.h>

namespace kestal {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  // -1 marks a byte outside the alphabet; '=' is one too, so padding in mid-text is reported as an
  // invalid symbol.
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kDecode = make_table();

}  // namespace

void base64_encode_to(std::span<const std::uint8_t> bytes, std::string& out) {
  // Rounds up to whole groups: 4 more bytes reserve (4 + 2) / 3 * 4 = 8 characters.
  out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return;
  // The missing bytes count as zero: the single byte 0x4D gives the values 19 and 16, written
  // "TQ==".
  std::uint32_t v = std::uint32_t{bytes[i]} << 16;
  if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
  out.push_back(kAlphabet[(v >> 18) & 63]);
  out.push_back(kAlphabet[(v >> 12) & 63]);
  out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
  out.push_back('=');
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  base64_encode_to(bytes, out);
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
  const std::size_t n = text.size();
  // Symbols before the padding; padding may only be the final one or two characters.
  std::size_t symbols = n;
  while (symbols > 0 && text[symbols - 1] == '=') --symbols;
  for (std::size_t i = 0; i < symbols; ++i) {
    // Plain char may be signed, so without the cast a byte from 0x80 up could index before the
    // table.
    const auto c = static_cast<unsigned char>(text[i]);
    if (kDecode[c] < 0) return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", c, i));
  }
  const std::size_t padding = n - symbols;
  if (padding > 2) return std::unexpected(std::string("Invalid padding"));
  if (n % 4 != 0) {
    // A text without padding whose length is not whole groups is the wrong length;
    // padded text of the wrong total length has wrong padding.
    if (padding == 0) return std::unexpected(fmt::format("Invalid input length: {}", n));
    return std::unexpected(std::string("Invalid padding"));
  }
  const std::size_t tail = symbols % 4;  // symbols in the last, partial group
  if (tail == 1) return std::unexpected(fmt::format("Invalid input length: {}", n));
  if ((tail == 0 && padding != 0) || (tail != 0 && tail + padding != 4))
    return std::unexpected(std::string("Invalid padding"));

  std::vector<std::uint8_t> out;
  // A tail of 2 or 3 symbols adds 1 or 2 bytes: 6 symbols reserve 3 + 1 = 4.
  out.reserve(symbols / 4 * 3 + (tail == 0 ? 0 : tail - 1));
  std::size_t i = 0;
  for (; i + 4 <= symbols; i += 4) {
    std::uint32_t v = 0;
    // The symbol check above has ruled out -1, which would set all the high bits of v here.
    for (std::size_t k = 0; k < 4; ++k) v = (v << 6) | static_cast<std::uint32_t>(kDecode[static_cast<unsigned char>(text[i + k])]);
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  if (tail != 0) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < tail; ++k) v = (v << 6) | static_cast<std::uint32_t>(kDecode[static_cast<unsigned char>(text[i + k])]);
    // 2 symbols carry 1 byte (4 spare bits), 3 symbols carry 2 bytes (2 spare bits).
    const unsigned spare = tail == 2 ? 4 : 2;
    const std::uint32_t mask = (1u << spare) - 1;
    // Refusing nonzero spare bits leaves one accepted text per byte sequence: "TQ==" gives v =
    // 1232 and passes, while "TR==" gives 1233, whose low 4 bits are 1, and fails.
    if ((v & mask) != 0) {
      const std::size_t last = i + tail - 1;
      const auto c = static_cast<unsigned char>(text[last]);
      return std::unexpected(fmt::format("Invalid last symbol {:#04x} ('{}'), offset {}, decoded bits {:#08b}.", c,
                                         static_cast<char>(c), last, kDecode[c]));
    }
    v >>= spare;
    if (tail == 2) {
      out.push_back(static_cast<std::uint8_t>(v));
    } else {
      out.push_back(static_cast<std::uint8_t>(v >> 8));
      out.push_back(static_cast<std::uint8_t>(v));
    }
  }
  return out;
}

}  // namespace kestal
