// The texts of the Lua scripts in scripts/, embedded at build time (one per
// file, named after it; see scripts/embed.cmake).
#pragma once

#include <string_view>

namespace kestal::storage::redis::lua {

extern const std::string_view store_jobs;
extern const std::string_view unique_release;

}  // namespace kestal::storage::redis::lua
