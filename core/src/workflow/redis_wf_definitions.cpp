// Definitions of the Redis workflow store: a hash per definition and a sorted
// set per name, scored by version.
#include <hiredis/hiredis.h>

#include <fmt/format.h>

#include "kestal/workflow/step_metadata.hpp"
#include "redis_wf_encoding.hpp"
#include "redis_wf_io.hpp"
#include "redis_wf_store.hpp"

namespace kestal::workflow {

namespace redis = storage::redis;

Result<std::optional<WorkflowDefinition>> RedisWorkflowStore::read_definition(Connection& c, std::string_view id) {
  KESTAL_TRY_ASSIGN(auto reply, detail::client(c.raw({"HGETALL", def_key(id)})));
  KESTAL_TRY_ASSIGN(auto fields, detail::hash_from_reply(*reply));
  if (fields.empty()) return std::nullopt;
  KESTAL_TRY_ASSIGN(auto def, detail::definition_from_hash(fields));
  return def;
}

Result<std::optional<WorkflowDefinition>> RedisWorkflowStore::get_definition(std::string_view id) {
  KESTAL_TRY_ASSIGN(auto c, connect());
  return read_definition(*c, id);
}

Result<std::optional<WorkflowDefinition>> RedisWorkflowStore::get_definition_by_name(
    std::string_view name, std::optional<std::int32_t> version) {
  KESTAL_TRY_ASSIGN(auto c, connect());
  // Equal versions (possible only in data written by other means) go by id:
  // the smallest for an exact version, the largest for the newest.
  const Command cmd = version ? Command{"ZRANGEBYSCORE", def_by_name_key(name), detail::i64_text(*version),
                                        detail::i64_text(*version)}
                              : Command{"ZREVRANGE", def_by_name_key(name), "0", "0"};
  KESTAL_TRY_ASSIGN(auto reply, detail::client(c->raw(cmd)));
  KESTAL_TRY_ASSIGN(auto ids, detail::strings_reply(reply));
  if (ids.empty()) return std::nullopt;
  return read_definition(*c, ids.front());
}

Result<WorkflowDefinition> RedisWorkflowStore::insert_definition(const WorkflowDefinition& def) {
  std::vector<std::string> args;
  args.reserve(15);
  args.push_back(def.id);
  args.push_back(detail::i64_text(def.version));
  args.push_back(def_key(""));
  detail::append_definition_fields(def, write_step_metadata_map(def.step_metadata), args);
  KESTAL_TRY_ASSIGN(auto c, connect());
  // One script looks for the name and version and stores the definition only
  // when they are free: of two concurrent first submissions one stores, the
  // other gets the stored definition back (the caller compares the two), and
  // two different graphs never share a name and version.
  KESTAL_TRY_ASSIGN(auto reply, detail::client(redis::eval(*c, insert_definition_,
                                                           {def_key(def.id), def_by_name_key(def.name)}, args)));
  const redisReply& r = *reply;
  if (r.type != REDIS_REPLY_ARRAY || r.elements != 2 || r.element[0]->type != REDIS_REPLY_INTEGER)
    return std::unexpected(CoreError::other("unexpected reply of the definition insert"));
  KESTAL_TRY_ASSIGN(auto stored_id, detail::client(redis::text_of(*r.element[1])));
  switch (r.element[0]->integer) {
    case 1: return def;
    case 2: return std::unexpected(CoreError::other(fmt::format("workflow definition id already taken: {}", def.id)));
    default: break;
  }
  KESTAL_TRY_ASSIGN(auto stored, read_definition(*c, stored_id));
  if (!stored)
    return std::unexpected(CoreError::other(
        fmt::format("workflow definition {} v{} conflicted on insert but is no longer stored", def.name, def.version)));
  return std::move(*stored);
}

}  // namespace kestal::workflow
