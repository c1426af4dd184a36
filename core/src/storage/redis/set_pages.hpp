// Walks over the members of a Redis set or sorted set in bounded pages, and
// reads the documents of one page in one round trip.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestal/storage/redis/connection.hpp"
#include "kestal/model/error.hpp"

namespace kestal::storage::redis {

// Members per SSCAN page (a hint to the server) and per range read.
inline constexpr std::size_t kScanPage = 500;

// What a page visitor answers: go on with the next page, or stop the walk.
enum class Walk : std::uint8_t { More, Stop };

// SSCAN `set` from cursor 0 with COUNT kScanPage, calling `page` with the
// members of each reply (a member may come twice, in two replies) until the
// cursor is back at 0 or `page` answers Stop; the first error ends the walk.
Result<void> walk_set(Connection& c, const std::string& set,
                      const std::function<Result<Walk>(const std::vector<std::string>&)>& page);

// One SSCAN page of `set` from `cursor` (COUNT kScanPage): the next cursor
// ("0" at the end) and the members.
Result<std::pair<std::string, std::vector<std::string>>> scan_page(Connection& c, const std::string& set,
                                                                   const std::string& cursor);

// The texts of `keys` by MGET in one round trip; none where a key is absent.
Result<std::vector<std::optional<std::string>>> mget(Connection& c, const std::vector<std::string>& keys);

// The members of a ZRANGEBYSCORE (or ZREVRANGEBYSCORE) reply.
Result<std::vector<std::string>> range(Connection& c, const Command& cmd);

}  // namespace kestal::storage::redis
