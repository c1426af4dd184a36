// The one error type of the frame layer. A reader that returns one of these
// has left its stream out of step; the connection carries no further frames.
#pragma once

#include <cstdint>
#include <string>

namespace kestal::protocol {

// A failure of the underlying byte stream.
struct IoError {
  enum class Kind : std::uint8_t {
    // The stream ended where more bytes were owed (mid-header, mid-payload).
    UnexpectedEof,
    // Any other failure of a read, write or flush (the OS error's text).
    Other,
  };
  Kind kind = Kind::Other;
  std::string text;
};

// The byte limits every reader enforces (and the writers, for headers).
inline constexpr std::uint64_t MAX_FRAME_HEADER_BYTES = 65536;  // newline included
inline constexpr std::uint64_t MAX_FRAME_PAYLOAD_BYTES = 67108864;

class FrameError {
 public:
  enum class Kind : std::uint8_t {
    Io,
    PeerClosed,
    HeaderTooLong,
    PayloadTooLarge,
    MalformedHeader,
    PayloadLengthMismatch,
    VersionMismatch,
    UnexpectedFrame,
  };

  static FrameError io(IoError e);
  static FrameError peer_closed();
  static FrameError header_too_long();
  static FrameError payload_too_large(std::uint64_t declared);
  // `reason` is the JSON reader's or writer's rendered error.
  static FrameError malformed_header(std::string reason);
  static FrameError length_mismatch(std::uint64_t declared, std::uint64_t supplied);
  static FrameError version_mismatch(std::uint32_t ours, std::uint32_t peers);
  static FrameError unexpected_frame(std::string expected_type);

  Kind kind() const { return kind_; }
  // Io: the stream error; empty text otherwise.
  const IoError& io_error() const { return io_; }
  // MalformedHeader: the reader's error; UnexpectedFrame: the expected type.
  const std::string& text() const { return text_; }
  // PayloadTooLarge and PayloadLengthMismatch: the declared length;
  // VersionMismatch: our version.
  std::uint64_t first() const { return first_; }
  // PayloadLengthMismatch: the supplied length; VersionMismatch: the peer's version.
  std::uint64_t second() const { return second_; }

  std::string message() const;

 private:
  explicit FrameError(Kind k) : kind_(k) {}
  Kind kind_;
  IoError io_;
  std::string text_;
  std::uint64_t first_ = 0;
  std::uint64_t second_ = 0;
};

}  // namespace kestal::protocol
