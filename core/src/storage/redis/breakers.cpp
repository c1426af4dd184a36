// Circuit-breaker documents of RedisStorage, one per task, and the set of
// tasks that have one. A change is written with a compare-and-set on the
// document it was computed from and computed again when another handle got
// there first, so concurrent failures and successes are all counted.
#include <fmt/format.h>

#include "redis_storage.hpp"
#include "documents.hpp"
#include "lua_scripts.hpp"
#include "pool.hpp"
#include "reads.hpp"

namespace kestal::storage::redis {

namespace {

// Rounds of one change against handles that keep changing the same breaker.
constexpr int kMaxCasRounds = 1000;

const Script& cas_script() {
  static const auto& s = *new Script(lua::breaker_cas);
  return s;
}

Result<CircuitBreakerState> parse_state(std::string_view text) {
  auto s = CircuitBreakerState::deserialize(text);
  if (!s) return std::unexpected(json::into_core_error(s.error()));
  return std::move(*s);
}

// The task name is length-prefixed, so that no task name (not even "all")
// can land on the key of the set beside the documents.
std::string breaker_key(const Keys& keys, std::string_view task) {
  return keys.key({"cb", length_prefixed(task)});
}

}  // namespace

Result<std::optional<CircuitBreakerState>> RedisStorage::get_circuit_breaker(std::string_view task_name) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  KESTAL_TRY_ASSIGN(auto r, conn->run({"GET", breaker_key(keys_, task_name)}));
  KESTAL_TRY_ASSIGN(auto text, optional_text_of(*r));
  if (!text) return std::optional<CircuitBreakerState>{};
  KESTAL_TRY_ASSIGN(auto s, parse_state(*text));
  return std::optional<CircuitBreakerState>(std::move(s));
}

Result<void> RedisStorage::save_circuit_breaker(const CircuitBreakerState& state) {
  std::string json;
  state.serialize(json);
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  return run_pipeline(*conn, {{"SET", breaker_key(keys_, state.task_name), json},
                              {"SADD", keys_.key({"cb", "all"}), state.task_name}});
}

Result<std::optional<CircuitBreakerState>> RedisStorage::update_circuit_breaker(std::string_view task_name,
                                                                                const Change& change) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  const std::string key = breaker_key(keys_, task_name);
  for (int round = 0; round < kMaxCasRounds; ++round) {
    KESTAL_TRY_ASSIGN(auto r, conn->run({"GET", key}));
    KESTAL_TRY_ASSIGN(auto text, optional_text_of(*r));
    std::optional<CircuitBreakerState> loaded;
    if (text) {
      KESTAL_TRY_ASSIGN(loaded, parse_state(*text));
    }
    auto changed = change(loaded);
    if (!changed) return loaded;
    std::string json;
    changed->serialize(json);
    KESTAL_TRY_ASSIGN(auto written,
                      script_flag(eval(*conn, cas_script(), {key, keys_.key({"cb", "all"})},
                                       {text ? "1" : "0", text.value_or(""), json, changed->task_name})));
    if (written) return changed;
  }
  return std::unexpected(CoreError::other(
      fmt::format("circuit breaker of {} changed under every one of {} attempts", task_name, kMaxCasRounds)));
}

Result<std::vector<CircuitBreakerState>> RedisStorage::list_circuit_breakers() {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  KESTAL_TRY_ASSIGN(auto r, conn->run({"SMEMBERS", keys_.key({"cb", "all"})}));
  KESTAL_TRY_ASSIGN(auto tasks, strings_of(*r));
  std::vector<std::string> doc_keys;
  doc_keys.reserve(tasks.size());
  for (const auto& t : tasks) doc_keys.push_back(breaker_key(keys_, t));
  KESTAL_TRY_ASSIGN(auto docs, read_values(*conn, doc_keys));
  std::vector<CircuitBreakerState> out;
  for (const auto& d : docs) {
    if (!d) continue;
    KESTAL_TRY_ASSIGN(auto s, parse_state(*d));
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace kestal::storage::redis
