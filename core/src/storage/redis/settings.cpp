// Dashboard settings of RedisStorage: one hash of key -> value texts.
#include "redis_storage.hpp"
#include "lua_scripts.hpp"
#include "pool.hpp"
#include "reads.hpp"

namespace kestal::storage::redis {

namespace {

const Script& cas_script() {
  // Built on the first call and never destroyed, so the reference stays valid even while other
  // statics are torn down at exit.
  static const auto& s = *new Script(lua::setting_cas);
  return s;
}

}  // namespace

Result<std::optional<std::string>> RedisStorage::get_setting(std::string_view key) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  KESTAL_TRY_ASSIGN(auto r, conn->run({"HGET", keys_.key({"dashboard", "settings"}), std::string(key)}));
  return optional_text_of(*r);
}

Result<void> RedisStorage::set_setting(std::string_view key, std::string_view value) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  // Overwrites whatever is stored; set_setting_if is the conditional form.
  KESTAL_TRY(conn->run({"HSET", keys_.key({"dashboard", "settings"}), std::string(key), std::string(value)}));
  return {};
}

Result<std::map<std::string, std::string>> RedisStorage::list_settings() {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  KESTAL_TRY_ASSIGN(auto r, conn->run({"HGETALL", keys_.key({"dashboard", "settings"})}));
  KESTAL_TRY_ASSIGN(auto fields, strings_of(*r));
  std::map<std::string, std::string> out;
  // HGETALL answers a flat list of field, value, field, value; i + 1 < size keeps the read of the
  // value within the list.
  for (std::size_t i = 0; i + 1 < fields.size(); i += 2) out[std::move(fields[i])] = std::move(fields[i + 1]);
  return out;
}

Result<bool> RedisStorage::delete_setting(std::string_view key) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  KESTAL_TRY_ASSIGN(auto r, conn->run({"HDEL", keys_.key({"dashboard", "settings"}), std::string(key)}));
  KESTAL_TRY_ASSIGN(auto n, integer_of(*r));
  // HDEL answers how many fields it removed: 1 for a stored key is true, 0 for an absent one is
  // false.
  return n > 0;
}

Result<bool> RedisStorage::set_setting_if(std::string_view key, const std::optional<std::string>& expected,
                                          std::string_view value) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  // The "1" or "0" tells an expected text that is empty apart from no expectation at all, since
  // both send the same third argument.
  return script_flag(eval(*conn, cas_script(), {keys_.key({"dashboard", "settings"})},
                          {std::string(key), expected ? "1" : "0", expected.value_or(""), std::string(value)}));
}

}  // namespace kestal::storage::redis
