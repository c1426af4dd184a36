// The least a reader needs to step over a frame whose type it does not know:
// the type name and the payload length.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestal/common/json.hpp"

namespace kestal::protocol {

struct FramePreamble {
  std::string type;
  // Read from "payload_len", "result_len" or "extra_len" (only one of them may
  // appear); absent or null: no payload.
  std::optional<std::uint64_t> payload_len;
  bool operator==(const FramePreamble&) const = default;
};

// Reads a header line as a preamble; other keys are skipped. The positional
// form [type, length] is accepted, its length optional.
json::Expected<FramePreamble> decode_frame_preamble(std::string_view line);

}  // namespace kestal::protocol
