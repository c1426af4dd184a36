// The rest of the first migration: columns that databases of earlier releases
// lack, the core indexes, the has_deps backfill and the legacy table's drop.
#include "columns.hpp"
#include "kestal/schema/core_migrations.hpp"
#include "kestal/schema/statements.hpp"
#include "kestal/sql/query.hpp"

namespace kestal::schema {

using namespace cols;

namespace {

// The table name is a bare pointer, which holds because the entries use string literals.
struct LegacyColumn {
  const char* table;
  sql::ColumnDef column;
};

// In list order. Where a CREATE TABLE statement already has the column, the
// definition is the same, so a database of any age ends with the same columns.
std::vector<LegacyColumn> legacy_columns() {
  // The list runs on new databases as well, and some columns, such as jobs.namespace and
  // workers.tags, are defined nowhere else. The NOT NULL entries all carry a default, since rows
  // already in the table need a value when the column is added.
  return {
      {"jobs", req("cancel_requested", K::Integer, std::int64_t{0})},
      {"jobs", opt("expires_at", K::BigInt)},
      {"jobs", opt("result_ttl_ms", K::BigInt)},
      {"dead_letter", req("priority", K::Integer, std::int64_t{0})},
      {"dead_letter", req("max_retries", K::Integer, std::int64_t{3})},
      {"dead_letter", req("timeout_ms", K::BigInt, std::int64_t{300000})},
      {"dead_letter", opt("result_ttl_ms", K::BigInt)},
      {"workers", opt("tags", K::Text)},
      {"workers", opt("resources", K::Text)},
      {"workers", opt("resource_health", K::Text)},
      {"workers", req("threads", K::Integer, std::int64_t{0})},
      {"workers", opt("started_at", K::BigInt)},
      {"workers", opt("hostname", K::Text)},
      {"workers", opt("pid", K::Integer)},
      {"workers", opt("pool_type", K::Text)},
      {"periodic_tasks", opt("timezone", K::Text)},
      {"jobs", opt("namespace", K::Text)},
      {"circuit_breakers", req("half_open_max_probes", K::Integer, std::int64_t{5})},
      {"circuit_breakers", req("half_open_success_rate", K::Double, 0.8)},
      {"circuit_breakers", req("half_open_probe_count", K::Integer, std::int64_t{0})},
      {"circuit_breakers", req("half_open_success_count", K::Integer, std::int64_t{0})},
      {"circuit_breakers", req("half_open_failure_count", K::Integer, std::int64_t{0})},
      {"dead_letter", opt("namespace", K::Text)},
      {"archived_jobs", opt("namespace", K::Text)},
      {"jobs", opt("notes", K::Text)},
      {"dead_letter", opt("notes", K::Text)},
      {"archived_jobs", opt("notes", K::Text)},
      {"jobs", req("has_deps", K::Boolean, false)},
      {"dead_letter", req("dlq_retry_count", K::Integer, std::int64_t{0})},
      {"topic_subscriptions", opt("priority", K::Integer)},
      {"topic_subscriptions", opt("max_retries", K::Integer)},
      {"topic_subscriptions", opt("timeout_ms", K::BigInt)},
      {"jobs", opt("topic", K::Text)},
      {"jobs", opt("subscription_name", K::Text)},
      {"dead_letter", opt("topic", K::Text)},
      {"dead_letter", opt("subscription_name", K::Text)},
  };
}

sql::Expr c(const char* table, const char* column) { return sql::col(table, column); }

// Without a where expression the index covers the whole table; with one it covers only the
// matching rows.
sql::IndexDef index(const char* name, const char* table, std::vector<sql::IndexColumn> columns,
                    std::optional<sql::Expr> where = std::nullopt, bool unique = false) {
  return {name, table, std::move(columns), unique, std::move(where), true};
}

std::vector<sql::IndexDef> core_indexes() {
  using sql::IndexColumn;
  // The unique index on unique_key covers only jobs in status 0 or 1. A second job with the same
  // key is refused while the first is in either status, and accepted once the first has moved on,
  // so finished jobs do not block reuse. In the dequeue index, queue and status come first, so the
  // jobs of one queue in one status lie together, ordered by priority and then by scheduled_at.
  // The filters on nullable columns leave out rows that hold null there.
  return {
      index("idx_jobs_dequeue", "jobs", {{"queue"}, {"status"}, {"priority", true}, {"scheduled_at"}}),
      index("idx_jobs_status", "jobs", {{"status"}}),
      index("idx_jobs_unique_key", "jobs", {{"unique_key"}},
            sql::and_(sql::is_not_null(c("jobs", "unique_key")),
                      sql::in_list(c("jobs", "status"), sql::int4_list({0, 1}))),
            true),
      index("idx_job_errors_job_id", "job_errors", {{"job_id"}}),
      index("idx_job_deps_job_id", "job_dependencies", {{"job_id"}}),
      index("idx_job_deps_depends_on", "job_dependencies", {{"depends_on_job_id"}}),
      index("idx_task_metrics_task_name", "task_metrics", {{"task_name"}}),
      index("idx_task_metrics_recorded_at", "task_metrics", {{"recorded_at"}}),
      index("idx_replay_original", "replay_history", {{"original_job_id"}}),
      index("idx_task_logs_job_id", "task_logs", {{"job_id"}}),
      index("idx_task_logs_recorded", "task_logs", {{"logged_at"}}),
      index("idx_archived_jobs_completed", "archived_jobs", {{"completed_at"}}),
      index("idx_archived_jobs_status", "archived_jobs", {{"status"}}),
      index("idx_archived_jobs_queue_status", "archived_jobs", {{"queue"}, {"status"}}),
      index("idx_distributed_locks_expires", "distributed_locks", {{"expires_at"}}),
      index("idx_execution_claims_claimed", "execution_claims", {{"claimed_at"}}),
      index("idx_dead_letter_failed_at", "dead_letter", {{"failed_at"}}),
      index("idx_dead_letter_task", "dead_letter", {{"task_name"}}),
      index("idx_jobs_task_status", "jobs", {{"task_name"}, {"status"}}),
      index("idx_jobs_expires_at", "jobs", {{"expires_at"}}, sql::is_not_null(c("jobs", "expires_at"))),
      index("idx_jobs_namespace", "jobs", {{"namespace"}}, sql::is_not_null(c("jobs", "namespace"))),
      index("idx_archived_jobs_created_at", "archived_jobs", {{"created_at"}}),
      index("idx_archived_jobs_namespace", "archived_jobs", {{"namespace"}}),
      index("idx_topic_subs_owner", "topic_subscriptions", {{"owner_worker_id"}},
            sql::is_not_null(c("topic_subscriptions", "owner_worker_id"))),
      index("idx_jobs_subscription_status", "jobs", {{"topic"}, {"subscription_name"}, {"status"}},
            sql::is_not_null(c("jobs", "subscription_name"))),
      index("idx_dead_letter_subscription", "dead_letter", {{"topic"}, {"subscription_name"}},
            sql::is_not_null(c("dead_letter", "subscription_name"))),
  };
}

}  // namespace

// One statement is emitted per entry, whether or not the table definition already has the column,
// because the statements are generated without looking at the database.
void upgrade_legacy_columns(sql::Dialect d, std::vector<MigrationStatement>& out) {
  for (const auto& l : legacy_columns()) out.push_back(add_column_statement(d, l.table, l.column));
}

// Several of these indexes name columns that only the legacy list adds, such as topic and
// subscription_name, so this must come after upgrade_legacy_columns().
void create_core_indexes(sql::Dialect d, std::vector<MigrationStatement>& out) {
  for (const auto& i : core_indexes())
    out.push_back({sql::create_index(d, i), ToleratedError::None});
}

// True for a job with at least one row of its own in job_dependencies. If B depends on A, the row
// has B as job_id, so B gives true and A gives false. The selected column is NOT NULL, so the test
// yields true or false and never null, which the comparison in the backfill relies on.
sql::Expr has_deps_expression() {
  return sql::in_select(c("jobs", "id"), sql::Select("job_dependencies", {c("job_dependencies", "job_id")}));
}

// Builds the statement list without running anything; the order of the list is what makes it work
// on both empty and older databases. The backfill comes after the column upgrade because it writes
// has_deps, and its inequality test restricts it to rows whose value would change, so applying it
// twice alters nothing more.
std::vector<MigrationStatement> migration_0001_up(sql::Dialect d) {
  std::vector<MigrationStatement> out;
  // 17 tables, 36 legacy columns, 26 indexes, the backfill and the drop make 81. It is only a
  // capacity, so a longer list still works, at the cost of a reallocation.
  out.reserve(81);
  // Tables come first because the column additions, the indexes and the backfill all refer to
  // them.
  create_core_tables(d, out);
  upgrade_legacy_columns(d, out);
  create_core_indexes(d, out);
  // Pending jobs get has_deps from their dependency rows; other jobs keep theirs.
  out.push_back(update_statement(
      d, sql::SchemaUpdate{"jobs", "has_deps", has_deps_expression(),
                                     sql::and_(sql::eq(c("jobs", "status"), sql::int4(0)),
                                               sql::ne(c("jobs", "has_deps"), has_deps_expression()))}));
  // Nothing in this migration copies rows out of job_payloads, so whatever it holds goes with it.
  out.push_back({sql::drop_table("job_payloads"), ToleratedError::None});
  return out;
}

}  // namespace kestal::schema
