#include "kestal/protocol/log_text.hpp"

#include "utf8.hpp"

namespace kestal::protocol {

std::string lossy_utf8(ByteView bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    bool valid = false;
    const std::size_t n = detail::utf8_sequence_at(text, i, valid);
    if (valid) out.append(text.substr(i, n));
    else out.append("\xEF\xBF\xBD");
    i += n;
  }
  return out;
}

}  // namespace kestal::protocol
