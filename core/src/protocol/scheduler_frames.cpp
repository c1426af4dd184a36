/*
 * Joins the message codecs to the frame I/O: scheduler messages go out, executor messages come in,
 * each with its payload.
 */
#include "kestal/protocol/scheduler_frames.hpp"

#include "kestal/common/try.hpp"

namespace kestal::protocol {

FrameResult<void> write_scheduler_frame(BufferedWriter& writer, const SchedulerMessage& msg,
                                        ByteView payload) {
  return write_frame(writer, encode_scheduler_header(msg), msg.payload_len(), payload);
}

FrameResult<ExecutorFrame> read_executor_frame(BufferedReader& reader) {
  KESTAL_TRY_ASSIGN(auto line, read_frame_header(reader));
  auto msg = decode_executor_header(line);
  // The payload length comes from the decoded header, so a header that fails to decode leaves its
  // payload unread on the stream.
  if (!msg) return std::unexpected(FrameError::malformed_header(msg.error().render()));
  KESTAL_TRY_ASSIGN(auto payload, read_frame_payload(reader, msg->payload_len()));
  return ExecutorFrame{std::move(*msg), std::move(payload)};
}

}  // namespace kestal::protocol
