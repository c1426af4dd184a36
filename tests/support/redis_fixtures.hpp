// Redis for the tests: the server URL, a key space of its own per test, and a
// small raw client for set-up and inspection that the storage seam does not
// offer.
//
//   RedisKeySpace space;                       // fresh key prefix
//   KESTAL_REQUIRE_REDIS(space);               // skip, or fail under CI
//   auto s = storage::open_redis(space.url(), {}, space.prefix());
//   space.raw().strings({"SMEMBERS", space.prefix() + "jobs:status:0"});
//
// The URL comes from KESTAL_TEST_REDIS_URL. Every test writes under a prefix
// of its own ("kestal-test:<uuid>:") and deletes its keys at the end, so
// tests running at once on one server never meet and nothing is flushed.
#pragma once

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db_fixtures.hpp"
#include "kestal/common/uuid.hpp"
#include "kestal/storage/redis/url.hpp"

namespace kestal::testing {

inline constexpr const char* kRedisUrlVar = "KESTAL_TEST_REDIS_URL";

inline std::optional<std::string> redis_url() {
  const char* v = std::getenv(kRedisUrlVar);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

inline std::string missing_redis_message() {
  return std::string(kRedisUrlVar) + " is not set: start Redis with scripts/services and export it";
}

// One reply of the raw client, flattened.
struct RawReply {
  int type = REDIS_REPLY_NIL;
  std::int64_t integer = 0;
  std::string text;  // string, status or error
  std::vector<RawReply> elements;

  bool nil() const { return type == REDIS_REPLY_NIL; }
  bool error() const { return type == REDIS_REPLY_ERROR; }
};

// A plain blocking connection; commands fail the test on a connection error.
class RawRedis {
 public:
  explicit RawRedis(const std::string& url) {
    auto u = storage::redis::parse_redis_url(url);
    if (!u) {
      error_ = u.error().message();
      return;
    }
    ctx_ = u->unix_socket() ? redisConnectUnix(u->socket_path.c_str()) : redisConnect(u->host.c_str(), u->port);
    if (!ctx_ || ctx_->err) {
      error_ = ctx_ ? ctx_->errstr : "cannot allocate a context";
      return;
    }
    if (u->password) {
      auto r = u->username ? cmd({"AUTH", *u->username, *u->password}) : cmd({"AUTH", *u->password});
      if (r.error()) error_ = r.text;
    }
    if (u->db != 0) cmd({"SELECT", std::to_string(u->db)});
  }
  ~RawRedis() {
    if (ctx_) redisFree(ctx_);
  }
  RawRedis(const RawRedis&) = delete;
  RawRedis& operator=(const RawRedis&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error_text() const { return error_; }

  RawReply cmd(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<std::size_t> len;
    for (const auto& a : args) {
      argv.push_back(a.data());
      len.push_back(a.size());
    }
    auto* r = static_cast<redisReply*>(redisCommandArgv(ctx_, static_cast<int>(argv.size()), argv.data(), len.data()));
    if (!r) {
      ADD_FAILURE() << "redis connection error: " << ctx_->errstr;
      return {};
    }
    RawReply out = flatten(*r);
    freeReplyObject(r);
    return out;
  }
  std::optional<std::string> get(const std::string& key) {
    auto r = cmd({"GET", key});
    if (r.nil()) return std::nullopt;
    return r.text;
  }
  std::int64_t integer(const std::vector<std::string>& args) {
    auto r = cmd(args);
    EXPECT_EQ(r.type, REDIS_REPLY_INTEGER) << r.text;
    return r.integer;
  }
  std::vector<std::string> strings(const std::vector<std::string>& args) {
    auto r = cmd(args);
    EXPECT_EQ(r.type, REDIS_REPLY_ARRAY) << r.text;
    std::vector<std::string> out;
    for (const auto& e : r.elements) out.push_back(e.text);
    return out;
  }
  // The score of a member, none when absent.
  std::optional<double> score(const std::string& key, const std::string& member) {
    auto r = cmd({"ZSCORE", key, member});
    if (r.nil()) return std::nullopt;
    return std::stod(r.text);
  }

 private:
  static RawReply flatten(const redisReply& r) {
    RawReply out;
    out.type = r.type;
    if (r.type == REDIS_REPLY_INTEGER) out.integer = r.integer;
    if (r.str) out.text.assign(r.str, r.len);
    for (std::size_t i = 0; r.type == REDIS_REPLY_ARRAY && i < r.elements; ++i)
      out.elements.push_back(flatten(*r.element[i]));
    return out;
  }
  redisContext* ctx_ = nullptr;
  std::string error_;
};

// A key prefix of one's own on the test server, its keys deleted at the end.
class RedisKeySpace {
 public:
  RedisKeySpace() : prefix_("kestal-test:" + new_uuid() + ":") {
    if (auto u = redis_url()) {
      url_ = *u;
      raw_ = std::make_unique<RawRedis>(url_);
    }
  }
  ~RedisKeySpace() {
    if (!raw_ || !raw_->ok()) return;
    std::string cursor = "0";
    do {
      auto r = raw_->cmd({"SCAN", cursor, "MATCH", prefix_ + "*", "COUNT", "1000"});
      if (r.type != REDIS_REPLY_ARRAY || r.elements.size() != 2) return;
      cursor = r.elements[0].text;
      std::vector<std::string> del{"UNLINK"};
      for (const auto& k : r.elements[1].elements) del.push_back(k.text);
      if (del.size() > 1) raw_->cmd(del);
    } while (cursor != "0");
  }

  bool configured() const { return raw_ != nullptr; }
  bool ok() const { return raw_ && raw_->ok(); }
  std::string error() const { return raw_ ? raw_->error_text() : missing_redis_message(); }
  const std::string& url() const { return url_; }
  const std::string& prefix() const { return prefix_; }
  RawRedis& raw() { return *raw_; }

  // A fault at `key` until heal_key(key): a hash stands there, its own value
  // (if any) set aside, so that every string command on the key fails. A
  // script meets it at its first read of the key, before writing anything.
  void break_key(const std::string& key) {
    raw_->cmd({"RENAME", key, key + ":set-aside"});  // an error when there is nothing to set aside
    auto r = raw_->cmd({"HSET", key, "fault", "injected"});
    ASSERT_FALSE(r.error()) << r.text;
  }
  void heal_key(const std::string& key) {
    raw_->cmd({"DEL", key});
    raw_->cmd({"RENAME", key + ":set-aside", key});
  }

 private:
  std::string prefix_;
  std::string url_;
  std::unique_ptr<RawRedis> raw_;
};

// Skips (or, under CI, fails) the current test when the Redis URL is not
// set; a configured server must then answer.
#define KESTAL_REQUIRE_REDIS(space)                                      \
  do {                                                                   \
    if (!(space).configured()) {                                         \
      if (::kestal::testing::running_in_ci())                            \
        GTEST_FAIL() << ::kestal::testing::missing_redis_message();      \
      else                                                               \
        GTEST_SKIP() << ::kestal::testing::missing_redis_message();      \
    }                                                                    \
    ASSERT_TRUE((space).ok()) << (space).error();                        \
  } while (0)

}  // namespace kestal::testing
