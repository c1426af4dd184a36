/*
 * Turns bulk Redis work into few round trips and checked C++ values. Document reads are cut into
 * MGET pages and pipelined, and script calls are pipelined as EVALSHA, while key walks follow the
 * SCAN cursor one call at a time. Helpers return the first error they meet instead of a partial
 * result, so a caller sees either the whole answer or a failure.
 */
#include "reads.hpp"

#include <hiredis/hiredis.h>

#include <unordered_set>

#include "documents.hpp"

namespace kestal::storage::redis {

Result<std::vector<std::optional<std::string>>> read_values(Connection& c, const std::vector<std::string>& keys) {
  std::vector<std::optional<std::string>> out;
  if (keys.empty()) return out;
  std::vector<Command> cmds;
  // With 1200 keys this builds three commands, of 500, 500 and 200 keys. MGET answers one element
  // per key, so joining the replies in order keeps out[i] the value of keys[i], which callers
  // index by.
  for (std::size_t i = 0; i < keys.size(); i += kMgetChunk) {
    Command cmd{"MGET"};
    const std::size_t end = std::min(keys.size(), i + kMgetChunk);
    cmd.insert(cmd.end(), keys.begin() + static_cast<std::ptrdiff_t>(i),
               keys.begin() + static_cast<std::ptrdiff_t>(end));
    cmds.push_back(std::move(cmd));
  }
  KESTAL_TRY_ASSIGN(auto replies, c.pipeline(cmds));
  out.reserve(keys.size());
  for (const auto& r : replies) {
    KESTAL_TRY_ASSIGN(auto part, array_of(*r));
    for (auto& v : part) out.push_back(std::move(v));
  }
  return out;
}

Result<std::vector<std::string>> strings_of(const redisReply& r) {
  KESTAL_TRY_ASSIGN(auto items, array_of(r));
  std::vector<std::string> out;
  out.reserve(items.size());
  for (auto& i : items) {
    if (!i) return std::unexpected(CoreError::redis("redis error: unexpected nil element in a list reply"));
    out.push_back(std::move(*i));
  }
  return out;
}

Result<std::vector<std::string>> scan_keys(Connection& c, std::string_view prefix) {
  std::string pattern;
  pattern.reserve(prefix.size() + 1);
  for (char ch : prefix) {
    // A backslash before a glob character makes MATCH take it literally: the prefix a*b: becomes
    // the pattern a\*b:* here.
    if (ch == '*' || ch == '?' || ch == '[' || ch == ']' || ch == '\\') pattern.push_back('\\');
    pattern.push_back(ch);
  }
  pattern.push_back('*');
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  std::string cursor = "0";
  do {
    KESTAL_TRY_ASSIGN(auto r, c.run({"SCAN", cursor, "MATCH", pattern, "COUNT", "100"}));
    if (r->type != REDIS_REPLY_ARRAY || r->elements != 2)
      return std::unexpected(CoreError::redis("redis error: SCAN answered something else than a cursor and keys"));
    KESTAL_TRY_ASSIGN(cursor, text_of(*r->element[0]));
    KESTAL_TRY_ASSIGN(auto batch, strings_of(*r->element[1]));
    // SCAN may return a key more than once during a walk, hence the set. An empty batch does not
    // end the walk; only cursor 0 does.
    for (auto& k : batch)
      if (k.starts_with(prefix) && seen.insert(k).second) out.push_back(std::move(k));
  } while (cursor != "0");
  return out;
}

Result<std::vector<Job>> read_listing_jobs(Connection& c, const Keys& keys, const std::vector<std::string>& ids,
                                           bool archived, bool listing_copy) {
  std::vector<std::string> doc_keys;
  doc_keys.reserve(ids.size());
  for (const auto& id : ids) doc_keys.push_back(archived ? keys.archived(id) : keys.job(id));
  KESTAL_TRY_ASSIGN(auto docs, read_values(c, doc_keys));
  std::vector<Job> out;
  out.reserve(docs.size());
  for (const auto& d : docs) {
    // Skipping makes the result shorter than ids, so a caller must match jobs by their id and not
    // by position.
    if (!d) continue;
    KESTAL_TRY_ASSIGN(auto job, parse_job(*d));
    if (archived) job.debounce_key.reset();
    if (listing_copy) {
      job.payload.clear();
      job.result.reset();
    }
    out.push_back(std::move(job));
  }
  return out;
}

Result<std::vector<Reply>> eval_each(Connection& c, const Script& script, const std::vector<ScriptCall>& calls) {
  std::vector<Command> cmds;
  cmds.reserve(calls.size());
  for (const auto& [keys, args] : calls) {
    Command cmd{"EVALSHA", script.sha(), std::to_string(keys.size())};
    cmd.insert(cmd.end(), keys.begin(), keys.end());
    cmd.insert(cmd.end(), args.begin(), args.end());
    cmds.push_back(std::move(cmd));
  }
  KESTAL_TRY_ASSIGN(auto replies, c.pipeline(cmds));
  for (std::size_t i = 0; i < replies.size(); ++i) {
    // The rest of the pipeline has already been answered by now, so a call sent again runs after
    // the later calls of the batch. Calls in one batch must not depend on their order.
    if (is_error(*replies[i]) && error_text(*replies[i]).starts_with("NOSCRIPT")) {
      KESTAL_TRY_ASSIGN(replies[i], eval(c, script, calls[i].first, calls[i].second));
    }
    // Failing here undoes nothing: the other calls of the batch have run, though their replies are
    // dropped.
    KESTAL_TRY(check(*replies[i]));
  }
  return replies;
}

Result<bool> script_flag(Result<Reply> reply) {
  if (!reply) return std::unexpected(std::move(reply.error()));
  KESTAL_TRY_ASSIGN(auto n, integer_of(**reply));
  // Only 1 counts as yes; any other integer is false, not an error.
  return n == 1;
}

}  // namespace kestal::storage::redis
