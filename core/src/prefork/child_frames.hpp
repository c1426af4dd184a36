// Reading a child's frames. Unlike the scheduler side's strict reader, a
// well-formed frame of a type this build does not know is stepped over by its
// announced length, so a newer child cannot silence its own reader.
#pragma once

#include <string>
#include <variant>

#include "kestal/protocol/byte_stream.hpp"
#include "kestal/protocol/scheduler_frames.hpp"

namespace kestal::prefork {

struct SkippedFrame {
  std::string type;
};

using ChildFrame = std::variant<protocol::ExecutorFrame, SkippedFrame>;

protocol::FrameResult<ChildFrame> read_child_frame(protocol::BufferedReader& reader);

}  // namespace kestal::prefork
