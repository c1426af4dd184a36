// What the job listings of RedisStorage offer beside the Storage seam.
#pragma once

#include <cstdint>

namespace kestal::storage::redis {

// The jobs one script call of a listing examines at most (0 or less: the
// default). Tests lower it, so that a listing takes many calls, each going on
// from where the last one stopped.
void set_listing_budget(std::int64_t jobs);

}  // namespace kestal::storage::redis
