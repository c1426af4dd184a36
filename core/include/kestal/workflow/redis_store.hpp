// The workflow store on Redis, under the queue's key prefix. Every definition,
// run and node is one hash; sorted sets and sets beside them index the runs
// (all, per state, per definition, children of a parent) and a run's nodes:
//
//   <prefix>wf:def:<id>               hash     one definition
//   <prefix>wf:def:by_name:<name>     zset     definition ids, score = version
//   <prefix>wf:run:<id>               hash     one run (+ "namespace" of its writer)
//   <prefix>wf:runs:all               zset     run ids, score = created_at
//   <prefix>wf:runs:by_state:<state>  zset     run ids, score = created_at
//   <prefix>wf:runs:by_def:<def id>   zset     run ids, score = created_at
//   <prefix>wf:children:<run id>      set      child run ids
//   <prefix>wf:node:<run id>:<name>   hash     one node
//   <prefix>wf:run_nodes:<run id>     set      node names
//
// Integers are stored as decimal text, optional values only when present.
// Steps that read and then write (a definition's check-and-insert, node
// updates, a run's state move, finishing a fan-out parent) are Lua scripts;
// multi-key inserts are MULTI/EXEC transactions. The store keeps its own pool
// of connections; each operation holds one connection for its duration, and
// any number of threads may call one store at once.
//
//   KESTAL_TRY_ASSIGN(auto store, open_redis_workflow_store("redis://127.0.0.1:6379/0", "kestal:", std::nullopt));
//   KESTAL_TRY(store->insert_run(run));
//
// Differences from the SQL store, all deliberate parts of this layout:
// list_runs by definition name lists the newest version's runs only; a page of
// list_runs without a namespace is cut inside Redis before the state filter of
// a name listing, so it can come out shorter than the limit; a node is its
// (run, name) key, so a second insert of one writes over it; complete_node
// without a hash keeps a stored one; a successful finish_fan_out_parent
// removes a stored error; a second insert_run of a visible id writes over it.
//
// Errors: a connection that cannot be opened is "redis conn: Redis connection
// error: {}"; a command Redis refuses is CoreError::Other with Redis's text;
// an unreadable hash is CoreError::Serialization ("missing field '{}'",
// "invalid i64 '{}': {}", ...).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kestal/model/error.hpp"
#include "kestal/storage/redis/options.hpp"
#include "kestal/workflow/store.hpp"

namespace kestal::workflow {

// A store over the Redis server `url` names (the forms of
// storage/redis/url.hpp), writing every key under `key_prefix` (the queue's,
// "kestal:", carrying its own trailing ':'), confined to namespace `ns` when
// one is given. Nothing is sent to the server here; a URL that does not parse
// is CoreError::Config "Redis connection error: {}", as open_redis gives it.
// Redis has no schema: migrate() applies nothing.
Result<std::shared_ptr<WorkflowStore>> open_redis_workflow_store(const std::string& url,
                                                                 const std::string& key_prefix,
                                                                 std::optional<std::string> ns,
                                                                 const storage::redis::RedisOptions& options = {});

}  // namespace kestal::workflow
