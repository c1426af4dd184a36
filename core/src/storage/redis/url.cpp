/*
 * Turns a Redis connection URL into a RedisUrl, or into a Config error that says what is wrong
 * with it. The text is checked for NUL bytes, its scheme is split off, and the remainder goes to
 * the TCP parser for redis or the socket parser for unix. Both parsers start from a default
 * RedisUrl and set just the parts the URL names, so an omitted port or database keeps the struct's
 * default. Parsing touches no network and stops at the first problem found.
 */
#include "kestal/storage/redis/url.hpp"

#include <sys/un.h>

#include <charconv>

#include <fmt/format.h>

#include "kestal/common/hex.hpp"
#include "kestal/common/log_text.hpp"
#include "kestal/common/url_redaction.hpp"

namespace kestal::storage::redis {

namespace {

using Parsed = Result<RedisUrl>;

// Every refusal is a Config error whose text opens with "Redis connection error: ".
std::unexpected<CoreError> refuse(std::string why) {
  return std::unexpected(CoreError::config("Redis connection error: " + why));
}

// The URL is quoted with its password hidden and its control characters
// written out (a NUL as \x00).
std::unexpected<CoreError> did_not_parse(std::string_view url, std::string_view why) {
  return refuse(fmt::format("Redis URL did not parse: {} ({})", why, escaped_text(redact_redis_url(url))));
}

// Decodes percent escapes, so "p%40ss" gives "p@ss"; a '%' that does not start a valid escape
// makes the whole text fail instead of being kept literally.
std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    const int byte = percent_escape_at(s, i);
    if (byte < 0) return std::nullopt;
    out.push_back(static_cast<char>(byte));
    // The loop's own ++i steps over the '%', so adding 2 here passes the two hex digits.
    i += 2;
  }
  return out;
}

// Accepts a number only if it fills the whole text. For the unsigned types used here
// std::from_chars takes no sign and no leading space, so "+1", "-1", " 1" and "6379x" fail, as
// does a value too large for T.
template <class T>
std::optional<T> decimal(std::string_view s) {
  T v{};
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

Parsed parse_tcp(std::string_view url, std::string_view rest) {
  RedisUrl out;
  // This looks at the whole remainder, credentials included, so a '?' or '#' in a password must be
  // written as %3F or %23.
  if (rest.find_first_of("?#") != std::string_view::npos) return did_not_parse(url, "unexpected query or fragment");
  // Authority, then an optional "/db".
  std::string_view authority = rest;
  std::string_view path;
  // The first slash ends the authority, before the credentials are looked at: a slash inside a
  // password has to be written as %2F.
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    authority = rest.substr(0, slash);
    path = rest.substr(slash + 1);
  }
  // The last '@' separates the credentials, so a raw '@' in a password survives: "u:p@ss@host"
  // gives the userinfo "u:p@ss" and the host "host".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    std::string_view user = userinfo;
    std::optional<std::string_view> pass;
    // The first colon splits the userinfo, so later ones belong to the password. "user@" leaves
    // the password unset, while "user:@" sets an empty one.
    if (auto colon = userinfo.find(':'); colon != std::string_view::npos) {
      user = userinfo.substr(0, colon);
      pass = userinfo.substr(colon + 1);
    }
    if (!user.empty()) {
      // Decoding comes after the splits at '@' and ':', so an escaped separator is data and cannot
      // move a boundary.
      auto u = percent_decode(user);
      if (!u) return did_not_parse(url, "bad escape in the user name");
      out.username = std::move(*u);
    }
    if (pass) {
      auto p = percent_decode(*pass);
      if (!p) return did_not_parse(url, "bad escape in the password");
      out.password = std::move(*p);
    }
  }
  std::string_view host = authority;
  std::string_view port;
  // Brackets keep the colons of an IPv6 address apart from the port's: "[::1]:6380" gives the host
  // "::1" and the port "6380".
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return did_not_parse(url, "unclosed '[' in the host");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return did_not_parse(url, "text after the host");
      port = after.substr(1);
      if (port.empty()) return did_not_parse(url, "empty port");
    }
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) return did_not_parse(url, "empty port");
  }
  if (host.empty()) return did_not_parse(url, "no host");
  out.host = std::string(host);
  if (!port.empty()) {
    auto p = decimal<std::uint32_t>(port);
    if (!p || *p == 0 || *p > 65535) return did_not_parse(url, "port is not a number in 1..65535");
    out.port = static_cast<std::uint16_t>(*p);
  }
  if (!path.empty()) {
    auto db = decimal<std::uint32_t>(path);
    if (!db) return did_not_parse(url, "database is not a decimal number");
    out.db = *db;
  }
  return out;
}

// The path is taken as written, with no percent decoding, up to the first '?'. A bare trailing '?'
// counts as no query.
Parsed parse_unix(std::string_view url, std::string_view rest) {
  RedisUrl out;
  std::string_view path = rest;
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    path = rest.substr(0, q);
    query = rest.substr(q + 1);
  }
  if (path.empty()) return did_not_parse(url, "no socket path");
  // The client library cuts a longer path to what a socket's address holds
  // (its closing NUL aside), and would reach the socket of the shorter path.
  constexpr std::size_t kMaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;
  if (path.size() > kMaxSocketPath)
    return refuse(fmt::format("socket path too long: {} bytes, where a Unix socket's path holds at most {} ({})",
                              path.size(), kMaxSocketPath, escaped_text(redact_redis_url(url))));
  out.socket_path = std::string(path);
  if (!query.empty()) {
    if (!query.starts_with("db=")) return did_not_parse(url, "the only query parameter is db");
    // The digits must reach the end of the query, so "db=2&x=1" and a bare "db=" are both refused.
    auto db = decimal<std::uint32_t>(query.substr(3));
    if (!db) return did_not_parse(url, "database is not a decimal number");
    out.db = *db;
  }
  return out;
}

Parsed parse_text(std::string_view url) {
  // The client library takes a host or socket path up to its first NUL byte:
  // the rest would be dropped unseen and another server reached.
  if (url.find('\0') != std::string_view::npos) return did_not_parse(url, "a NUL byte in the URL");
  const auto scheme = url_scheme(url);
  if (!scheme) return did_not_parse(url, "no scheme");
  // The 3 skips "://": for "redis" the remainder starts at index 8.
  const std::string_view rest = url.substr(scheme->size() + 3);
  if (*scheme == "redis") return parse_tcp(url, rest);
  if (*scheme == "unix") return parse_unix(url, rest);
  return refuse(fmt::format("not a Redis URL: scheme \"{}\" (redis:// or unix:// expected)", *scheme));
}

}  // namespace

Result<RedisUrl> parse_redis_url(std::string_view url) { return parse_text(url); }

}  // namespace kestal::storage::redis
