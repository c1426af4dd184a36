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
// multi-key inserts are MULTI/EXEC transactions. The store works through the
// queue backend's link (kestal/storage/redis/link.hpp): the backend's pool of
// connections and its key prefix. Each operation holds one connection for its
// duration, and any number of threads may call one store at once.
//
//   KESTAL_TRY_ASSIGN(auto opened, storage::open_redis_shared("redis://127.0.0.1:6379/0"));
//   auto store = workflow_store_of(opened, std::nullopt);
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
#include "kestal/storage/redis/link.hpp"
#include "kestal/storage/redis/open.hpp"
#include "kestal/workflow/store.hpp"

namespace kestal::workflow {

// A store over the backend's link, writing every key under the link's key
// prefix (the queue's, "kestal:", carrying its own trailing ':'), confined to
// namespace `ns` when one is given. Nothing is sent to the server here.
// Redis has no schema: migrate() applies nothing.
std::shared_ptr<WorkflowStore> redis_workflow_store(storage::redis::RedisLink link, std::optional<std::string> ns);

// The workflow store of a queue storage opened on Redis, on its connections.
std::shared_ptr<WorkflowStore> workflow_store_of(const storage::OpenedRedis& opened, std::optional<std::string> ns);

}  // namespace kestal::workflow
