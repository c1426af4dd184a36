#include "kestal/protocol/scheduler_frames.hpp"

namespace kestal::protocol {

FrameResult<void> write_scheduler_frame(BufferedWriter& writer, const SchedulerMessage& msg,
                                        ByteView payload) {
  return write_frame(writer, encode_scheduler_header(msg), msg.payload_len(), payload);
}

FrameResult<ExecutorFrame> read_executor_frame(BufferedReader& reader) {
  auto line = read_frame_header(reader);
  if (!line) return std::unexpected(std::move(line.error()));
  auto msg = decode_executor_header(*line);
  if (!msg) return std::unexpected(FrameError::malformed_header(msg.error().render()));
  auto payload = read_frame_payload(reader, msg->payload_len());
  if (!payload) return std::unexpected(std::move(payload.error()));
  return ExecutorFrame{std::move(*msg), std::move(*payload)};
}

}  // namespace kestal::protocol
