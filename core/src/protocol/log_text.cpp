/*
 * Turns arbitrary bytes into valid UTF-8 by copying well-formed sequences and putting one
 * replacement character in place of each malformed run.
 */
#include "kestal/protocol/log_text.hpp"

#include "kestal/common/utf8.hpp"

namespace kestal::protocol {

std::string lossy_utf8(ByteView bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Sequence s = utf8::decode(text, i);
    if (s.valid) out.append(text.substr(i, s.length));
    else utf8::append(out, utf8::kReplacement);
    i += s.length;
  }
  return out;
}

}  // namespace kestal::protocol
