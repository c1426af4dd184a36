// The core migrations after the first one, and the ordered list of all of them.
#include <fmt/format.h>

#include "columns.hpp"
#include "kestal/schema/core_migrations.hpp"
#include "kestal/schema/statements.hpp"

namespace kestal::schema {

using namespace cols;

namespace {

using Out = std::vector<MigrationStatement>;

sql::Expr c(const char* table, const char* column) { return sql::col(table, column); }

MigrationStatement index(sql::Dialect d, const char* name, const char* table, std::vector<sql::IndexColumn> columns,
                         std::optional<sql::Expr> where = std::nullopt, bool unique = false) {
  return {sql::create_index(d,
                            sql::IndexDef{name, table, std::move(columns), unique, std::move(where), true}),
          ToleratedError::None};
}

MigrationStatement table(sql::Dialect d, sql::TableDef t) {
  return {sql::create_table(d, t), ToleratedError::None};
}

// An index a migration made only of index changes builds: on a filled
// PostgreSQL table the runner builds it concurrently.
MigrationStatement built_index(sql::Dialect d, const char* name, const char* table,
                               std::vector<sql::IndexColumn> columns, std::optional<sql::Expr> where = std::nullopt) {
  sql::IndexDef def{name, table, std::move(columns), false, std::move(where), true};
  MigrationStatement out{sql::create_index(d, def), ToleratedError::None, IndexChange{IndexChange::Kind::Build, name, table, {}}};
  if (d == sql::Dialect::Postgres) {
    def.concurrently = true;
    out.index->concurrent_sql = sql::create_index(d, def);
  }
  return out;
}

MigrationStatement dropped_index(sql::Dialect d, const char* name, const char* table) {
  return {sql::drop_index(name), ToleratedError::None,
          IndexChange{IndexChange::Kind::Drop, name, table,
                      d == sql::Dialect::Postgres ? sql::drop_index(name, true, true) : std::string()}};
}

// An index that takes the place of another: the new one is made first, so
// that the reads the old one served always have one of the two.
struct Replaced {
  const char* old_name;
  const char* name;
  const char* table;
  std::vector<sql::IndexColumn> columns;
};

Out replace_indexes(sql::Dialect d, std::vector<Replaced> list) {
  Out out;
  for (auto& r : list) {
    out.push_back(built_index(d, r.name, r.table, std::move(r.columns)));
    out.push_back(dropped_index(d, r.old_name, r.table));
  }
  return out;
}

}  // namespace

Out migration_0002_up(sql::Dialect d) {
  return {built_index(d, "idx_jobs_created_at", "jobs", {{"created_at"}}),
          built_index(d, "idx_dead_letter_namespace", "dead_letter", {{"namespace"}})};
}

Out migration_0003_up(sql::Dialect d) {
  return {built_index(d, "idx_job_errors_failed_at", "job_errors", {{"failed_at"}}),
          built_index(d, "idx_dead_letter_ttl", "dead_letter", {{"failed_at"}},
                      sql::is_not_null(c("dead_letter", "result_ttl_ms"))),
          built_index(d, "idx_archived_jobs_ttl", "archived_jobs", {{"completed_at"}},
                      sql::is_not_null(c("archived_jobs", "result_ttl_ms"))),
          built_index(d, "idx_workers_last_heartbeat", "workers", {{"last_heartbeat"}})};
}

// Storage parameters exist on PostgreSQL only; the texts are fixed.
Out migration_0004_up(sql::Dialect d) {
  Out out;
  if (d != sql::Dialect::Postgres) return out;
  out.push_back({fmt::format("ALTER TABLE {} SET (fillfactor = {})", "jobs", 85), ToleratedError::None});
  out.push_back({fmt::format("ALTER TABLE {} SET (fillfactor = {})", "workers", 70), ToleratedError::None});
  constexpr const char* kVacuum =
      "autovacuum_vacuum_scale_factor = 0.02, autovacuum_vacuum_threshold = 1000, "
      "autovacuum_analyze_scale_factor = 0.02";
  for (const char* t : {"jobs", "archived_jobs", "dead_letter", "task_logs", "task_metrics", "job_errors"})
    out.push_back({fmt::format("ALTER TABLE {} SET ({})", t, kVacuum), ToleratedError::None});
  return out;
}

Out migration_0005_up(sql::Dialect d) {
  return {table(d, {"topic_messages",
                     {key("id"), req("topic", K::Text), req("payload", K::Blob), opt("metadata", K::Text),
                      opt("notes", K::Text), req("created_at", K::BigInt), opt("expires_at", K::BigInt)},
                     {},
                     true}),
          index(d, "idx_topic_messages_topic_id", "topic_messages", {{"topic"}, {"id"}}),
          index(d, "idx_topic_messages_expires_at", "topic_messages", {{"expires_at"}}),
          add_column_statement(d, "topic_subscriptions", req("mode", K::Text, "fanout")),
          add_column_statement(d, "topic_subscriptions", opt("cursor", K::Text))};
}

Out migration_0006_up(sql::Dialect d) {
  return {table(d, {"topics",
                     {key("name"), req("mode", K::Text, "log"), opt("retention_ms", K::BigInt),
                      req("created_at", K::BigInt)},
                     {},
                     true})};
}

Out migration_0007_up(sql::Dialect d) {
  return {table(d, {"topic_deliveries",
                     {req("topic", K::Text), req("subscription_name", K::Text), req("message_id", K::Text),
                      req("acked", K::Boolean, false), req("attempts", K::Integer, std::int64_t{0}),
                      req("lease_expires_at", K::BigInt, std::int64_t{0}),
                      req("delivered_at", K::BigInt, std::int64_t{0})},
                     {"topic", "subscription_name", "message_id"},
                     true}),
          index(d, "idx_topic_deliveries_sub_lease", "topic_deliveries",
                {{"topic"}, {"subscription_name"}, {"lease_expires_at"}})};
}

Out migration_0008_up(sql::Dialect d) {
  return {add_column_statement(d, "task_logs", opt("namespace", K::Text)),
          add_column_statement(d, "task_metrics", opt("namespace", K::Text)),
          index(d, "idx_task_logs_namespace_logged_at", "task_logs", {{"namespace"}, {"logged_at"}}),
          index(d, "idx_task_metrics_namespace_recorded_at", "task_metrics", {{"namespace"}, {"recorded_at"}})};
}

Out migration_0009_up(sql::Dialect d) {
  return {add_column_statement(d, "workers", opt("sdk", K::Text)),
          add_column_statement(d, "workers", opt("sdk_version", K::Text))};
}

Out migration_0010_up(sql::Dialect d) {
  return {add_column_statement(d, "jobs", opt("debounce_key", K::Text)),
          index(d, "idx_jobs_debounce_key", "jobs", {{"namespace"}, {"debounce_key"}},
                sql::and_(sql::is_not_null(c("jobs", "debounce_key")), sql::eq(c("jobs", "status"), sql::int4(0))))};
}

Out migration_0011_up(sql::Dialect d) {
  // Dead letters shed by admission control (CoDel or a rate limit) are marked
  // as such; the escaped underscore keeps "ratexlimit:" out.
  const auto error = c("dead_letter", "error");
  const auto unshed = sql::eq(c("dead_letter", "shed"), sql::boolean(false));
  return {add_column_statement(d, "dead_letter", req("shed", K::Boolean, false)),
          index(d, "idx_dead_letter_retry", "dead_letter", {{"namespace"}, {"failed_at"}}, unshed),
          update_statement(d, sql::SchemaUpdate{"dead_letter", "shed", sql::boolean(true),
                                                 sql::and_(unshed, sql::or_(sql::like_escaped(error, sql::text("codel:%")),
                                                                            sql::like_escaped(error, sql::text("rate\\_limit:%"))))})};
}

Out migration_0012_up(sql::Dialect d) { return {add_column_statement(d, "workers", opt("registry_fingerprint", K::Text))}; }

Out migration_0013_up(sql::Dialect d) {
  return {table(d, {"job_steps",
                     {key("id"), req("job_id", K::Text), opt("namespace", K::Text), req("step_key", K::Text),
                      req("seq", K::Integer), req("kind", K::Text, "run"), opt("result", K::Binary1),
                      req("result_len", K::Integer, std::int64_t{0}), opt("wake_at", K::BigInt),
                      req("created_at", K::BigInt)},
                     {},
                     true}),
          index(d, "idx_job_steps_job_seq", "job_steps", {{"job_id"}, {"seq"}}, std::nullopt, true),
          index(d, "idx_job_steps_job_key", "job_steps", {{"job_id"}, {"step_key"}}, std::nullopt, true),
          index(d, "idx_job_steps_job_id", "job_steps", {{"job_id"}})};
}

Out migration_0014_up(sql::Dialect d) { return {add_column_statement(d, "dead_letter", opt("origin_job_id", K::Text))}; }

Out migration_0015_up(sql::Dialect d) { return {add_column_statement(d, "dead_letter", opt("job_metadata", K::Text))}; }

Out migration_0016_up(sql::Dialect d) { return {add_column_statement(d, "execution_claims", opt("epoch", K::BigInt))}; }

// A unique key is unique among the active jobs of one namespace; no namespace
// and the empty namespace are told apart by the first expression.
Out migration_0017_up(sql::Dialect d) {
  return {add_column_statement(d, "jobs", opt("unique_key", K::Text)),
          {sql::drop_index("idx_jobs_unique_key"), ToleratedError::None},
          {"CREATE UNIQUE INDEX IF NOT EXISTS idx_jobs_unique_key ON jobs ((namespace IS NULL), "
           "COALESCE(namespace, ''), unique_key) WHERE unique_key IS NOT NULL AND status IN (0, 1)",
           ToleratedError::None}};
}

// Claims walk a queue's Pending jobs best first: priority, then due time, then
// id. With the id in the index the walk reads the first rows in that order and
// stops at its limit; without it both engines read and sort every due job of
// the queue on each claim. The new index begins with the old one's columns, so
// the old one only costs writes and goes.
Out migration_0018_up(sql::Dialect d) {
  return {built_index(d, "idx_jobs_claim", "jobs", {{"queue"}, {"status"}, {"priority", true}, {"scheduled_at"}, {"id"}}),
          dropped_index(d, "idx_jobs_dequeue", "jobs")};
}

// A publish retried with its idempotency key must not append its message
// twice: the key is kept on the message, unique within its topic.
Out migration_0019_up(sql::Dialect d) {
  return {add_column_statement(d, "topic_messages", opt("idempotency_key", K::Text)),
          index(d, "idx_topic_messages_idempotency", "topic_messages", {{"topic"}, {"idempotency_key"}},
                sql::is_not_null(c("topic_messages", "idempotency_key")), true)};
}

// A cascade that ends the jobs waiting on a job ended without success runs in
// steps of its own after that end commits. The end leaves a row here, in its
// own transaction, naming the jobs the cascade starts from; the last step
// removes it. A row the call that wrote it no longer holds (its lease,
// `held_until`, has run out) is a cascade cut short: the workers' maintenance
// finishes it.
Out migration_0020_up(sql::Dialect d) {
  return {table(d, {"job_cascades",
                    {key("id"), req("reason", K::Text), req("roots", K::Text), req("held_until", K::BigInt)},
                    {},
                    true}),
          index(d, "idx_job_cascades_held_until", "job_cascades", {{"held_until"}})};
}

// The listings of finished jobs read newest first under a filter by status,
// queue and status, or namespace (the dead letters by task or namespace, by
// failure time): with the time at the end of the index that serves the
// filter, both engines read the rows of one page in order and stop at its
// limit, instead of reading and sorting every row the filter holds; only rows
// of one time are sorted among themselves, by id. Each new index begins with
// the columns of the one it replaces, so the old one only costs writes and
// goes; each entry grows by one integer. The live table keeps its indexes:
// every enqueue and claim writes them.
Out migration_0021_up(sql::Dialect d) {
  return replace_indexes(
      d, {{"idx_archived_jobs_status", "idx_archived_jobs_status_created", "archived_jobs", {{"status"}, {"created_at"}}},
          {"idx_archived_jobs_queue_status", "idx_archived_jobs_queue_status_created", "archived_jobs",
           {{"queue"}, {"status"}, {"created_at"}}},
          {"idx_archived_jobs_namespace", "idx_archived_jobs_namespace_created", "archived_jobs",
           {{"namespace"}, {"created_at"}}},
          {"idx_dead_letter_task", "idx_dead_letter_task_failed", "dead_letter", {{"task_name"}, {"failed_at"}}},
          {"idx_dead_letter_namespace", "idx_dead_letter_namespace_failed", "dead_letter",
           {{"namespace"}, {"failed_at"}}}});
}

// The archive by completion time ends with the id: its listings order the
// jobs of one time by id and take a cursor as one row comparison on
// (completed_at, id), so both engines start a page at the cursor and read
// only its rows, however many jobs share one completed_at (a purge, a
// revocation or an expiry stamps every job it ends with the call's time),
// instead of reading and sorting every job of the cursor's time. The other
// listing indexes keep their columns: the rows that share a time there are
// one millisecond's enqueues (or failures), which a page sorts among
// themselves, and an id in each of their entries would cost every enqueue
// and completion.
Out migration_0022_up(sql::Dialect d) {
  return replace_indexes(d, {{"idx_archived_jobs_completed", "idx_archived_jobs_completed_id", "archived_jobs",
                              {{"completed_at"}, {"id"}}}});
}

// Who holds a cascade's lease, so that a cascade whose caller has died is
// taken at once rather than when its lease runs out: `holder` names the
// caller (its process on SQLite, its connection's backend on PostgreSQL) and
// `lease` the call's own mark, which every step of the holder checks, so that
// a caller whose cascade was taken from it stops. Rows of before have neither
// and keep the lease's rule.
Out migration_0023_up(sql::Dialect d) {
  return {add_column_statement(d, "job_cascades", opt("holder", K::Text)),
          add_column_statement(d, "job_cascades", opt("lease", K::Text))};
}

// The set a bulk cancellation ends (a queue's jobs, a task's) and the text it
// writes for them, on the row of the cascade it leaves: whoever finishes that
// cascade ends a job of the set it reaches with the set's text, as the call
// itself would have. Rows of before, and the cascades of one job's end, have
// none.
Out migration_0024_up(sql::Dialect d) {
  return {add_column_statement(d, "job_cascades", opt("set_by", K::Text)),
          add_column_statement(d, "job_cascades", opt("set_name", K::Text)),
          add_column_statement(d, "job_cascades", opt("set_error", K::Text))};
}

// Every listing ordered by a time then by the id has an index that ends in
// the id: the jobs of one time (a batch enqueue stores thousands a
// millisecond, a purge finishes as many) are then read in the listing's
// whole order and a page stops at its limit, instead of sorting every job of
// the page's time; a keyset cursor starts the range at its own row. Each new
// index begins with the columns of the one it replaces, which goes: the live
// table keeps its number of indexes, and an enqueue writes one id more in
// one entry.
Out migration_0025_up(sql::Dialect d) {
  return replace_indexes(
      d, {{"idx_jobs_created_at", "idx_jobs_created_id", "jobs", {{"created_at"}, {"id"}}},
          {"idx_archived_jobs_created_at", "idx_archived_jobs_created_id", "archived_jobs", {{"created_at"}, {"id"}}},
          {"idx_archived_jobs_status_created", "idx_archived_jobs_status_created_id", "archived_jobs",
           {{"status"}, {"created_at"}, {"id"}}},
          {"idx_archived_jobs_queue_status_created", "idx_archived_jobs_queue_status_created_id", "archived_jobs",
           {{"queue"}, {"status"}, {"created_at"}, {"id"}}},
          {"idx_archived_jobs_namespace_created", "idx_archived_jobs_namespace_created_id", "archived_jobs",
           {{"namespace"}, {"created_at"}, {"id"}}},
          {"idx_dead_letter_failed_at", "idx_dead_letter_failed_id", "dead_letter", {{"failed_at"}, {"id"}}},
          {"idx_dead_letter_task_failed", "idx_dead_letter_task_failed_id", "dead_letter",
           {{"task_name"}, {"failed_at"}, {"id"}}},
          {"idx_dead_letter_namespace_failed", "idx_dead_letter_namespace_failed_id", "dead_letter",
           {{"namespace"}, {"failed_at"}, {"id"}}}});
}

const std::vector<Migration>& core_migrations() {
  static const auto& list = *new std::vector<Migration>{
      {"0001_initial", migration_0001_up},
      {"0002_scaling_indexes", migration_0002_up},
      {"0003_retention_indexes", migration_0003_up},
      {"0004_postgres_tuning", migration_0004_up},
      {"0005_topic_messages", migration_0005_up},
      {"0006_topics", migration_0006_up},
      {"0007_topic_deliveries", migration_0007_up},
      {"0008_observability_namespace", migration_0008_up},
      {"0009_worker_sdk", migration_0009_up},
      {"0010_debounce", migration_0010_up},
      {"0011_dlq_shed", migration_0011_up},
      {"0012_worker_registry_fingerprint", migration_0012_up},
      {"0013_job_steps", migration_0013_up},
      {"0014_dead_letter_origin", migration_0014_up},
      {"0015_dead_letter_job_metadata", migration_0015_up},
      {"0016_claim_epoch", migration_0016_up},
      {"0017_unique_key_namespace", migration_0017_up},
      {"0018_claim_order_index", migration_0018_up},
      {"0019_topic_message_idempotency", migration_0019_up},
      {"0020_job_cascades", migration_0020_up},
      {"0021_listing_order_indexes", migration_0021_up},
      {"0022_archive_completion_id_index", migration_0022_up},
      {"0023_cascade_holders", migration_0023_up},
      {"0024_cascade_sets", migration_0024_up},
      {"0025_listing_time_id_indexes", migration_0025_up},
  };
  return list;
}

}  // namespace kestal::schema
