// A Redis store of its own per test, under a key prefix of its own, with the
// raw client beside it for set-up and inspection the store does not offer.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "kestal/storage/redis/keys.hpp"
#include "../../../core/src/storage/redis/redis_storage.hpp"
#include "redis_fixtures.hpp"

namespace kestal::storage::redis {

class RedisStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTAL_REQUIRE_REDIS(space_);
    auto s = RedisStorage::connect(space_.url(), space_.prefix());
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
  }
  void TearDown() override { store_.reset(); }

  RedisStorage& store() { return *store_; }
  // Another handle on the same key space (another process, as far as the
  // store can tell).
  std::shared_ptr<RedisStorage> open_again() {
    auto s = RedisStorage::connect(space_.url(), space_.prefix());
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : nullptr;
  }
  testing::RawRedis& raw() { return space_.raw(); }
  std::string key(std::string_view k) const { return space_.prefix() + std::string(k); }
  const Keys& keys() const { return store_->keys(); }

  testing::RedisKeySpace space_;
  std::shared_ptr<RedisStorage> store_;
};

}  // namespace kestal::storage::redis
