// The extra data of a task-log line is passed on as text: bytes that are not
// well-formed UTF-8 become U+FFFD, one per maximal ill-formed run.
#pragma once

#include <string>

#include "kestal/protocol/byte_stream.hpp"

namespace kestal::protocol {

std::string lossy_utf8(ByteView bytes);

}  // namespace kestal::protocol
