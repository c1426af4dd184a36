/*
 * Builds the statements that record, list and remove the paused flag of queues, kept as one row
 * per queue name.
 */
#include "kestal/statements/queue_state.hpp"

namespace kestal::statements {
namespace {
using namespace kestal::sql;
const Table kState{"queue_state"};
}  // namespace

// paused_at is overwritten together with the flag, also when paused is false.
Result<Statement> upsert_queue_state(Dialect d, std::string_view queue_name, bool paused, std::int64_t paused_at) {
  return Insert("queue_state", {"queue_name", "paused", "paused_at"})
      .values({text(queue_name), boolean(paused), int8(paused_at)})
      .replace_on_sqlite()
      .on_conflict_do_update_columns({"queue_name"}, {"paused", "paused_at"})
      .render(d);
}

Statement delete_queue_state(Dialect d, std::string_view queue_name) {
  return Delete("queue_state").where(eq(kState["queue_name"], text(queue_name))).render(d);
}

// Only queues that have a row can be listed, so passing false does not return queues never
// recorded here.
Statement select_paused_queue_names(Dialect d, bool paused, std::optional<std::int64_t> limit) {
  auto q = Select("queue_state", {kState["queue_name"]}).where(eq(kState["paused"], boolean(paused)));
  if (limit) q.limit(*limit);
  return q.render(d);
}

}  // namespace kestal::statements
