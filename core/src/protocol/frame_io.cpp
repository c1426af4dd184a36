/*
 * Moves frames over buffered streams: a header line ending in a newline, then exactly as many
 * payload bytes as were declared. A caller must read the header first, get the length from it,
 * then call either read_frame_payload or skip_frame_payload, or the next header read would start
 * inside the payload. Stream failures come back wrapped as Io frame errors, whereas breaches of a
 * limit have kinds of their own.
 */
#include "kestal/protocol/frame_io.hpp"

#include <algorithm>
#include <cstring>

#include "kestal/common/utf8.hpp"

namespace kestal::protocol {

namespace {
constexpr const char* kMidHeader = "peer closed mid-header";
constexpr const char* kMidPayload = "peer closed mid-payload";
}  // namespace

FrameResult<std::string> read_frame_header(BufferedReader& reader) {
  std::string line;
  for (;;) {
    auto avail = reader.fill_buf();
    if (!avail) return std::unexpected(FrameError::io(std::move(avail.error())));
    // An empty buffer means end of stream: between frames that is an ordinary close, but after
    // part of a header it is an unexpected EOF.
    if (avail->empty()) {
      if (line.empty()) return std::unexpected(FrameError::peer_closed());
      return std::unexpected(FrameError::io({IoError::Kind::UnexpectedEof, kMidHeader}));
    }
    // Capping the search at the room left keeps line within the limit; its size is below the limit
    // on every pass, so the subtraction cannot wrap.
    const std::size_t room = MAX_FRAME_HEADER_BYTES - line.size();
    const std::size_t take = std::min(avail->size(), room);
    const auto* begin = avail->data();
    const auto* nl = static_cast<const std::uint8_t*>(std::memchr(begin, '\n', take));
    const std::size_t n = nl ? static_cast<std::size_t>(nl - begin) + 1 : take;
    line.append(reinterpret_cast<const char*>(begin), n);
    reader.consume(n);
    if (nl) return line;
    if (line.size() >= MAX_FRAME_HEADER_BYTES) return std::unexpected(FrameError::header_too_long());
  }
}

FrameResult<Bytes> read_frame_payload(BufferedReader& reader, std::uint64_t len) {
  // Checked before the allocation, so a declared length cannot make us reserve more than the
  // limit.
  if (len > MAX_FRAME_PAYLOAD_BYTES) return std::unexpected(FrameError::payload_too_large(len));
  Bytes payload(static_cast<std::size_t>(len));
  if (auto r = reader.read_exact(payload, kMidPayload); !r)
    return std::unexpected(FrameError::io(std::move(r.error())));
  return payload;
}

FrameResult<void> skip_frame_payload(BufferedReader& reader, std::uint64_t len) {
  if (len > MAX_FRAME_PAYLOAD_BYTES) return std::unexpected(FrameError::payload_too_large(len));
  if (auto r = reader.skip_exact(len, kMidPayload); !r)
    return std::unexpected(FrameError::io(std::move(r.error())));
  return {};
}

FrameResult<void> write_frame(BufferedWriter& writer, std::string_view header,
                              std::uint64_t declared, ByteView payload) {
  // The three checks come before the first write, so a refused frame leaves nothing on the stream.
  if (payload.size() != declared)
    return std::unexpected(FrameError::length_mismatch(declared, payload.size()));
  if (header.size() + 1 > MAX_FRAME_HEADER_BYTES)
    return std::unexpected(FrameError::header_too_long());
  if (!utf8::is_valid(header))
    return std::unexpected(FrameError::malformed_header("header text is not valid UTF-8"));
  static constexpr std::uint8_t kNewline[1] = {'\n'};
  auto io = [](IoError e) { return std::unexpected(FrameError::io(std::move(e))); };
  if (auto r = writer.write_all(as_bytes(header)); !r) return io(std::move(r.error()));
  if (auto r = writer.write_all(kNewline); !r) return io(std::move(r.error()));
  if (auto r = writer.write_all(payload); !r) return io(std::move(r.error()));
  if (auto r = writer.flush(); !r) return io(std::move(r.error()));
  return {};
}

}  // namespace kestal::protocol
