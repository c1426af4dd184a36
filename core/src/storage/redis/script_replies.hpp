// Helpers of the scripts: scripts assembled from embedded pieces, and
// replies written out for error messages.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <optional>
#include <string_view>

#include "kestal/model/error.hpp"

struct redisReply;

namespace kestal::storage::redis {

// The pieces joined in order, each on lines of its own.
std::string join_script(std::initializer_list<std::string_view> pieces);

// The text of element `i` of an array reply; empty when there is no such
// element or it holds no text.
std::string_view text_at(const redisReply& r, std::size_t i);

// The refusal of a script that met a key it writes holding another type
// (scripts/key_types.lua), or whose write the server refused:
// {"wrong_type", key, type} or {"write_failed", key, error}. Nothing was
// written; the error names the key, and what goes there (`goes_there`: "the
// jobs' indexes"). None for any other answer.
std::optional<CoreError> key_refusal(const redisReply& r, std::string_view goes_there);

// The refusal of a write (or a read) that met `key` holding a `type` (as TYPE
// names it) where `goes_there` go, as key_refusal words it; it carries the
// key as CoreError::wrong_type_key.
CoreError wrong_type_refusal(std::string_view key, std::string_view type, std::string_view goes_there);

// A reply as the client prints it: nil as (nil), integers as
// (integer) n, texts quoted, arrays as [a, b].
std::string describe_reply(const redisReply& r);

}  // namespace kestal::storage::redis
