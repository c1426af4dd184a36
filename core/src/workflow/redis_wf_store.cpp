// Opening the Redis workflow store, its connections, keys and visibility rule,
// and the guarded node update every single-node operation goes through.
#include "redis_wf_store.hpp"

#include <fmt/format.h>

#include "kestal/storage/redis/keys.hpp"
#include "kestal/storage/redis/open.hpp"
#include "kestal/workflow/error.hpp"
#include "kestal/workflow/redis_store.hpp"
#include "redis_scripts.hpp"
#include "redis_wf_encoding.hpp"
#include "redis_wf_io.hpp"

namespace kestal::workflow {

namespace redis = storage::redis;

std::shared_ptr<WorkflowStore> redis_workflow_store(redis::RedisLink link, std::optional<std::string> ns) {
  return std::make_shared<RedisWorkflowStore>(std::move(link), std::move(ns));
}

// Shares the link of an already opened backend, so the workflow keys sit under the same prefix as
// that backend's other keys.
std::shared_ptr<WorkflowStore> workflow_store_of(const storage::OpenedRedis& opened, std::optional<std::string> ns) {
  return redis_workflow_store(opened.link, std::move(ns));
}

// prefix_ is read from the member link_, not from the parameter, which has been moved from by
// then. This relies on link_ being declared before prefix_ in the class, because members are
// initialised in declaration order.
RedisWorkflowStore::RedisWorkflowStore(redis::RedisLink link, std::optional<std::string> ns)
    : link_(std::move(link)),
      prefix_(link_.key_prefix()),
      ns_(std::move(ns)),
      hset_if_visible_(redis_lua::wf_hset_if_visible),
      finish_fan_out_(redis_lua::wf_finish_fan_out),
      claim_node_(redis_lua::wf_claim_node),
      set_run_state_(redis_lua::wf_set_run_state),
      finalize_run_(redis_lua::wf_finalize_run),
      insert_definition_(redis_lua::wf_insert_definition) {}

// Rewraps a failed acquire with the "redis conn: " prefix. The caller must keep the returned lease
// alive for as long as it uses the connection.
Result<RedisWorkflowStore::Lease> RedisWorkflowStore::connect() {
  auto lease = link_.acquire();
  if (!lease) return std::unexpected(CoreError::other("redis conn: " + lease.error().message()));
  return std::move(*lease);
}

// With the prefix "app:", key("wf:run:", "42") gives "app:wf:run:42". No separator is added
// between the parts, so the literal passed as `a` has to end in its own ':'.
std::string RedisWorkflowStore::key(std::string_view a, std::string_view b) const {
  std::string k;
  k.reserve(prefix_.size() + a.size() + b.size());
  k.append(prefix_).append(a).append(b);
  return k;
}

bool RedisWorkflowStore::run_id_form(std::string_view run_id) { return redis::is_job_id(run_id); }

// Does not test the run id itself: claim_node and update_node call run_id_form before they build
// this key.
std::string RedisWorkflowStore::node_key(std::string_view run_id, std::string_view name) const {
  std::string k = key("wf:node:", run_id);
  k.push_back(':');
  k.append(name);
  return k;
}

// A store without a namespace sees every run. A store with namespace "a" sees a run stored under
// "a", but neither one stored under "b" nor one with no namespace field.
bool RedisWorkflowStore::namespace_matches(const std::optional<std::string>& stored) const {
  return !ns_ || (stored && *stored == *ns_);
}

Result<std::vector<bool>> RedisWorkflowStore::runs_visible(Connection& c,
                                                           const std::vector<std::string_view>& run_ids) {
  // Without a namespace nothing is read, so true here does not prove that a run exists.
  if (!ns_) return std::vector<bool>(run_ids.size(), true);
  std::vector<Command> cmds;
  cmds.reserve(run_ids.size());
  for (auto id : run_ids) cmds.push_back({"HGET", run_key(id), "namespace"});
  KESTAL_TRY_ASSIGN(auto replies, detail::client(c.pipeline(cmds)));
  std::vector<bool> out;
  out.reserve(replies.size());
  // Replies come back in command order, so out[i] answers for run_ids[i]. One reply that cannot be
  // read fails the whole call rather than shifting the later answers.
  for (const auto& r : replies) {
    KESTAL_TRY_ASSIGN(auto stored, detail::client(redis::optional_text_of(*r)));
    out.push_back(namespace_matches(stored));
  }
  return out;
}

std::vector<storage::redis::Command> RedisWorkflowStore::with_run_namespace(std::string_view run_id,
                                                                           Command cmd) const {
  std::vector<Command> cmds;
  cmds.reserve(2);
  // The number of replies depends on the store: two with a namespace, the namespace first, and one
  // without. The reply to `cmd` is the last one in both cases.
  if (ns_) cmds.push_back({"HGET", run_key(run_id), "namespace"});
  cmds.push_back(std::move(cmd));
  return cmds;
}

void RedisWorkflowStore::push_namespace(std::vector<std::string>& args) const {
  // Both arguments are pushed even without a namespace, so whatever follows keeps the same
  // position in the script's argument list.
  args.emplace_back(ns_ ? "1" : "0");
  args.push_back(ns_.value_or(""));
}

Result<bool> RedisWorkflowStore::claim_node(std::string_view run_id, std::string_view node_name,
                                            std::string_view guard_field,
                                            std::vector<std::pair<std::string_view, std::string>> fields) {
  std::vector<std::string> args;
  // Three fixed arguments, the two from push_namespace and the guard field, then a name and a
  // value per pair: two fields make 3 + 2 * 2 = 7.
  args.reserve(3 + 2 * fields.size());
  push_namespace(args);
  args.emplace_back(guard_field);
  for (auto& [field, value] : fields) {
    args.emplace_back(field);
    args.push_back(std::move(value));
  }
  KESTAL_TRY_ASSIGN(auto c, connect());
  // Tested after connecting, so a connection failure is reported as an error even for an id of the
  // wrong form. Such an id then counts as not claimed.
  if (!run_id_form(run_id)) return false;
  // The guard test and the writes are one script call: of concurrent callers
  // exactly one claims the node.
  return detail::client(
      redis::script_flag(redis::eval(*c, claim_node_, {node_key(run_id, node_name), run_key(run_id)}, args)));
}

Result<void> RedisWorkflowStore::update_node(std::string_view run_id, std::string_view node_name,
                                             std::vector<std::pair<std::string_view, std::string>> fields) {
  std::vector<std::string> args;
  args.reserve(2 + 2 * fields.size());
  push_namespace(args);
  for (auto& [field, value] : fields) {
    args.emplace_back(field);
    args.push_back(std::move(value));
  }
  KESTAL_TRY_ASSIGN(auto c, connect());
  // The visibility test, the existence test and the writes are one script
  // call: no other client can slip between them, and a missing node is never
  // created.
  bool written = false;
  // An id of the wrong form skips the script and leaves `written` false, so it ends in the same
  // NodeNotFound as a missing node or a run out of sight.
  if (run_id_form(run_id)) {
    KESTAL_TRY_ASSIGN(written, detail::client(redis::script_flag(redis::eval(
                                   *c, hset_if_visible_, {node_key(run_id, node_name), run_key(run_id)}, args))));
  }
  if (!written)
    return std::unexpected(
        WorkflowError(WorkflowError::NodeNotFound{std::string(run_id), std::string(node_name)}).core());
  return {};
}

}  // namespace kestal::workflow
