// The name a thread of the engine shows in debuggers, ps and top:
//
//   std::thread t([] { name_this_thread("kestal-ckpt"); ... });
#pragma once

#include <string_view>

namespace kestal {

// Names the calling thread; Linux keeps the first 15 bytes.
void name_this_thread(std::string_view name);

}  // namespace kestal
