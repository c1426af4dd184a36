// The seventeen core tables of the first migration, in creation order.
#include "columns.hpp"
#include "kestal/schema/core_migrations.hpp"
#include "kestal/schema/statements.hpp"

namespace kestal::schema {

using namespace cols;

namespace {

// The columns `jobs` and `archived_jobs` share (`id` to `result_ttl_ms`).
std::vector<sql::ColumnDef> job_columns() {
  // A column added here reaches both tables on a new database; existing databases get it only
  // through the legacy column list. Integer defaults are spelled std::int64_t because a plain 0
  // would be ambiguous between the overloads of req().
  return {
      key("id"),
      req("queue", K::Text, "default"),
      req("task_name", K::Text),
      req("payload", K::Blob),
      req("status", K::Integer, std::int64_t{0}),
      req("priority", K::Integer, std::int64_t{0}),
      req("created_at", K::BigInt),
      req("scheduled_at", K::BigInt),
      opt("started_at", K::BigInt),
      opt("completed_at", K::BigInt),
      req("retry_count", K::Integer, std::int64_t{0}),
      req("max_retries", K::Integer, std::int64_t{3}),
      opt("result", K::Blob),
      opt("error", K::Text),
      req("timeout_ms", K::BigInt, std::int64_t{300000}),
      opt("unique_key", K::Text),
      opt("progress", K::Integer),
      opt("metadata", K::Text),
      opt("notes", K::Text),
      req("cancel_requested", K::Integer, std::int64_t{0}),
      opt("expires_at", K::BigInt),
      opt("result_ttl_ms", K::BigInt),
  };
}

// The order of this vector is the order in which the CREATE TABLE statements are emitted.
std::vector<sql::TableDef> build_tables() {
  std::vector<sql::TableDef> t;
  auto jobs = job_columns();
  // Only the live table gets has_deps here. The archive is built from a fresh job_columns() call
  // further down, so it stays without it.
  jobs.push_back(req("has_deps", K::Boolean, false));
  t.push_back({"jobs", std::move(jobs), {}, true});
  // A dead letter has its own id, and original_job_id is not unique, so one job may have several
  // rows. The defaulted columns must match their entries in the legacy list.
  t.push_back({"dead_letter",
               {key("id"), req("original_job_id", K::Text), req("queue", K::Text), req("task_name", K::Text),
                req("payload", K::Blob), opt("error", K::Text), req("retry_count", K::Integer),
                req("failed_at", K::BigInt), opt("metadata", K::Text), opt("notes", K::Text),
                req("priority", K::Integer, std::int64_t{0}), req("max_retries", K::Integer, std::int64_t{3}),
                req("timeout_ms", K::BigInt, std::int64_t{300000}), opt("result_ttl_ms", K::BigInt)},
               {},
               true});
  // Token amounts are doubles, so a fraction of a token can be stored between refills. No column
  // has a default, so an insert must supply all of them.
  t.push_back({"rate_limits",
               {key("key"), req("tokens", K::Double), req("max_tokens", K::Double), req("refill_rate", K::Double),
                req("last_refill", K::BigInt)},
               {},
               true});
  // next_run is required while last_run may be null, so a task can be stored before its first run.
  t.push_back({"periodic_tasks",
               {key("name"), req("task_name", K::Text), req("cron_expr", K::Text), opt("args", K::Blob),
                opt("kwargs", K::Blob), req("queue", K::Text, "default"), req("enabled", K::Boolean, true),
                opt("last_run", K::BigInt), req("next_run", K::BigInt)},
               {},
               true});
  // Rows have their own id, so a job can keep one error for each of its attempts.
  t.push_back({"job_errors",
               {key("id"), req("job_id", K::Text), req("attempt", K::Integer), req("error", K::Text),
                req("failed_at", K::BigInt)},
               {},
               true});
  // Each row is one edge from a job to a job it depends on; a job with three dependencies has
  // three rows. The has_deps backfill reads the job_id side.
  t.push_back({"job_dependencies", {key("id"), req("job_id", K::Text), req("depends_on_job_id", K::Text)}, {}, true});
  // A row inserted without succeeded counts as a success, so a writer recording a failure must set
  // it explicitly.
  t.push_back({"task_metrics",
               {key("id"), req("task_name", K::Text), req("job_id", K::Text), req("wall_time_ns", K::BigInt),
                req("memory_bytes", K::BigInt, std::int64_t{0}), req("succeeded", K::Boolean, true),
                req("recorded_at", K::BigInt)},
               {},
               true});
  t.push_back({"replay_history",
               {key("id"), req("original_job_id", K::Text), req("replay_job_id", K::Text),
                req("replayed_at", K::BigInt), opt("original_result", K::Blob), opt("replay_result", K::Blob),
                opt("original_error", K::Text), opt("replay_error", K::Text)},
               {},
               true});
  t.push_back({"task_logs",
               {key("id"), req("job_id", K::Text), req("task_name", K::Text), req("level", K::Text, "info"),
                req("message", K::Text), opt("extra", K::Text), req("logged_at", K::BigInt)},
               {},
               true});
  // A row inserted with just a task name starts in state 0 with a threshold of 5, a window of 60
  // seconds and a cooldown of 5 minutes. The success rate is a fraction, not a percentage: 4
  // successes in 5 probes make 0.8. The half_open columns with defaults are repeated in the legacy
  // list and must be changed in both places.
  t.push_back({"circuit_breakers",
               {key("task_name"), req("state", K::Integer, std::int64_t{0}),
                req("failure_count", K::Integer, std::int64_t{0}), opt("last_failure_at", K::BigInt),
                opt("opened_at", K::BigInt), opt("half_open_at", K::BigInt),
                req("threshold", K::Integer, std::int64_t{5}), req("window_ms", K::BigInt, std::int64_t{60000}),
                req("cooldown_ms", K::BigInt, std::int64_t{300000}),
                req("half_open_max_probes", K::Integer, std::int64_t{5}),
                req("half_open_success_rate", K::Double, 0.8),
                req("half_open_probe_count", K::Integer, std::int64_t{0}),
                req("half_open_success_count", K::Integer, std::int64_t{0}),
                req("half_open_failure_count", K::Integer, std::int64_t{0})},
               {},
               true});
  // The remaining worker columns, such as threads and hostname, come from the legacy list, on new
  // databases too.
  t.push_back({"workers",
               {key("worker_id"), req("last_heartbeat", K::BigInt), req("queues", K::Text, "default"),
                req("status", K::Text, "active")},
               {},
               true});
  t.push_back({"queue_state",
               {key("queue_name"), req("paused", K::Boolean, false), opt("paused_at", K::BigInt)},
               {},
               true});
  t.push_back({"archived_jobs", job_columns(), {}, true});
  // The lock name is the primary key, so two owners cannot both hold a row for one lock.
  t.push_back({"distributed_locks",
               {key("lock_name"), req("owner_id", K::Text), req("acquired_at", K::BigInt),
                req("expires_at", K::BigInt)},
               {},
               true});
  // With job_id as the key, a job has at most one claim row, and a second plain insert for it
  // fails.
  t.push_back({"execution_claims",
               {key("job_id"), req("worker_id", K::Text), req("claimed_at", K::BigInt)},
               {},
               true});
  // value cannot be null, so an unset entry is a missing row.
  t.push_back({"dashboard_settings",
               {key("key"), req("value", K::Text), req("updated_at", K::BigInt)},
               {},
               true});
  // No single column is the key here: the topic and subscription name together identify a row, so
  // one topic can have many subscriptions and a name can recur under other topics.
  t.push_back({"topic_subscriptions",
               {req("topic", K::Text), req("subscription_name", K::Text), req("task_name", K::Text),
                req("queue", K::Text, "default"), req("active", K::Boolean, true), req("durable", K::Boolean, true),
                opt("owner_worker_id", K::Text), req("created_at", K::BigInt), opt("priority", K::Integer),
                opt("max_retries", K::Integer), opt("timeout_ms", K::BigInt)},
               {"topic", "subscription_name"},
               true});
  return t;
}

}  // namespace

// Built once on first use and deliberately never freed, so the reference stays valid even for code
// that runs during static destruction.
const std::vector<sql::TableDef>& core_tables() {
  static const auto& tables = *new std::vector<sql::TableDef>(build_tables());
  return tables;
}

// Statements are appended, so whatever the caller has already put in out runs first.
void create_core_tables(sql::Dialect d, std::vector<MigrationStatement>& out) {
  for (const auto& t : core_tables())
    out.push_back({sql::create_table(d, t), ToleratedError::None});
}

}  // namespace kestal::schema
