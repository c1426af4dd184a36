// Opening a storage handle over Redis.
//
//   KESTAL_TRY_ASSIGN(auto storage, storage::open_redis("redis://127.0.0.1:6379/0"));
//   KESTAL_TRY_ASSIGN(auto job, storage->insert_job(new_job));
//
// open_redis_shared also gives the handle's link (link.hpp), for the stores
// that keep their records beside the queue's on the same connections:
//
//   KESTAL_TRY_ASSIGN(auto opened, storage::open_redis_shared(url));
//   auto wf = workflow::workflow_store_of(opened, ns);
#pragma once

#include <memory>
#include <string>

#include "kestal/model/error.hpp"
#include "kestal/storage/redis/link.hpp"
#include "kestal/storage/redis/options.hpp"
#include "kestal/storage/storage.hpp"

namespace kestal::storage {

// The key prefix every process sharing one Redis database uses.
inline constexpr const char* kRedisKeyPrefix = "kestal:";

// Parses the URL (url.hpp), opens one connection and checks it with PING.
// Failures are Config: "Redis connection error: {}" when the URL is refused or
// the server cannot be reached, "Redis ping failed: {}" when PING fails.
Result<std::shared_ptr<Storage>> open_redis(const std::string& url, const redis::RedisOptions& options = {},
                                            const std::string& key_prefix = kRedisKeyPrefix);

struct OpenedRedis {
  std::shared_ptr<Storage> storage;
  redis::RedisLink link;  // the pool and key prefix `storage` works through
};

// As open_redis, with the same checks and errors.
Result<OpenedRedis> open_redis_shared(const std::string& url, const redis::RedisOptions& options = {},
                                      const std::string& key_prefix = kRedisKeyPrefix);

}  // namespace kestal::storage
