// For tests only (C++; nothing outside the engine sets it): a function run
// after each read of the store that a job listing's page makes (a statement
// on the SQL stores, a script call on Redis), as a change another client
// makes between two reads of one page would run there. An empty function
// (the default) runs nothing.
#pragma once

#include <functional>

namespace kestal::storage {

void set_listing_read_hook(std::function<void()> hook);
// Runs the hook, if one is set (one relaxed load when none is).
void after_listing_read();

}  // namespace kestal::storage
