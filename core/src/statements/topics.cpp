/*
 * Builds the statements that register topics and read them back, one row per name.
 */
#include "kestal/statements/topics.hpp"

namespace kestal::statements {
namespace {

using namespace kestal::sql;

const Table kTopics{"topics"};

Select select_topic_rows() {
  return Select("topics", kTopics.cols({"name", "mode", "retention_ms", "created_at"}));
}

}  // namespace

// On conflict only mode and retention_ms change, so created_at keeps its first value. An absent
// retention_ms is written as NULL, which clears a stored one.
Result<Statement> upsert_topic(Dialect d, const TopicRow& row) {
  return Insert("topics", {"name", "mode", "retention_ms", "created_at"})
      .values({text(row.name), text(row.mode), opt_int8(row.retention_ms), int8(row.created_at)})
      .on_conflict_do_update({"name"}, {{"mode", Expr(text(row.mode))}, {"retention_ms", Expr(int8_or_null(row.retention_ms))}})
      .render(d);
}

Statement select_topics(Dialect d) { return select_topic_rows().render(d); }

Statement select_topic(Dialect d, std::string_view name) {
  return select_topic_rows().where(eq(kTopics["name"], text(name))).limit(1).render(d);
}

}  // namespace kestal::statements
