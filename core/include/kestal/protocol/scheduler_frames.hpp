// The scheduler's side of the frame protocol: it writes scheduler messages and
// reads executor messages. An unknown executor message type is an error here;
// there is no skipping on this side.
#pragma once

#include "kestal/protocol/byte_stream.hpp"
#include "kestal/protocol/executor_message.hpp"
#include "kestal/protocol/frame_io.hpp"
#include "kestal/protocol/scheduler_message.hpp"

namespace kestal::protocol {

struct ExecutorFrame {
  ExecutorMessage message;
  Bytes payload;  // exactly message.payload_len() bytes
};

// Writes one frame and flushes. Nothing is written when the payload disagrees
// with the message's payload_len or the header could not be read back.
FrameResult<void> write_scheduler_frame(BufferedWriter& writer, const SchedulerMessage& msg,
                                        ByteView payload);

FrameResult<ExecutorFrame> read_executor_frame(BufferedReader& reader);

}  // namespace kestal::protocol
