#include "child_frames.hpp"

#include <algorithm>
#include <array>

#include "kestal/common/try.hpp"
#include "kestal/protocol/frame_preamble.hpp"

namespace kestal::prefork {

namespace {

constexpr std::array<std::string_view, 9> kExecutorTypes = {
    "hello", "heartbeat", "progress", "task_log", "success", "failure", "cancelled", "step_commit", "slept"};

bool known_type(std::string_view type) {
  return std::find(kExecutorTypes.begin(), kExecutorTypes.end(), type) != kExecutorTypes.end();
}

}  // namespace

protocol::FrameResult<ChildFrame> read_child_frame(protocol::BufferedReader& reader) {
  using protocol::FrameError;
  KESTAL_TRY_ASSIGN(auto line, protocol::read_frame_header(reader));
  auto msg = protocol::decode_executor_header(line);
  if (!msg) {
    // Only a readable header of an unknown type is skipped; a known type with
    // bad fields leaves the stream out of step and stays an error.
    auto preamble = protocol::decode_frame_preamble(line);
    if (!preamble || known_type(preamble->type))
      return std::unexpected(FrameError::malformed_header(msg.error().render()));
    KESTAL_TRY(protocol::skip_frame_payload(reader, preamble->payload_len.value_or(0)));
    return ChildFrame{SkippedFrame{std::move(preamble->type)}};
  }
  KESTAL_TRY_ASSIGN(auto payload, protocol::read_frame_payload(reader, msg->payload_len()));
  return ChildFrame{protocol::ExecutorFrame{std::move(*msg), std::move(payload)}};
}

}  // namespace kestal::prefork
