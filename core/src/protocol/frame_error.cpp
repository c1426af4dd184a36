/*
 * Builds the error values of the frame layer and turns them into text. Each factory fixes the kind
 * and fills only the slots that kind needs, and message() picks its wording and arguments by that
 * kind. The numeric and text slots are shared between kinds, so a factory and its case in
 * message() must agree on what each slot holds.
 */
#include "kestal/protocol/frame_error.hpp"

#include <fmt/format.h>

namespace kestal::protocol {

FrameError FrameError::io(IoError e) {
  FrameError f(Kind::Io);
  f.io_ = std::move(e);
  return f;
}

FrameError FrameError::peer_closed() { return FrameError(Kind::PeerClosed); }

FrameError FrameError::header_too_long() { return FrameError(Kind::HeaderTooLong); }

FrameError FrameError::payload_too_large(std::uint64_t declared) {
  FrameError f(Kind::PayloadTooLarge);
  f.first_ = declared;
  return f;
}

FrameError FrameError::malformed_header(std::string reason) {
  FrameError f(Kind::MalformedHeader);
  f.text_ = std::move(reason);
  return f;
}

// Argument order matters: 10 declared and 7 supplied gives "frame declared 10 payload bytes but 7
// were supplied".
FrameError FrameError::length_mismatch(std::uint64_t declared, std::uint64_t supplied) {
  FrameError f(Kind::PayloadLengthMismatch);
  f.first_ = declared;
  f.second_ = supplied;
  return f;
}

// Our version goes in first_ and the peer's in second_, the order in which the message names them.
FrameError FrameError::version_mismatch(std::uint32_t ours, std::uint32_t peers) {
  FrameError f(Kind::VersionMismatch);
  f.first_ = ours;
  f.second_ = peers;
  return f;
}

FrameError FrameError::unexpected_frame(std::string expected_type) {
  FrameError f(Kind::UnexpectedFrame);
  f.text_ = std::move(expected_type);
  return f;
}

std::string FrameError::message() const {
  switch (kind_) {
    case Kind::Io:
      return fmt::format("protocol I/O error: {}", io_.text);
    case Kind::PeerClosed:
      return "peer closed the connection";
    case Kind::HeaderTooLong:
      return fmt::format("frame header exceeds {} bytes", MAX_FRAME_HEADER_BYTES);
    case Kind::PayloadTooLarge:
      return fmt::format("frame payload of {} bytes exceeds the {} byte limit", first_,
                         MAX_FRAME_PAYLOAD_BYTES);
    case Kind::MalformedHeader:
      return fmt::format("malformed frame header: {}", text_);
    case Kind::PayloadLengthMismatch:
      return fmt::format("frame declared {} payload bytes but {} were supplied", first_, second_);
    case Kind::VersionMismatch:
      return fmt::format("protocol version mismatch: we speak {}, peer speaks {}", first_, second_);
    case Kind::UnexpectedFrame:
      return fmt::format("expected a {} frame", text_);
  }
  // Reached only if kind_ matches none of the cases, which gives an empty message.
  return {};
}

}  // namespace kestal::protocol
