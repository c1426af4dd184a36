// Reading Redis URLs into connection settings.
#include <gtest/gtest.h>

#include "kestal/storage/redis/url.hpp"

namespace kestal::storage::redis {
namespace {

RedisUrl tcp(std::string host, std::uint16_t port = 6379, std::uint32_t db = 0,
             std::optional<std::string> user = std::nullopt, std::optional<std::string> pass = std::nullopt) {
  RedisUrl u;
  u.host = std::move(host);
  u.port = port;
  u.db = db;
  u.username = std::move(user);
  u.password = std::move(pass);
  return u;
}

RedisUrl socket(std::string path, std::uint32_t db = 0) {
  RedisUrl u;
  u.socket_path = std::move(path);
  u.db = db;
  return u;
}

TEST(RedisUrl, AcceptedForms) {
  struct Case {
    const char* url;
    RedisUrl want;
  };
  const std::vector<Case> cases = {
      {"redis://127.0.0.1", tcp("127.0.0.1")},
      {"redis://127.0.0.1:6380", tcp("127.0.0.1", 6380)},
      {"redis://localhost:6379/", tcp("localhost")},
      {"redis://localhost/7", tcp("localhost", 6379, 7)},
      {"redis://:secret@host:1/2", tcp("host", 1, 2, std::nullopt, "secret")},
      {"redis://alice:secret@host", tcp("host", 6379, 0, "alice", "secret")},
      {"redis://alice@host", tcp("host", 6379, 0, "alice")},
      {"redis://al%40ce:p%3Aw%2F@host", tcp("host", 6379, 0, "al@ce", "p:w/")},
      {"redis://u:p@ss@host", tcp("host", 6379, 0, "u", "p@ss")},  // the last '@' ends the credentials
      {"redis://[::1]:6390/3", tcp("::1", 6390, 3)},
      {"redis://[::1]", tcp("::1")},
      {"redis://h:65535", tcp("h", 65535)},
      {"unix:///run/redis.sock", socket("/run/redis.sock")},
      {"unix:///run/redis.sock?db=4", socket("/run/redis.sock", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = parse_redis_url(c.url);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// The client library cuts a socket path to what a socket's address holds, 107
// bytes: a longer one would reach the socket named by its first 107 bytes. It
// is refused with its size; one that fits is taken whole.
TEST(RedisUrl, ASocketPathLongerThanASocketsAddressHoldsIsRefused) {
  const std::string fits = "/" + std::string(106, 's');
  struct Case {
    std::string url;
    std::optional<RedisUrl> taken;  // or refused
  };
  const std::vector<Case> cases = {
      {"unix://" + fits, socket(fits)},
      {"unix://" + fits + "?db=3", socket(fits, 3)},
      {"unix://" + fits + "x", std::nullopt},
      {"unix://" + fits + "/other.sock?db=3", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = parse_redis_url(c.url);
    if (c.taken) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.taken);
      continue;
    }
    ASSERT_FALSE(got) << "accepted";
    EXPECT_EQ(got.error().kind(), CoreError::Kind::Config);
    const std::string path = c.url.substr(7, c.url.find('?') - 7);
    EXPECT_EQ(got.error().text(), "Redis connection error: socket path too long: " + std::to_string(path.size()) +
                                      " bytes, where a Unix socket's path holds at most 107 (" + c.url + ")");
  }
}

TEST(RedisUrl, RefusedForms) {
  struct Case {
    const char* url;
    const char* starts;
  };
  const std::vector<Case> cases = {
      {"", "Redis URL did not parse: no scheme"},
      {"127.0.0.1:6379", "Redis URL did not parse: no scheme"},
      {"://host", "Redis URL did not parse: no scheme"},
      {"redis://", "Redis URL did not parse: no host"},
      {"redis://:6379", "Redis URL did not parse: no host"},
      {"redis://host:", "Redis URL did not parse: empty port"},
      {"redis://host:0", "Redis URL did not parse: port"},
      {"redis://host:65536", "Redis URL did not parse: port"},
      {"redis://host:63x9", "Redis URL did not parse: port"},
      {"redis://host/db1", "Redis URL did not parse: database"},
      {"redis://host/-1", "Redis URL did not parse: database"},
      {"redis://host/1?timeout=3", "Redis URL did not parse: unexpected query"},
      {"redis://[::1", "Redis URL did not parse: unclosed"},
      {"redis://[::1]x", "Redis URL did not parse: text after the host"},
      {"redis://u:%zz@host", "Redis URL did not parse: bad escape in the password"},
      {"redis://%4@host", "Redis URL did not parse: bad escape in the user name"},
      {"unix://", "Redis URL did not parse: no socket path"},
      {"unix:///s.sock?db=x", "Redis URL did not parse: database"},
      {"unix:///s.sock?timeout=1", "Redis URL did not parse: the only query parameter is db"},
      {"http://host", "not a Redis URL: scheme \"http\""},
      {"rediss://host", "not a Redis URL: scheme \"rediss\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = parse_redis_url(c.url);
    ASSERT_FALSE(got) << "accepted";
    EXPECT_EQ(got.error().kind(), CoreError::Kind::Config);
    EXPECT_TRUE(got.error().text().starts_with(std::string("Redis connection error: ") + c.starts))
        << got.error().message();
  }
}

// A refusal quotes the URL with its password hidden, whatever went wrong
// and wherever the password stands.
TEST(RedisUrl, RefusalsNeverShowThePassword) {
  using namespace std::string_literals;
  struct Case {
    std::string url;
    const char* reason;
    const char* shown;
  };
  const std::vector<Case> cases = {
      {"redis://u:S3CRET@127.0.0.1:6379/x", "database is not a decimal number", "redis://u:***@127.0.0.1:6379/x"},
      {"redis://u:S3CRET@127.0.0.1:6379/1?a=b", "unexpected query", "redis://u:***@127.0.0.1:6379/1?a=b"},
      {"redis://u:S3CRET@127.0.0.1:0/1", "port is not a number", "redis://u:***@127.0.0.1:0/1"},
      {"redis://u:S3%ZZCRET@127.0.0.1/1", "bad escape in the password", "redis://u:***@127.0.0.1/1"},
      {"redis://:S3CRET@[::1/1", "unclosed '['", "redis://:***@[::1/1"},
      {"redis://:S3CRET@", "no host", "redis://:***@"},
      {"unix:///tmp/r.sock?password=S3CRET", "the only query parameter is db", "unix:///tmp/r.sock?password=***"},
      {"u:S3CRET@127.0.0.1://x", "no scheme", "u:***@127.0.0.1://x"},
      {"u:S3CRET@127.0.0.1:6379", "no scheme", "u:***@127.0.0.1:6379"},
      // The client library would take a host or socket path only up to a NUL
      // byte: a URL holding one is refused wherever it stands, shown as \x00.
      {"redis://u:S3CRET\0@127.0.0.1:6379/1"s, "a NUL byte in the URL", "redis://u:***@127.0.0.1:6379/1"},
      {"redis://u:S3CRET\0"s, "a NUL byte in the URL", "redis://u:***"},
      {"redis://app:S3CRET\0x@host/1"s, "a NUL byte in the URL", "redis://app:***@host/1"},
      {"redis://u\0x:S3CRET@127.0.0.1/1"s, "a NUL byte in the URL", "redis://u\\x00x:***@127.0.0.1/1"},
      {"redis://u:S3CRET@127.0.0.1\0x:6379/1"s, "a NUL byte in the URL", "redis://u:***@127.0.0.1\\x00x:6379/1"},
      {"redis://u:S3CRET@127.0.0.1:6379/1\0"s, "a NUL byte in the URL", "redis://u:***@127.0.0.1:6379/1\\x00"},
      {"unix:///tmp/r\0.sock?password=S3CRET"s, "a NUL byte in the URL", "unix:///tmp/r\\x00.sock?password=***"},
      {"redis://u:S3CRET@h\t:1/x"s, "database is not a decimal number", "redis://u:***@h\\t:1/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = parse_redis_url(c.url);
    ASSERT_FALSE(got) << "accepted";
    const std::string text = got.error().message();
    EXPECT_EQ(text.find("S3"), std::string::npos) << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("(") + c.shown + ")"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace kestal::storage::redis
