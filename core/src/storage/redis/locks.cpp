// Named locks of RedisStorage: one hash per lock that expires with the lock;
// every write is a script that tests the holder and the expiry on the server.
// The names of the locks also sit in a sorted set by expires_at, so that the
// reap reads the expired ones instead of walking the key space (which holds
// every job and every archived job).
#include <charconv>

#include "kestal/common/clock.hpp"
#include "kestal/common/saturating.hpp"
#include "redis_storage.hpp"
#include "lua_scripts.hpp"
#include "pool.hpp"
#include "reads.hpp"

namespace kestal::storage::redis {

namespace {

// The Script is built on the first call, which C++ makes thread-safe, and is never deleted, so a
// call made while static objects are being destroyed still finds it alive. The three accessors
// below rely on the same pattern.
const Script& acquire_script() {
  static const auto& s = *new Script(lua::lock_acquire);
  return s;
}
const Script& extend_script() {
  static const auto& s = *new Script(lua::lock_extend);
  return s;
}
const Script& release_script() {
  static const auto& s = *new Script(lua::lock_release);
  return s;
}
const Script& expire_script() {
  static const auto& s = *new Script(lua::lock_expire);
  return s;
}

// Strict parse in which the whole text must be one number: "15" and "+15" give 15, while "",
// "15ms" and a value out of range give 0. The plus is skipped by hand because std::from_chars does
// not accept one.
std::int64_t int_or_zero(const std::string& text) {
  std::int64_t v = 0;
  const char* first = text.data();
  if (!text.empty() && text[0] == '+') ++first;
  auto [p, ec] = std::from_chars(first, text.data() + text.size(), v);
  if (ec != std::errc{} || p != text.data() + text.size()) return 0;
  return v;
}

}  // namespace

// Members of this index are bare lock names, not hash keys; the reap rebuilds each hash key from
// the name.
std::string RedisStorage::lock_index() const { return keys_.key({"locks", "expiry"}); }

Result<bool> RedisStorage::acquire_lock(std::string_view lock_name, std::string_view owner_id, std::int64_t ttl_ms) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  // Read once, so that the acquisition time and the expiry derive from the same instant: at 1000
  // with a ttl of 500 the script is sent 1000 and 1500.
  const std::int64_t now = now_ms();
  const std::string at = std::to_string(now);
  // The name travels in the second key slot here, whereas the other three scripts take it as their
  // last argument.
  return script_flag(eval(*conn, acquire_script(), {keys_.key({"lock", lock_name}), std::string(lock_name), lock_index()},
                          {std::string(owner_id), at, std::to_string(sat_add(now, ttl_ms)), at}));
}

// The new expiry counts from the present, not from the old expiry: a call at 2000 with a ttl of
// 500 sends 2500.
Result<bool> RedisStorage::extend_lock(std::string_view lock_name, std::string_view owner_id, std::int64_t ttl_ms) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  return script_flag(eval(*conn, extend_script(), {keys_.key({"lock", lock_name}), lock_index()},
                          {std::string(owner_id), std::to_string(sat_add(now_ms(), ttl_ms)), std::string(lock_name)}));
}

Result<bool> RedisStorage::release_lock(std::string_view lock_name, std::string_view owner_id) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  return script_flag(eval(*conn, release_script(), {keys_.key({"lock", lock_name}), lock_index()},
                          {std::string(owner_id), std::string(lock_name)}));
}

Result<std::optional<LockInfo>> RedisStorage::get_lock_info(std::string_view lock_name) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  KESTAL_TRY_ASSIGN(auto r, conn->run({"HGETALL", keys_.key({"lock", lock_name})}));
  KESTAL_TRY_ASSIGN(auto fields, strings_of(*r));
  // HGETALL answers a missing key with an empty reply, so a lock that is absent or has expired
  // gives an empty optional, not an error.
  if (fields.empty()) return std::optional<LockInfo>{};
  LockInfo info;
  info.lock_name = std::string(lock_name);
  // The reply is flat, field then value, hence the step of two; fields not named below are
  // ignored.
  for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
    const auto& f = fields[i];
    const auto& v = fields[i + 1];
    if (f == "lock_name") info.lock_name = v;
    else if (f == "owner_id") info.owner_id = v;
    else if (f == "acquired_at") info.acquired_at = int_or_zero(v);
    else if (f == "expires_at") info.expires_at = int_or_zero(v);
  }
  return std::optional<LockInfo>(std::move(info));
}

Result<std::uint64_t> RedisStorage::reap_expired_locks(std::int64_t now) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  const std::string at = std::to_string(now);
  const std::string index = lock_index();
  // The upper bound is inclusive: a lock that expires exactly at `now` is selected too.
  KESTAL_TRY_ASSIGN(auto r, conn->run({"ZRANGEBYSCORE", index, "-inf", at}));
  KESTAL_TRY_ASSIGN(auto names, strings_of(*r));
  if (names.empty()) return std::uint64_t{0};
  std::vector<ScriptCall> calls;
  calls.reserve(names.size());
  // The key is built before the name is moved from, since a braced list is evaluated left to
  // right.
  for (auto& name : names) calls.push_back({{keys_.key({"lock", name}), index}, {at, std::move(name)}});
  KESTAL_TRY_ASSIGN(auto replies, eval_each(*conn, expire_script(), calls));
  std::uint64_t removed = 0;
  for (const auto& reply : replies) {
    KESTAL_TRY_ASSIGN(auto n, integer_of(*reply));
    // A lock can change between the index read and its script call, so the count comes from the
    // replies, not from the number of names.
    if (n == 1) ++removed;
  }
  return removed;
}

}  // namespace kestal::storage::redis
