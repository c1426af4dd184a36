// Nodes of the Redis workflow store: a hash per (run, node name) and a set of
// node names per run. Nodes carry no namespace: each operation first makes
// sure the node's run is visible.
#include <hiredis/hiredis.h>

#include <unordered_set>

#include "kestal/workflow/error.hpp"
#include "redis_wf_encoding.hpp"
#include "redis_wf_io.hpp"
#include "redis_wf_store.hpp"

namespace kestal::workflow {

namespace redis = storage::redis;

namespace {

// Only insert_nodes reports an unseen run this way; the reads answer with nothing or an empty list
// instead.
CoreError run_not_found(std::string_view run_id) {
  return WorkflowError(WorkflowError::RunNotFound{std::string(run_id)}).core();
}

std::string decimal(std::int64_t v) { return detail::i64_text(v); }

}  // namespace

// The node's hash is the last reply whether or not the run's namespace was asked for, so it is
// taken from the back; the front is the namespace only when the store has one. A run out of sight
// and a node that does not exist both answer nullopt, so a caller cannot tell them apart.
Result<std::optional<WorkflowNode>> RedisWorkflowStore::get_node(std::string_view run_id, std::string_view node_name) {
  KESTAL_TRY_ASSIGN(auto c, connect());
  // The connection is taken before the id is tested: with Redis unreachable even a malformed id
  // gives an error, not an absent node.
  if (!run_id_form(run_id)) return std::nullopt;
  // With a namespace, the run's namespace and the node in one exchange.
  KESTAL_TRY_ASSIGN(auto replies,
                    detail::client(c->pipeline(with_run_namespace(run_id, {"HGETALL", node_key(run_id, node_name)}))));
  if (ns_) {
    KESTAL_TRY_ASSIGN(auto stored_ns, detail::client(redis::optional_text_of(*replies.front())));
    if (!namespace_matches(stored_ns)) return std::nullopt;
  }
  KESTAL_TRY_ASSIGN(auto fields, detail::hash_from_reply(*replies.back()));
  // HGETALL answers a missing key with an empty array, so no fields means no node. Without this
  // test the strict reader would report a missing field instead.
  if (fields.empty()) return std::nullopt;
  KESTAL_TRY_ASSIGN(auto node, detail::node_from_hash(fields));
  return node;
}

// Takes two exchanges: the first reads the names (and the run's namespace, if the store has one),
// the second pipelines one HGETALL per name. Nodes come in the order SMEMBERS gives the names,
// which Redis does not define, so a caller that needs an order has to sort.
Result<std::vector<WorkflowNode>> RedisWorkflowStore::list_nodes(std::string_view run_id) {
  KESTAL_TRY_ASSIGN(auto c, connect());
  if (!run_id_form(run_id)) return std::vector<WorkflowNode>{};
  KESTAL_TRY_ASSIGN(auto first,
                    detail::client(c->pipeline(with_run_namespace(run_id, {"SMEMBERS", run_nodes_key(run_id)}))));
  if (ns_) {
    KESTAL_TRY_ASSIGN(auto stored_ns, detail::client(redis::optional_text_of(*first.front())));
    if (!namespace_matches(stored_ns)) return std::vector<WorkflowNode>{};
  }
  KESTAL_TRY_ASSIGN(auto names, detail::strings_reply(first.back()));
  std::vector<WorkflowNode> out;
  if (names.empty()) return out;
  std::vector<Command> cmds;
  cmds.reserve(names.size());
  for (const auto& name : names) cmds.push_back({"HGETALL", node_key(run_id, name)});
  KESTAL_TRY_ASSIGN(auto replies, detail::client(c->pipeline(cmds)));
  out.reserve(replies.size());
  for (const auto& reply : replies) {
    KESTAL_TRY_ASSIGN(auto fields, detail::hash_from_reply(*reply));
    if (fields.empty()) continue;  // a name whose hash is gone
    // A hash that is present but cannot be read fails the whole listing; only an empty one is
    // skipped.
    KESTAL_TRY_ASSIGN(auto node, detail::node_from_hash(fields));
    out.push_back(std::move(node));
  }
  return out;
}

// The filter runs here, after list_nodes has read every node of the run, so a narrow prefix costs
// as much as a full listing. The comparison is by bytes and case-sensitive, and an empty prefix
// keeps all nodes.
Result<std::vector<WorkflowNode>> RedisWorkflowStore::list_nodes_with_prefix(std::string_view run_id,
                                                                             std::string_view prefix) {
  KESTAL_TRY_ASSIGN(auto nodes, list_nodes(run_id));
  std::erase_if(nodes, [&](const WorkflowNode& n) { return !n.node_name.starts_with(prefix); });
  return nodes;
}

Result<void> RedisWorkflowStore::insert_node(const WorkflowNode& node) { return insert_nodes({node}); }

// All nodes go in or none is sent: one run out of sight fails the call before the transaction is
// built. The nodes may belong to different runs.
Result<void> RedisWorkflowStore::insert_nodes(const std::vector<WorkflowNode>& nodes) {
  if (nodes.empty()) return {};
  KESTAL_TRY_ASSIGN(auto c, connect());
  // Every distinct run must be visible before anything is written.
  std::vector<std::string_view> runs;
  // The views point into the strings of `nodes`, which outlives both containers. The set drops
  // repeats while the vector keeps first-seen order: nodes of runs a, b, a ask for a, b.
  // visible[i] therefore answers for runs[i], and the error names the first unseen run in the
  // caller's order.
  std::unordered_set<std::string_view> asked;
  for (const auto& n : nodes)
    if (asked.insert(n.run_id).second) runs.push_back(n.run_id);
  KESTAL_TRY_ASSIGN(auto visible, runs_visible(*c, runs));
  for (std::size_t i = 0; i < runs.size(); ++i)
    if (!visible[i]) return std::unexpected(run_not_found(runs[i]));
  // A node is its (run, name) key: a second insert of one writes its fields
  // over the stored hash, and the name is a set member once.
  std::vector<Command> cmds;
  // Two commands per node: 3 nodes make 6, and exec_transaction adds MULTI and EXEC for 8.
  cmds.reserve(2 * nodes.size());
  for (const auto& n : nodes) {
    Command hset{"HSET", node_key(n.run_id, n.node_name)};
    // Absent optional values add no arguments and HSET leaves unnamed fields alone, so inserting a
    // node again without, say, a result hash does not clear a stored one.
    detail::append_node_fields(n, hset);
    cmds.push_back(std::move(hset));
    cmds.push_back({"SADD", run_nodes_key(n.run_id), n.node_name});
  }
  // The hash and the set member are written in the same transaction, because list_nodes finds
  // nodes only through the set.
  return detail::exec_transaction(*c, cmds);
}

Result<void> RedisWorkflowStore::set_node_job_id(std::string_view run_id, std::string_view node_name,
                                                 std::string_view job_id) {
  return update_node(run_id, node_name, {{"job_id", std::string(job_id)}});
}

Result<void> RedisWorkflowStore::set_node_status(std::string_view run_id, std::string_view node_name,
                                                 WorkflowNodeStatus status) {
  return update_node(run_id, node_name, {{"status", std::string(status_name(status))}});
}

// Status and start time travel in one update_node call rather than through set_node_status and a
// second write.
Result<void> RedisWorkflowStore::set_node_running(std::string_view run_id, std::string_view node_name,
                                                  std::int64_t started_at) {
  return update_node(run_id, node_name, {{"status", "running"}, {"started_at", decimal(started_at)}});
}

Result<void> RedisWorkflowStore::complete_node(std::string_view run_id, std::string_view node_name,
                                               std::int64_t completed_at, std::optional<std::string_view> result_hash) {
  // The keys are views of string literals, which live for the whole program; the values are owned
  // strings. Completing at 1700 without a hash passes status "completed" and completed_at "1700"
  // only.
  std::vector<std::pair<std::string_view, std::string>> fields{{"status", "completed"},
                                                               {"completed_at", decimal(completed_at)}};
  // Without a hash a stored one is kept.
  if (result_hash) fields.emplace_back("result_hash", std::string(*result_hash));
  return update_node(run_id, node_name, std::move(fields));
}

// Unlike complete_node, this takes no time and passes no completed_at.
Result<void> RedisWorkflowStore::fail_node(std::string_view run_id, std::string_view node_name,
                                           std::string_view error) {
  return update_node(run_id, node_name, {{"status", "failed"}, {"error", std::string(error)}});
}

Result<void> RedisWorkflowStore::set_node_fan_out_count(std::string_view run_id, std::string_view node_name,
                                                        std::int32_t count) {
  return update_node(run_id, node_name, {{"fan_out_count", decimal(count)}, {"status", "running"}});
}

// The field name given on its own is the one the claim turns on, and the braces hold what is
// written. The bool is claim_node's answer, passed on unchanged.
Result<bool> RedisWorkflowStore::claim_node_job(std::string_view run_id, std::string_view node_name,
                                                std::string_view job_id) {
  return claim_node(run_id, node_name, "job_id", {{"job_id", std::string(job_id)}});
}

// Passes the same two fields as set_node_fan_out_count, but through claim_node, so the caller
// learns from the bool whether its count was taken.
Result<bool> RedisWorkflowStore::claim_fan_out(std::string_view run_id, std::string_view node_name,
                                               std::int32_t count) {
  return claim_node(run_id, node_name, "fan_out_count", {{"fan_out_count", decimal(count)}, {"status", "running"}});
}

Result<bool> RedisWorkflowStore::finish_fan_out_parent(std::string_view run_id, std::string_view node_name,
                                                       bool succeeded, std::optional<std::string_view> error,
                                                       std::int64_t completed_at) {
  std::vector<std::string> args;
  args.reserve(5);
  // A script reads its arguments by position, so the namespace part must stay first, followed by
  // flag, time and error in this order.
  push_namespace(args);
  args.emplace_back(succeeded ? "1" : "0");
  args.push_back(decimal(completed_at));
  // The error is sent on success too, which keeps the number of arguments the same; a caller that
  // gives none sends the default text.
  args.emplace_back(error.value_or(kFanOutChildFailed));
  KESTAL_TRY_ASSIGN(auto c, connect());
  if (!run_id_form(run_id)) return false;
  // The status test and the write are one script call: of concurrent callers
  // exactly one finishes the parent. A missing node answers false and is not
  // created.
  return detail::client(redis::script_flag(
      redis::eval(*c, finish_fan_out_, {node_key(run_id, node_name), run_key(run_id)}, args)));
}

// Opens the compensation of a node; set_node_compensated or set_node_compensation_failed closes
// it, and both record compensation_completed_at.
Result<void> RedisWorkflowStore::set_node_compensation_job(std::string_view run_id, std::string_view node_name,
                                                           std::string_view compensation_job_id,
                                                           std::int64_t started_at) {
  return update_node(run_id, node_name,
                     {{"status", "compensating"},
                      {"compensation_job_id", std::string(compensation_job_id)},
                      {"compensation_started_at", decimal(started_at)}});
}

Result<void> RedisWorkflowStore::set_node_compensated(std::string_view run_id, std::string_view node_name,
                                                      std::int64_t completed_at) {
  return update_node(run_id, node_name,
                     {{"status", "compensated"}, {"compensation_completed_at", decimal(completed_at)}});
}

// The message goes to compensation_error, apart from the error field fail_node writes, so this
// call does not replace the node's original failure text.
Result<void> RedisWorkflowStore::set_node_compensation_failed(std::string_view run_id, std::string_view node_name,
                                                              std::string_view error, std::int64_t completed_at) {
  return update_node(run_id, node_name,
                     {{"status", "compensation_failed"},
                      {"compensation_completed_at", decimal(completed_at)},
                      {"compensation_error", std::string(error)}});
}

}  // namespace kestal::workflow
