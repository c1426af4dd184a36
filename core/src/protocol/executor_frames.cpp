/*
 * Gives the executor its end of the frame stream: it writes executor messages and reads scheduler
 * messages, each a header followed by the payload length it declares. Reading comes in two forms,
 * one that steps over frames of an unknown type and a strict one that reports them as errors.
 */
#include "kestal/protocol/executor_frames.hpp"

#include "kestal/common/try.hpp"
#include "kestal/protocol/frame_preamble.hpp"

namespace kestal::protocol {

namespace {

// The length is read from the message before the message is moved into the result.
FrameResult<SchedulerMessageFrame> with_payload(BufferedReader& reader, SchedulerMessage msg) {
  KESTAL_TRY_ASSIGN(auto payload, read_frame_payload(reader, msg.payload_len()));
  return SchedulerMessageFrame{std::move(msg), std::move(payload)};
}

}  // namespace

FrameResult<void> write_executor_frame(BufferedWriter& writer, const ExecutorMessage& msg,
                                       ByteView payload) {
  return write_frame(writer, encode_executor_header(msg), msg.payload_len(), payload);
}

FrameResult<SchedulerFrame> read_scheduler_frame(BufferedReader& reader) {
  KESTAL_TRY_ASSIGN(auto line, read_frame_header(reader));
  auto msg = decode_scheduler_header(line);
  if (!msg) {
    // Only a well-formed header of a type this build does not know is skipped;
    // a known type with bad fields stays an error, with the message's error.
    auto preamble = decode_frame_preamble(line);
    if (!preamble || is_scheduler_message_type(preamble->type))
      return std::unexpected(FrameError::malformed_header(msg.error().render()));
    // The payload has to be passed over too, or the next read would take its bytes for a header. A
    // missing length counts as 0.
    KESTAL_TRY(skip_frame_payload(reader, preamble->payload_len.value_or(0)));
    return SchedulerFrame{SchedulerFrame::Unrecognised{std::move(preamble->type)}};
  }
  KESTAL_TRY_ASSIGN(auto frame, with_payload(reader, std::move(*msg)));
  return SchedulerFrame{std::move(frame)};
}

// An unknown type is an error here, and its payload is not skipped.
FrameResult<SchedulerMessageFrame> read_scheduler_frame_strict(BufferedReader& reader) {
  KESTAL_TRY_ASSIGN(auto line, read_frame_header(reader));
  auto msg = decode_scheduler_header(line);
  if (!msg) return std::unexpected(FrameError::malformed_header(msg.error().render()));
  return with_payload(reader, std::move(*msg));
}

}  // namespace kestal::protocol
