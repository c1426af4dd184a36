// The Redis server a URL names. Two forms are read:
//
//   redis://[[user]:password@]host[:port][/db]     (host may be [IPv6])
//   unix://path[?db=n]
//
// User and password may carry %XX escapes. Anything else (another scheme, a
// port outside 1..65535, a database that is not a decimal number, stray
// parts, a NUL byte anywhere, a socket path longer than a socket's address
// holds) is refused with a text that says why.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kestal/model/error.hpp"

namespace kestal::storage::redis {

struct RedisUrl {
  std::string host;         // TCP host; empty for a Unix socket
  std::uint16_t port = 6379;
  std::string socket_path;  // Unix socket path; empty for TCP
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::uint32_t db = 0;

  bool unix_socket() const { return !socket_path.empty(); }
  bool operator==(const RedisUrl&) const = default;
};

// A text that is no Redis URL is CoreError::Config, "Redis connection error:
// <reason>"; for a text that is not a URL at all the reason begins with
// "Redis URL did not parse".
Result<RedisUrl> parse_redis_url(std::string_view url);

}  // namespace kestal::storage::redis
