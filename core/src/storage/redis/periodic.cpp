// Periodic schedules of RedisStorage: one document per schedule and a sorted
// set of the enabled ones by next run. Every change of a stored schedule is a
// compare-and-set on the document it was computed from, so a pause is never
// undone by a concurrent move, and a due run is claimed by one scheduler only.
// Every write is one script that first makes sure that neither key holds
// another type (a Redis shared with another program): it then writes
// nothing, and the error names the key. A change of a stored schedule reads
// its document first, and names the key the same way when that read meets
// another type; so does the read of the due schedules, which serves the
// others when only some documents are of another type.
#include <functional>

#include <fmt/format.h>

#include "kestal/rules/listing_order.hpp"
#include "redis_storage.hpp"
#include "documents.hpp"
#include "lua_scripts.hpp"
#include "pool.hpp"
#include "reads.hpp"
#include "script.hpp"
#include "script_replies.hpp"

namespace kestal::storage::redis {

namespace {

constexpr int kMaxCasRounds = 1000;
constexpr std::string_view kGoesThere = "the periodic schedules";

const Script& write_script() {
  static const auto& s = *new JoinedScript({lua::key_types, lua::periodic_write});
  return s.script();
}

const Script& delete_script() {
  static const auto& s = *new JoinedScript({lua::key_types, lua::periodic_delete});
  return s.script();
}

// The answer of write_script or delete_script: its integer, or the error
// naming a key of another type.
Result<std::int64_t> checked_answer(Result<Reply> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  if (auto refused = key_refusal(**r, kGoesThere)) return std::unexpected(std::move(*refused));
  return integer_of(**r);
}

// The name is length-prefixed, so that no schedule name (not even "due") can
// land on the key of the due set.
std::string doc_key(const Keys& keys, std::string_view name) { return keys.key({"periodic", length_prefixed(name)}); }

// The keys of schedule `name` that the scripts write: its document, then the
// due set.
std::vector<std::string> schedule_keys(const Keys& keys, std::string_view name) {
  return {doc_key(keys, name), keys.key({"periodic", "due"})};
}

// write_script's arguments: `e` as the new document, and, for a
// compare-and-set, the document read.
std::vector<std::string> write_args(const PeriodicEntry& e, std::string json,
                                    std::optional<std::string> read = std::nullopt) {
  std::vector<std::string> args{std::move(json), e.enabled ? "1" : "0", score_text(e.next_run), e.name};
  if (read) args.push_back(std::move(*read));
  return args;
}

Result<PeriodicEntry> parse_entry(std::string_view text) {
  auto e = PeriodicEntry::deserialize(text);
  if (!e) return std::unexpected(json::into_core_error(e.error()));
  return std::move(*e);
}

std::string to_json(const PeriodicEntry& e) {
  std::string out;
  e.serialize(out);
  return out;
}

// What a change makes of the stored schedule: the new entry, or none to
// leave it (the answer is then `unchanged`).
using Edit = std::function<std::optional<PeriodicEntry>(const PeriodicEntry&)>;

// The reply of `cmd`, a read of `key`; an answer that the key holds another
// type is refused by name, as the writes refuse it. Only then is the key's
// type asked for.
Result<Reply> read_key(Connection& c, const Command& cmd, const std::string& key) {
  KESTAL_TRY_ASSIGN(auto r, c.raw(cmd));
  if (!is_error(*r)) return r;
  // Any other error reply as every command's (a server still loading its
  // data is marked so).
  if (!error_text(*r).starts_with("WRONGTYPE")) return std::unexpected(check(*r).error());
  KESTAL_TRY_ASSIGN(auto type, c.run({"TYPE", key}));
  KESTAL_TRY_ASSIGN(auto name, text_of(*type));
  return std::unexpected(wrong_type_refusal(key, name, kGoesThere));
}

// The document at `key`, or none; a key of another type is refused.
Result<std::optional<std::string>> read_document(Connection& c, const std::string& key) {
  KESTAL_TRY_ASSIGN(auto r, read_key(c, {"GET", key}, key));
  return optional_text_of(*r);
}

// The refusals of the documents of `keys` that `docs` (their MGET) found
// absent but that hold another type: MGET answers such a key as absent. A
// store whose documents are all there is asked nothing more.
Result<std::vector<CoreError>> foreign_documents(Connection& c, const std::vector<std::string>& keys,
                                                 const std::vector<std::optional<std::string>>& docs) {
  std::vector<std::string> absent;
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (!docs[i]) absent.push_back(keys[i]);
  std::vector<CoreError> out;
  if (absent.empty()) return out;
  std::vector<Command> types;
  types.reserve(absent.size());
  for (const auto& k : absent) types.push_back({"TYPE", k});
  KESTAL_TRY_ASSIGN(auto replies, c.pipeline(types));
  for (std::size_t i = 0; i < absent.size(); ++i) {
    KESTAL_TRY_ASSIGN(auto type, text_of(*replies[i]));
    // Absent indeed (deleted since the due read), or written since the MGET:
    // the next read sees it.
    if (type == "none" || type == "string") continue;
    out.push_back(wrong_type_refusal(absent[i], type, kGoesThere));
  }
  return out;
}

// Applies `edit` to the stored schedule with a compare-and-set, again while
// another writer changed it in between. None when the schedule is absent or
// the edit declined; the written entry otherwise.
Result<std::optional<PeriodicEntry>> edit_schedule(Connection& c, const Keys& keys, std::string_view name,
                                                   const Edit& edit) {
  const std::string key = doc_key(keys, name);
  for (int round = 0; round < kMaxCasRounds; ++round) {
    KESTAL_TRY_ASSIGN(auto text, read_document(c, key));
    if (!text) return std::optional<PeriodicEntry>{};
    KESTAL_TRY_ASSIGN(auto entry, parse_entry(*text));
    auto next = edit(entry);
    if (!next) return std::optional<PeriodicEntry>{};
    KESTAL_TRY_ASSIGN(auto n, checked_answer(eval(c, write_script(), schedule_keys(keys, name),
                                                  write_args(*next, to_json(*next), std::move(*text)))));
    if (n == 1) return next;
  }
  return std::unexpected(CoreError::other(
      fmt::format("periodic schedule {} changed under every one of {} attempts", name, kMaxCasRounds)));
}

}  // namespace

Result<void> RedisStorage::register_periodic(const PeriodicEntry& entry) {
  PeriodicEntry e = entry;
  e.last_run.reset();
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  KESTAL_TRY(checked_answer(eval(*conn, write_script(), schedule_keys(keys_, e.name), write_args(e, to_json(e)))));
  return {};
}

Result<std::vector<PeriodicEntry>> RedisStorage::list_periodic() {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  KESTAL_TRY_ASSIGN(auto found, scan_keys(*conn, keys_.key({"periodic", ""})));
  const std::string due = keys_.key({"periodic", "due"});
  std::erase(found, due);
  KESTAL_TRY_ASSIGN(auto docs, read_values(*conn, found));
  std::vector<PeriodicEntry> out;
  for (const auto& d : docs) {
    if (!d) continue;
    KESTAL_TRY_ASSIGN(auto e, parse_entry(*d));
    out.push_back(std::move(e));
  }
  order_schedules(out);
  return out;
}

Result<bool> RedisStorage::delete_periodic(std::string_view name) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  KESTAL_TRY_ASSIGN(auto n,
                    checked_answer(eval(*conn, delete_script(), schedule_keys(keys_, name), {std::string(name)})));
  return n > 0;
}

Result<bool> RedisStorage::set_periodic_enabled(std::string_view name, bool enabled) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  KESTAL_TRY_ASSIGN(auto done, edit_schedule(*conn, keys_, name, [&](const PeriodicEntry& e) {
                      PeriodicEntry next = e;
                      next.enabled = enabled;
                      return std::optional<PeriodicEntry>(std::move(next));
                    }));
  return done.has_value();
}

Result<DueSchedules> RedisStorage::due_periodic_tasks(std::int64_t now) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  const std::string due = keys_.key({"periodic", "due"});
  KESTAL_TRY_ASSIGN(auto r, read_key(*conn, {"ZRANGEBYSCORE", due, "-inf", score_text(now)}, due));
  KESTAL_TRY_ASSIGN(auto names, strings_of(*r));
  std::vector<std::string> doc_keys;
  doc_keys.reserve(names.size());
  for (const auto& n : names) doc_keys.push_back(doc_key(keys_, n));
  KESTAL_TRY_ASSIGN(auto docs, read_values(*conn, doc_keys));
  DueSchedules out;
  KESTAL_TRY_ASSIGN(out.unreadable, foreign_documents(*conn, doc_keys, docs));
  for (const auto& d : docs) {
    if (!d) continue;
    KESTAL_TRY_ASSIGN(auto e, parse_entry(*d));
    // The score is a double: a schedule whose next_run lies just above `now`
    // can share the score of `now`.
    if (e.enabled && e.next_run <= now) out.entries.push_back(std::move(e));
  }
  return out;
}

Result<void> RedisStorage::update_periodic_schedule(std::string_view name, std::int64_t last_run,
                                                    std::int64_t next_run) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  KESTAL_TRY(edit_schedule(*conn, keys_, name, [&](const PeriodicEntry& e) {
    PeriodicEntry next = e;
    next.last_run = last_run;
    next.next_run = next_run;
    return std::optional<PeriodicEntry>(std::move(next));
  }));
  return {};
}

Result<bool> RedisStorage::claim_periodic_run(std::string_view name, std::int64_t due_next_run, std::int64_t last_run,
                                              std::int64_t next_run) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  KESTAL_TRY_ASSIGN(auto done, edit_schedule(*conn, keys_, name, [&](const PeriodicEntry& e) {
                      // Another scheduler moved it first: that run is theirs.
                      if (e.next_run != due_next_run) return std::optional<PeriodicEntry>{};
                      PeriodicEntry next = e;
                      next.last_run = last_run;
                      next.next_run = next_run;
                      return std::optional<PeriodicEntry>(std::move(next));
                    }));
  return done.has_value();
}

}  // namespace kestal::storage::redis
