// Runs of the Redis workflow store: a hash per run, indexed by sorted sets of
// all runs, per state and per definition (score created_at), and a set of
// children per parent.
#include <algorithm>
#include <cstdlib>
#include <iterator>

#include <fmt/format.h>

#include "kestal/common/saturating.hpp"
#include "redis_wf_encoding.hpp"
#include "redis_wf_io.hpp"
#include "redis_wf_store.hpp"

namespace kestal::workflow {

namespace redis = storage::redis;

namespace {

// The most HGETALLs in one pipeline when a listing fetches its runs.
constexpr std::size_t kFetchChunk = 500;

// Runs fetched per exchange for a page of `limit`: a page's worth, with room
// for runs the filters drop.
std::size_t chunk_for(std::int64_t limit) {
  return static_cast<std::size_t>(std::clamp<std::int64_t>(limit, 32, kFetchChunk));
}

}  // namespace

Result<void> RedisWorkflowStore::fetch_runs(Connection& c, std::span<const std::string> ids,
                                            std::vector<WorkflowRun>& out) {
  if (ids.empty()) return {};
  std::vector<Command> cmds;
  cmds.reserve(ids.size());
  for (const auto& id : ids) cmds.push_back({"HGETALL", run_key(id)});
  KESTAL_TRY_ASSIGN(auto replies, detail::client(c.pipeline(cmds)));
  for (const auto& reply : replies) {
    KESTAL_TRY_ASSIGN(auto fields, detail::hash_from_reply(*reply));
    if (fields.empty()) continue;
    if (ns_) {
      auto it = fields.find("namespace");
      if (it == fields.end() || it->second != *ns_) continue;
    }
    KESTAL_TRY_ASSIGN(auto run, detail::run_from_hash(fields));
    out.push_back(std::move(run));
  }
  return {};
}

Result<std::optional<WorkflowRun>> RedisWorkflowStore::get_run(std::string_view run_id) {
  KESTAL_TRY_ASSIGN(auto c, connect());
  const std::string id(run_id);
  std::vector<WorkflowRun> runs;
  KESTAL_TRY(fetch_runs(*c, std::span(&id, 1), runs));
  if (runs.empty()) return std::nullopt;
  return std::move(runs.front());
}

Result<void> RedisWorkflowStore::check_new_run(const WorkflowRun& run) {
  if (!ns_) return {};
  KESTAL_TRY_ASSIGN(auto c, connect());
  return check_new_run(*c, run);
}

Result<void> RedisWorkflowStore::check_new_run(Connection& c, const WorkflowRun& run) {
  if (!ns_) return {};
  // The parent's and the run's own visibility, and whether the id is held by
  // a run out of sight, in one exchange. Without a namespace every id is
  // visible and nothing is asked.
  std::vector<Command> cmds;
  if (run.parent_run_id) cmds.push_back({"HGET", run_key(*run.parent_run_id), "namespace"});
  cmds.push_back({"HGET", run_key(run.id), "namespace"});
  cmds.push_back({"EXISTS", run_key(run.id)});
  KESTAL_TRY_ASSIGN(auto replies, detail::client(c.pipeline(cmds)));
  std::size_t i = 0;
  if (run.parent_run_id) {
    KESTAL_TRY_ASSIGN(auto parent_ns, detail::client(redis::optional_text_of(*replies[i++])));
    if (!namespace_matches(parent_ns))
      return std::unexpected(CoreError::other("parent workflow run not found: " + *run.parent_run_id));
  }
  KESTAL_TRY_ASSIGN(auto own_ns, detail::client(redis::optional_text_of(*replies[i++])));
  KESTAL_TRY_ASSIGN(auto exists, detail::client(redis::integer_of(*replies[i])));
  if (!namespace_matches(own_ns) && exists != 0)
    return std::unexpected(CoreError::other("workflow run id already taken: " + run.id));
  return {};
}

Result<void> RedisWorkflowStore::insert_run(const WorkflowRun& run) {
  KESTAL_TRY_ASSIGN(auto c, connect());
  KESTAL_TRY(check_new_run(*c, run));
  Command hset{"HSET", run_key(run.id)};
  detail::append_run_fields(run, ns_, hset);
  std::vector<Command> cmds;
  cmds.reserve(6);
  cmds.push_back(std::move(hset));
  if (run.parent_run_id) cmds.push_back({"SADD", children_key(*run.parent_run_id), run.id});
  const std::string score = detail::i64_text(run.created_at);
  cmds.push_back({"ZADD", runs_all_key(), score, run.id});
  cmds.push_back({"ZADD", runs_by_state_key(state_name(run.state)), score, run.id});
  cmds.push_back({"ZADD", runs_by_def_key(run.definition_id), score, run.id});
  return detail::exec_transaction(*c, cmds);
}

Result<void> RedisWorkflowStore::set_run_state(std::string_view run_id, WorkflowState state,
                                               std::optional<std::string_view> error) {
  const std::string_view name = state_name(state);
  std::vector<std::string> args;
  args.reserve(7);
  push_namespace(args);
  args.emplace_back(name);
  args.emplace_back(run_id);
  args.push_back(runs_by_state_key(""));
  args.emplace_back(error ? "1" : "0");
  args.emplace_back(error.value_or(""));
  KESTAL_TRY_ASSIGN(auto c, connect());
  // A run that does not exist or is out of sight is left alone (the script
  // answers 0): no hash is created for an unknown id.
  KESTAL_TRY(detail::client(
      redis::script_flag(redis::eval(*c, set_run_state_, {run_key(run_id), runs_by_state_key(name)}, args))));
  return {};
}

Result<bool> RedisWorkflowStore::finalize_run(std::string_view run_id, WorkflowState state,
                                              std::optional<std::string_view> error, std::int64_t completed_at) {
  const std::string_view name = state_name(state);
  std::vector<std::string> args;
  args.reserve(8);
  push_namespace(args);
  args.emplace_back(name);
  args.emplace_back(run_id);
  args.push_back(runs_by_state_key(""));
  args.emplace_back(error ? "1" : "0");
  args.emplace_back(error.value_or(""));
  args.push_back(detail::i64_text(completed_at));
  KESTAL_TRY_ASSIGN(auto c, connect());
  // The script tests the state and writes in one step: a run cancelled or
  // compensated meanwhile is left as it is (answer 0).
  return detail::client(
      redis::script_flag(redis::eval(*c, finalize_run_, {run_key(run_id), runs_by_state_key(name)}, args)));
}

Result<void> RedisWorkflowStore::set_run_completed_at(std::string_view run_id, std::int64_t completed_at) {
  std::vector<std::string> args;
  args.reserve(4);
  push_namespace(args);
  args.emplace_back("completed_at");
  args.push_back(detail::i64_text(completed_at));
  KESTAL_TRY_ASSIGN(auto c, connect());
  // As set_run_state: an unknown or foreign run is a silent no-op.
  const std::string key = run_key(run_id);
  KESTAL_TRY(detail::client(redis::script_flag(redis::eval(*c, hset_if_visible_, {key, key}, args))));
  return {};
}

Result<std::optional<std::string>> RedisWorkflowStore::run_index(Connection& c,
                                                                 std::optional<std::string_view> definition_name,
                                                                 std::optional<WorkflowState> state) {
  if (definition_name) {
    // The runs of the newest version of the name.
    KESTAL_TRY_ASSIGN(auto reply, detail::client(c.raw({"ZREVRANGE", def_by_name_key(*definition_name), "0", "0"})));
    KESTAL_TRY_ASSIGN(auto ids, detail::strings_reply(reply));
    if (ids.empty()) return std::nullopt;
    return runs_by_def_key(ids.front());
  }
  if (state) return runs_by_state_key(state_name(*state));
  return runs_all_key();
}

namespace {

void keep_state(std::vector<WorkflowRun>& runs, std::optional<WorkflowState> state) {
  if (!state) return;
  std::erase_if(runs, [&](const WorkflowRun& r) { return r.state != *state; });
}

// created_at descending, then id descending (byte order).
bool newer(const WorkflowRun& a, const WorkflowRun& b) {
  if (a.created_at != b.created_at) return a.created_at > b.created_at;
  return a.id > b.id;
}

}  // namespace

Result<std::vector<WorkflowRun>> RedisWorkflowStore::list_runs(std::optional<std::string_view> definition_name,
                                                               std::optional<WorkflowState> state, std::int64_t limit,
                                                               std::int64_t offset) {
  // A negative limit is an empty page, never "no limit"; the page's end
  // saturates, so the largest offset cannot overflow.
  const PageBounds page = page_bounds(limit, offset);
  if (page.limit == 0) return std::vector<WorkflowRun>{};
  KESTAL_TRY_ASSIGN(auto c, connect());
  KESTAL_TRY_ASSIGN(auto index, run_index(*c, definition_name, state));
  if (!index) return std::vector<WorkflowRun>{};
  std::vector<WorkflowRun> runs;
  if (!ns_) {
    // Redis cuts the page; the state filter of a name listing follows, so
    // such a page can come out short.
    KESTAL_TRY_ASSIGN(auto reply, detail::client(c->raw({"ZREVRANGE", *index, detail::i64_text(page.offset),
                                                         detail::i64_text(sat_sub(page.end(), 1))})));
    KESTAL_TRY_ASSIGN(auto ids, detail::strings_reply(reply));
    KESTAL_TRY(fetch_runs(*c, ids, runs));
    keep_state(runs, state);
    return runs;
  }
  // Runs out of sight hold places in the index, so the page is cut here,
  // after them: the index is read whole (ids only) and runs are fetched in
  // index order until the page is full.
  KESTAL_TRY_ASSIGN(auto reply, detail::client(c->raw({"ZREVRANGE", *index, "0", "-1"})));
  KESTAL_TRY_ASSIGN(auto ids, detail::strings_reply(reply));
  const auto end = static_cast<std::uint64_t>(page.end());
  const std::size_t chunk = chunk_for(page.end());
  const std::span<const std::string> all(ids);
  for (std::size_t at = 0; at < all.size() && runs.size() < end; at += chunk) {
    const std::size_t at_end = std::min(all.size(), at + chunk);
    std::vector<WorkflowRun> fetched;
    KESTAL_TRY(fetch_runs(*c, all.subspan(at, at_end - at), fetched));
    keep_state(fetched, state);
    std::move(fetched.begin(), fetched.end(), std::back_inserter(runs));
  }
  const auto skip = static_cast<std::uint64_t>(page.offset);
  if (skip >= runs.size()) return std::vector<WorkflowRun>{};
  runs.erase(runs.begin(), runs.begin() + static_cast<std::ptrdiff_t>(skip));
  if (static_cast<std::uint64_t>(page.limit) < runs.size()) runs.resize(static_cast<std::size_t>(page.limit));
  return runs;
}

Result<std::vector<WorkflowRun>> RedisWorkflowStore::list_runs_after(std::optional<std::string_view> definition_name,
                                                                     std::optional<WorkflowState> state,
                                                                     std::int64_t limit,
                                                                     const std::optional<RunPosition>& after) {
  const PageBounds page = page_bounds(limit, 0);
  if (page.limit == 0) return std::vector<WorkflowRun>{};
  const auto want = static_cast<std::uint64_t>(page.limit);
  KESTAL_TRY_ASSIGN(auto c, connect());
  KESTAL_TRY_ASSIGN(auto index, run_index(*c, definition_name, state));
  if (!index) return std::vector<WorkflowRun>{};
  // Index members newest first with their scores: created_at as the nearest
  // double, which never orders two runs against their created_at (rounding
  // is monotonic). After a position only scores up to its time can qualify.
  const Command range = after ? Command{"ZREVRANGEBYSCORE", *index, detail::i64_text(after->created_at), "-inf",
                                        "WITHSCORES"}
                              : Command{"ZREVRANGE", *index, "0", "-1", "WITHSCORES"};
  KESTAL_TRY_ASSIGN(auto reply, detail::client(c->raw(range)));
  KESTAL_TRY_ASSIGN(auto flat, detail::strings_reply(reply));
  std::vector<std::string> ids;
  std::vector<double> scores;
  ids.reserve(flat.size() / 2);
  scores.reserve(flat.size() / 2);
  for (std::size_t i = 0; i + 1 < flat.size(); i += 2) {
    ids.push_back(std::move(flat[i]));
    scores.push_back(std::strtod(flat[i + 1].c_str(), nullptr));
  }
  const auto qualifies = [&](const WorkflowRun& r) {
    if (state && r.state != *state) return false;
    return !after || r.created_at < after->created_at ||
           (r.created_at == after->created_at && r.id < after->id);
  };
  std::vector<WorkflowRun> kept;
  const std::size_t chunk = chunk_for(page.limit);
  const std::span<const std::string> all(ids);
  for (std::size_t at = 0; at < all.size();) {
    const std::size_t at_end = std::min(all.size(), at + chunk);
    std::vector<WorkflowRun> fetched;
    KESTAL_TRY(fetch_runs(*c, all.subspan(at, at_end - at), fetched));
    for (auto& r : fetched)
      if (qualifies(r)) kept.push_back(std::move(r));
    at = at_end;
    if (kept.size() < want) continue;
    // The page is full: keep its best runs. Every member not fetched yet
    // scores at most scores[at]; below the last kept run's time it can only
    // sort after it, and the walk ends.
    std::stable_sort(kept.begin(), kept.end(), newer);
    kept.resize(static_cast<std::size_t>(want));
    if (at < all.size() && scores[at] < static_cast<double>(kept.back().created_at)) break;
  }
  // The runs' own created_at and id decide the order, not the scores.
  std::stable_sort(kept.begin(), kept.end(), newer);
  if (want < kept.size()) kept.resize(static_cast<std::size_t>(want));
  return kept;
}

Result<std::vector<WorkflowRun>> RedisWorkflowStore::list_child_runs(std::string_view parent_run_id) {
  KESTAL_TRY_ASSIGN(auto c, connect());
  KESTAL_TRY_ASSIGN(auto reply, detail::client(c->raw({"SMEMBERS", children_key(parent_run_id)})));
  KESTAL_TRY_ASSIGN(auto ids, detail::strings_reply(reply));
  std::vector<WorkflowRun> runs;
  const std::span<const std::string> all(ids);
  for (std::size_t at = 0; at < all.size(); at += kFetchChunk)
    KESTAL_TRY(fetch_runs(*c, all.subspan(at, std::min(kFetchChunk, all.size() - at)), runs));
  return runs;
}

}  // namespace kestal::workflow
