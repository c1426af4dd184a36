// Frame bytes: one JSON header line, "\n", then exactly N payload bytes.
// These functions know the limits but not the messages; the typed readers and
// writers build on them.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "kestal/protocol/byte_stream.hpp"
#include "kestal/protocol/frame_error.hpp"

namespace kestal::protocol {

template <class T>
using FrameResult = std::expected<T, FrameError>;

// Reads up to and including the first "\n", never more than
// MAX_FRAME_HEADER_BYTES in all. No byte at all is PeerClosed; the limit
// reached without "\n" is HeaderTooLong (those bytes are consumed); an end of
// stream inside the line is an Io error of kind UnexpectedEof.
FrameResult<std::string> read_frame_header(BufferedReader& reader);

// Reads exactly `len` payload bytes into a fresh buffer, refusing more than
// MAX_FRAME_PAYLOAD_BYTES before reading any.
FrameResult<Bytes> read_frame_payload(BufferedReader& reader, std::uint64_t len);

// Reads and drops `len` payload bytes under the same limit.
FrameResult<void> skip_frame_payload(BufferedReader& reader, std::uint64_t len);

// Writes `header` (without its newline), "\n" and `payload`, then flushes.
// Refuses before writing anything when the payload disagrees with `declared`
// or when the header would be refused by every reader (longer than the limit,
// or not UTF-8), so a refused frame never desynchronises or poisons the stream.
FrameResult<void> write_frame(BufferedWriter& writer, std::string_view header,
                              std::uint64_t declared, ByteView payload);

}  // namespace kestal::protocol
