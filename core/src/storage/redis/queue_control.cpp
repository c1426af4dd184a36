// Paused queues and token buckets of RedisStorage. A bucket is refilled,
// charged and stored by one script, so handles sharing it never take one
// token twice.
#include <fmt/format.h>

#include "kestal/common/clock.hpp"
#include "redis_storage.hpp"
#include "lua_scripts.hpp"
#include "pool.hpp"
#include "reads.hpp"

namespace kestal::storage::redis {

namespace {

const Script& bucket_script() {
  static const auto& s = *new Script(lua::rate_limit_bucket);
  return s;
}

// A double as the script reads it back exactly.
std::string number_text(double v) { return fmt::format("{}", v); }

}  // namespace

Result<void> RedisStorage::pause_queue(std::string_view queue_name) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  KESTAL_TRY(conn->run({"SADD", keys_.key({"queues", "paused"}), std::string(queue_name)}));
  return {};
}

Result<void> RedisStorage::resume_queue(std::string_view queue_name) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  KESTAL_TRY(conn->run({"SREM", keys_.key({"queues", "paused"}), std::string(queue_name)}));
  return {};
}

Result<std::vector<std::string>> RedisStorage::list_paused_queues() {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  KESTAL_TRY_ASSIGN(auto r, conn->run({"SMEMBERS", keys_.key({"queues", "paused"})}));
  return strings_of(*r);
}

Result<bool> RedisStorage::acquire_rate_token(std::string_view key, double capacity, double refill_rate) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  return script_flag(eval(*conn, bucket_script(), {keys_.key({"rate_limit", key})},
                          {std::to_string(now_ms()), number_text(capacity), number_text(refill_rate),
                           std::string(key)}));
}

}  // namespace kestal::storage::redis
