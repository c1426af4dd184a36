// Helpers of the enqueue and step scripts: scripts assembled from embedded
// pieces, and replies written out for error messages.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

struct redisReply;

namespace kestal::storage::redis {

// The pieces joined in order, each on lines of its own.
std::string join_script(std::initializer_list<std::string_view> pieces);

// The text of element `i` of an array reply; empty when there is no such
// element or it holds no text.
std::string_view text_at(const redisReply& r, std::size_t i);

// A reply as the client prints it: nil as (nil), integers as
// (integer) n, texts quoted, arrays as [a, b].
std::string describe_reply(const redisReply& r);

}  // namespace kestal::storage::redis
