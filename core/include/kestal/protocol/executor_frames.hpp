// The executor's side of the frame protocol: it writes executor messages and
// reads scheduler messages, stepping over frames of types it does not know
// (the lenient reader) or refusing them (the strict reader).
#pragma once

#include <string>
#include <variant>

#include "kestal/protocol/byte_stream.hpp"
#include "kestal/protocol/executor_message.hpp"
#include "kestal/protocol/frame_io.hpp"
#include "kestal/protocol/scheduler_message.hpp"

namespace kestal::protocol {

struct SchedulerMessageFrame {
  SchedulerMessage message;
  Bytes payload;  // exactly message.payload_len() bytes
};

struct SchedulerFrame {
  using Message = SchedulerMessageFrame;
  // A frame whose type this build does not know; its payload was read and dropped.
  struct Unrecognised {
    std::string type;
  };
  std::variant<Message, Unrecognised> value;
};

// Writes one frame and flushes. Nothing is written when the payload disagrees
// with the message's payload length or the header could not be read back.
FrameResult<void> write_executor_frame(BufferedWriter& writer, const ExecutorMessage& msg,
                                       ByteView payload);

// Reads one frame; a well-formed header of an unknown type is skipped by its
// announced length and reported as Unrecognised, while a known type with bad
// fields is a malformed header.
FrameResult<SchedulerFrame> read_scheduler_frame(BufferedReader& reader);

// Reads one frame; any header that is not a known, valid message is malformed.
FrameResult<SchedulerMessageFrame> read_scheduler_frame_strict(BufferedReader& reader);

}  // namespace kestal::protocol
