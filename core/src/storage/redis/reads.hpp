// Bulk reads shared by the listings and the operational stores: documents by
// key in pipelined MGET pages, key-space walks with SCAN, and the script
// handles of the operational stores.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/storage/redis/connection.hpp"
#include "kestal/model/error.hpp"
#include "kestal/model/job.hpp"
#include "kestal/storage/redis/keys.hpp"
#include "script.hpp"

namespace kestal::storage::redis {

// Keys per MGET; the MGETs of one read go out in one pipeline.
inline constexpr std::size_t kMgetChunk = 500;

// The values of `keys` in order; none for an absent key.
Result<std::vector<std::optional<std::string>>> read_values(Connection& c, const std::vector<std::string>& keys);

// Every key that begins with `prefix` (SCAN COUNT 100 until the cursor is
// back at 0), each once, in the order first seen. The prefix is matched
// literally: glob characters in it (a key prefix may hold '*' or '[') are
// escaped.
Result<std::vector<std::string>> scan_keys(Connection& c, std::string_view prefix);

// Listing copies (payload emptied, result unset) of the documents of `ids`
// under `job:` (live) or `archived:` (debounce_key unset), in the order of
// `ids`; absent documents are skipped, one that does not parse fails.
Result<std::vector<Job>> read_listing_jobs(Connection& c, const Keys& keys, const std::vector<std::string>& ids,
                                           bool archived, bool listing_copy = true);

// One script called once per (keys, args) pair, the calls pipelined; the
// replies in order, an error reply fails the whole. A call the server
// refuses with NOSCRIPT is sent again through eval, which loads the script.
using ScriptCall = std::pair<std::vector<std::string>, std::vector<std::string>>;
Result<std::vector<Reply>> eval_each(Connection& c, const Script& script, const std::vector<ScriptCall>& calls);

}  // namespace kestal::storage::redis
