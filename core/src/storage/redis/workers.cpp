// The worker registry of RedisStorage: one hash per worker and the set of
// registered ids. A heartbeat runs as a script that also restores the id in
// the set; the reaper deletes through a script that reads the heartbeat again,
// so a worker that beats while the reaper runs is never removed.
#include <charconv>

#include "kestal/common/clock.hpp"
#include "kestal/rules/listing_order.hpp"
#include "redis_storage.hpp"
#include "documents.hpp"
#include "lua_scripts.hpp"
#include "pool.hpp"
#include "reads.hpp"

namespace kestal::storage::redis {

namespace {

// How old a heartbeat may be before the reaper considers its worker dead. With now at 100000 the
// cutoff is 70000: a beat at 70000 is kept, one at 69999 makes the worker a candidate.
constexpr std::int64_t kLiveWindowMs = 30'000;

// The script is built on first use and deliberately not destroyed, so the reference stays valid
// even for a thread still running during process exit. The two functions below do the same.
const Script& heartbeat_script() {
  static const auto& s = *new Script(lua::worker_heartbeat);
  return s;
}
const Script& reap_script() {
  static const auto& s = *new Script(lua::worker_reap);
  return s;
}
const Script& status_script() {
  static const auto& s = *new Script(lua::worker_status);
  return s;
}

// Reads a whole text as an integer, or gives none. std::from_chars refuses a leading '+', so one
// is removed first: "+42" gives 42, while "42ms" and an empty text give none.
template <class T>
std::optional<T> parse_int(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  T v{};
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || p != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// Undoes the write side's convention: register_worker stores an absent optional as an empty
// string, and this turns it back into none.
std::optional<std::string> non_empty(const std::optional<std::string>& v) {
  if (!v || v->empty()) return std::nullopt;
  return v;
}

}  // namespace

Result<void> RedisStorage::register_worker(const WorkerRegistration& r) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  // One clock reading serves both last_heartbeat and started_at, so a newly registered worker
  // already counts as alive before its first heartbeat.
  const std::string now = std::to_string(now_ms());
  const std::string key = keys_.key({"worker", r.worker_id});
  // Every field is written, so a registration over an old hash leaves
  // nothing of it behind.
  std::vector<Command> cmds = {
      {"HSET", key, "last_heartbeat", now},
      {"HSET", key, "queues", r.queues},
      {"HSET", key, "status", "active"},
      {"HSET", key, "tags", r.tags.value_or("")},
      {"HSET", key, "resources", r.resources.value_or("")},
      {"HSET", key, "resource_health", r.resource_health.value_or("")},
      {"HSET", key, "threads", std::to_string(r.threads)},
      {"HSET", key, "started_at", now},
      {"HSET", key, "hostname", r.hostname.value_or("")},
      {"HSET", key, "pid", std::to_string(r.pid.value_or(0))},
      {"HSET", key, "pool_type", r.pool_type.value_or("")},
      {"HSET", key, "sdk", r.sdk.value_or("")},
      {"HSET", key, "sdk_version", r.sdk_version.value_or("")},
      {"HSET", key, "registry_fingerprint", r.registry_fingerprint.value_or("")},
      {"SADD", keys_.key({"workers", "all"}), r.worker_id},
  };
  // Redis runs the commands of one connection in the order sent, so a new id joins the set after
  // its hash is written, and a reader that finds the id there finds its fields too.
  return run_pipeline(*conn, cmds);
}

// Both keys go to the script because it touches the worker's hash and the set of ids. A false
// answer becomes a worker error, which tells the caller that the id has to be registered again
// before it can beat.
Result<void> RedisStorage::worker_heartbeat(std::string_view worker_id,
                                            const std::optional<std::string>& resource_health) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  KESTAL_TRY_ASSIGN(auto beat, script_flag(eval(*conn, heartbeat_script(),
                                                {keys_.key({"worker", worker_id}), keys_.key({"workers", "all"})},
                                                {std::to_string(now_ms()), resource_health.value_or(""),
                                                 std::string(worker_id)})));
  if (!beat) return std::unexpected(CoreError::worker("worker " + std::string(worker_id) + " is not registered"));
  return {};
}

Result<void> RedisStorage::set_worker_status(std::string_view worker_id, bool draining) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  // A failed eval is passed on, but the script's answer is not examined: success does not tell the
  // caller that the worker was registered.
  KESTAL_TRY(eval(*conn, status_script(), {keys_.key({"worker", worker_id})}, {draining ? "draining" : "active"}));
  return {};
}

// DEL and SREM simply answer 0 for something that does not exist, so unregistering twice or with
// an unknown id is no error.
Result<void> RedisStorage::unregister_worker(std::string_view worker_id) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  return run_pipeline(*conn, {{"DEL", keys_.key({"worker", worker_id})},
                              {"SREM", keys_.key({"workers", "all"}), std::string(worker_id)}});
}

// Reads the ids, then fetches the hashes in one pipeline, so the cost is two round trips however
// many workers there are. The two steps are not one snapshot: a worker may be removed between
// them, which shows up as an empty hash.
Result<std::vector<WorkerInfo>> RedisStorage::list_workers() {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  KESTAL_TRY_ASSIGN(auto r, conn->run({"SMEMBERS", keys_.key({"workers", "all"})}));
  KESTAL_TRY_ASSIGN(auto ids, strings_of(*r));
  std::vector<WorkerInfo> out;
  if (ids.empty()) return out;
  std::vector<Command> cmds;
  cmds.reserve(ids.size());
  for (const auto& id : ids) cmds.push_back({"HGETALL", keys_.key({"worker", id})});
  KESTAL_TRY_ASSIGN(auto replies, conn->pipeline(cmds));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Replies come back in the order of the commands, so reply i belongs to ids[i].
    KESTAL_TRY_ASSIGN(auto fields, strings_of(*replies[i]));
    // A hash that is gone is not listed; the set member stays for the reaper.
    if (fields.empty()) continue;
    std::map<std::string, std::string, std::less<>> h;
    // The reply is a flat list of alternating names and values, hence the step of 2; the bound f +
    // 1 keeps the value's index inside the list.
    for (std::size_t f = 0; f + 1 < fields.size(); f += 2) h[fields[f]] = fields[f + 1];
    // Keeps a missing field apart from an empty one: a missing queues field falls back to
    // "default", whereas a stored empty text is returned as it is.
    auto get = [&](std::string_view name) -> std::optional<std::string> {
      auto it = h.find(name);
      if (it == h.end()) return std::nullopt;
      return it->second;
    };
    WorkerInfo w;
    w.worker_id = ids[i];
    // A missing or unreadable heartbeat is listed as 0 so that one bad hash does not spoil the
    // listing; worker_heartbeats, on which reaping rests, fails on unreadable text instead.
    w.last_heartbeat = parse_int<std::int64_t>(get("last_heartbeat").value_or("")).value_or(0);
    w.queues = get("queues").value_or("default");
    w.status = get("status").value_or("active");
    w.tags = non_empty(get("tags"));
    w.resources = non_empty(get("resources"));
    w.resource_health = non_empty(get("resource_health"));
    w.threads = parse_int<std::int32_t>(get("threads").value_or("")).value_or(0);
    w.started_at = parse_int<std::int64_t>(get("started_at").value_or(""));
    w.hostname = non_empty(get("hostname"));
    w.pid = parse_int<std::int32_t>(get("pid").value_or(""));
    // register_worker writes 0 for an unknown pid, so 0 is read back as none.
    if (w.pid == 0) w.pid.reset();
    w.pool_type = non_empty(get("pool_type"));
    w.sdk = non_empty(get("sdk"));
    w.sdk_version = non_empty(get("sdk_version"));
    w.registry_fingerprint = non_empty(get("registry_fingerprint"));
    out.push_back(std::move(w));
  }
  // SMEMBERS promises no order, so the result is sorted here before it is returned.
  order_workers(out);
  return out;
}

// Pairs each registered id with its last heartbeat, or with none when the hash or the field is
// gone. It works on the caller's connection, so a caller that already holds one does not take a
// second from the pool.
Result<std::vector<std::pair<std::string, std::optional<std::int64_t>>>> RedisStorage::worker_heartbeats(
    Connection& c) {
  KESTAL_TRY_ASSIGN(auto r, c.run({"SMEMBERS", keys_.key({"workers", "all"})}));
  KESTAL_TRY_ASSIGN(auto ids, strings_of(*r));
  std::vector<std::pair<std::string, std::optional<std::int64_t>>> out;
  if (ids.empty()) return out;
  std::vector<Command> cmds;
  cmds.reserve(ids.size());
  for (const auto& id : ids) cmds.push_back({"HGET", keys_.key({"worker", id}), "last_heartbeat"});
  KESTAL_TRY_ASSIGN(auto replies, c.pipeline(cmds));
  out.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    KESTAL_TRY_ASSIGN(auto text, optional_text_of(*replies[i]));
    std::optional<std::int64_t> beat;
    if (text) {
      beat = parse_int<std::int64_t>(*text);
      // Garbage must not pass for a missing heartbeat: reap_dead_workers treats a missing one as
      // dead and would put the worker up for removal.
      if (!beat)
        return std::unexpected(
            CoreError::redis("redis error: last_heartbeat of worker " + ids[i] + " is not an integer: " + *text));
    }
    // The id is moved out last, since the error text above still needs it.
    out.emplace_back(std::move(ids[i]), beat);
  }
  return out;
}

// The caller picks the cutoff, in milliseconds and inclusive. A worker without a heartbeat is not
// live at any cutoff.
Result<std::vector<std::string>> RedisStorage::list_live_workers(std::int64_t cutoff) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  KESTAL_TRY_ASSIGN(auto beats, worker_heartbeats(*conn));
  std::vector<std::string> out;
  for (auto& [id, beat] : beats)
    if (beat && *beat >= cutoff) out.push_back(std::move(id));
  return out;
}

// Works in two passes: a cheap read picks the candidates, then one script call per candidate
// decides. Returns the ids this call removed, not the candidates.
Result<std::vector<std::string>> RedisStorage::reap_dead_workers() {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  const std::int64_t cutoff = now_ms() - kLiveWindowMs;
  KESTAL_TRY_ASSIGN(auto beats, worker_heartbeats(*conn));
  std::vector<std::string> candidates;
  for (auto& [id, beat] : beats)
    if (!beat || *beat < cutoff) candidates.push_back(std::move(id));
  std::vector<std::string> removed;
  if (candidates.empty()) return removed;
  std::vector<ScriptCall> calls;
  calls.reserve(candidates.size());
  // The scripts get the same cutoff that chose the candidates, so time spent between the passes
  // does not make the test stricter.
  const std::string cut = std::to_string(cutoff);
  for (const auto& id : candidates)
    calls.push_back({{keys_.key({"worker", id}), keys_.key({"workers", "all"})}, {cut, id}});
  KESTAL_TRY_ASSIGN(auto replies, eval_each(*conn, reap_script(), calls));
  for (std::size_t i = 0; i < replies.size(); ++i) {
    KESTAL_TRY_ASSIGN(auto n, integer_of(*replies[i]));
    // Any answer but 1 means this call did not remove the worker, for instance because it has
    // beaten since the first pass. Replies follow the order of calls, and so of candidates.
    if (n == 1) removed.push_back(std::move(candidates[i]));
  }
  return removed;
}

}  // namespace kestal::storage::redis
