/*
 * Builds the boolean SQL expressions from which statements on the jobs table make their WHERE
 * clauses. Tests of one column are joined with and_ into compound ones, and the order of the terms
 * fixes the order of the bound values, which claimable_binds() in jobs_queries.cpp repeats by
 * hand. Text search takes two steps: text_contains() builds the test, and finish_text_search()
 * must then run on the rendered statement. The two scope functions add a namespace test to a WHERE
 * that is still being built.
 */
#include "kestal/statements/jobs_predicates.hpp"

#include <algorithm>

#include "kestal/statements/jobs_columns.hpp"

namespace kestal::statements {

using sql::Expr;

Expr jobs_pred_id(std::string_view id) { return sql::eq(jobs_col("id"), sql::text(id)); }
Expr jobs_pred_queue(std::string_view queue) { return sql::eq(jobs_col("queue"), sql::text(queue)); }
Expr jobs_pred_status(std::int32_t status) { return sql::eq(jobs_col("status"), sql::int4(status)); }
Expr jobs_pred_status(JobStatus status) { return jobs_pred_status(job_status_code(status)); }
// On PostgreSQL the status is written into the text as a constant, so each status gives a
// different statement text; otherwise it is bound, and one text serves them all.
Expr listing_status(sql::Dialect d, std::int32_t status) {
  return d == sql::Dialect::Postgres ? sql::lit(sql::int4(status)) : Expr(sql::int4(status));
}
Expr jobs_pred_task_name(std::string_view task_name) {
  return sql::eq(jobs_col("task_name"), sql::text(task_name));
}
Expr jobs_pred_namespace(std::string_view ns) { return sql::eq(jobs_col("namespace"), sql::text(ns)); }
Expr jobs_pred_no_namespace() { return sql::is_null(jobs_col("namespace")); }
Expr jobs_pred_unique_key(std::string_view key) { return sql::eq(jobs_col("unique_key"), sql::text(key)); }
Expr jobs_pred_debounce_key(std::string_view key) { return sql::eq(jobs_col("debounce_key"), sql::text(key)); }
Expr jobs_pred_created_from(std::int64_t t) { return sql::ge(jobs_col("created_at"), sql::int8(t)); }
Expr jobs_pred_created_until(std::int64_t t) { return sql::le(jobs_col("created_at"), sql::int8(t)); }
Expr jobs_pred_scheduled_due(std::int64_t now) { return sql::le(jobs_col("scheduled_at"), sql::int8(now)); }
Expr jobs_pred_status_not(std::int32_t status) { return sql::ne(jobs_col("status"), sql::int4(status)); }
// Strict: a job whose expires_at equals t does not match yet, and one with a NULL expires_at never
// does.
Expr jobs_pred_expires_before(std::int64_t t) { return sql::lt(jobs_col("expires_at"), sql::int8(t)); }
Expr jobs_pred_expires_set() { return sql::is_not_null(jobs_col("expires_at")); }
Expr jobs_pred_started_set() { return sql::is_not_null(jobs_col("started_at")); }
Expr jobs_pred_subscribed() { return sql::is_not_null(jobs_col("subscription_name")); }

// A run is overdue once its age is greater than timeout_ms: started at 1000 with a timeout of 500,
// it does not match at 1500 but does at 1501. A negative `now` counts as 0, which keeps the
// subtraction from overflowing for a started_at of zero or more. A NULL started_at makes the
// comparison NULL, so the row is left out.
Expr jobs_pred_run_overdue(std::int64_t now) {
  return sql::lt(jobs_col("timeout_ms"), sql::sub(sql::int8(std::max<std::int64_t>(now, 0)), jobs_col("started_at")));
}

Expr jobs_pred_ids(std::span<const std::string> ids) {
  return sql::in_list(jobs_col("id"), sql::text_list(std::vector<std::string>(ids.begin(), ids.end())));
}
Expr jobs_pred_statuses(std::vector<std::int32_t> statuses) {
  return sql::in_list(jobs_col("status"), sql::int4_list(std::move(statuses)));
}

Expr jobs_pred_after_cursor(std::int64_t created_at, std::string_view id) {
  return sql::after_in_newest_first(jobs_col("created_at"), jobs_col("id"), created_at, id);
}
// A job due exactly at `now` counts. Dependencies and the namespace are not tested here;
// claimable_where() adds both.
Expr jobs_pred_claimable(std::string_view queue, std::int32_t status, std::int64_t now) {
  return sql::and_(jobs_pred_queue_and_status(queue, status), jobs_pred_scheduled_due(now));
}
Expr jobs_pred_queue_and_status(std::string_view queue, std::int32_t status) {
  return sql::and_(jobs_pred_queue(queue), jobs_pred_status(status));
}
Expr jobs_pred_timed_out(std::int32_t status, std::int64_t now) {
  return sql::and_(jobs_pred_status_and_started_set(status), jobs_pred_run_overdue(now));
}
Expr jobs_pred_status_and_started_set(std::int32_t status) {
  return sql::and_(jobs_pred_status(status), jobs_pred_started_set());
}
Expr jobs_pred_status_and_expires_set(std::int32_t status) {
  return sql::and_(jobs_pred_status(status), jobs_pred_expires_set());
}
namespace {
// In the terms of idx_jobs_unique_key, ON jobs ((namespace IS NULL),
// COALESCE(namespace, ''), unique_key) WHERE unique_key IS NOT NULL AND status
// IN (0, 1), so that both engines search that index for the key: its leading
// expressions as the index writes them, and the active statuses as constants,
// from which alone an engine proves the index's condition. Bound, or with the
// namespace tested plainly, the lookup read every Pending job, and a batch of
// unique jobs took time in the square of its size.
//
// A list of keys is a list test on the index's last column: PostgreSQL
// searches the index once for all of them, SQLite once per key.
Expr unique_holder_of(Expr key_test, const std::optional<std::string>& ns) {
  const Expr status = jobs_col("status");
  // The first test separates a job with no namespace from one whose namespace equals the fallback
  // text, which the second test cannot do. The fallback must be the same in coalesce and in
  // value_or, or a lookup without a namespace would match nothing.
  return sql::all_of({
      sql::eq(sql::is_null(jobs_col("namespace")), sql::boolean(!ns)),
      sql::eq(sql::coalesce(jobs_col("namespace"), sql::lit(sql::text(""))), sql::text(ns.value_or(""))),
      std::move(key_test),
      sql::or_(sql::eq(status, sql::lit(sql::int4(job_status_code(JobStatus::Pending)))),
               sql::eq(status, sql::lit(sql::int4(job_status_code(JobStatus::Running))))),
  });
}
}  // namespace
Expr jobs_pred_unique_holder(std::string_view key, const std::optional<std::string>& ns) {
  return unique_holder_of(jobs_pred_unique_key(key), ns);
}
Expr jobs_pred_unique_holders(std::vector<std::string> keys, const std::optional<std::string>& ns) {
  return unique_holder_of(sql::in_list(jobs_col("unique_key"), sql::text_list(std::move(keys))), ns);
}
Expr jobs_pred_debounce_candidate(std::string_view key, std::int32_t status) {
  return sql::and_(jobs_pred_debounce_key(key), jobs_pred_status(status));
}
Expr jobs_pred_id_and_status(std::string_view id, std::int32_t status) {
  return sql::and_(jobs_pred_id(id), jobs_pred_status(status));
}
Expr jobs_pred_task_and_status(std::string_view task_name, std::int32_t status) {
  return sql::and_(jobs_pred_task_name(task_name), jobs_pred_status(status));
}
Expr jobs_pred_ids_and_status(std::span<const std::string> ids, std::int32_t status) {
  return sql::and_(jobs_pred_ids(ids), jobs_pred_status(status));
}
Expr jobs_pred_ids_and_status_not(std::span<const std::string> ids, std::int32_t status) {
  return sql::and_(jobs_pred_ids(ids), jobs_pred_status_not(status));
}
Expr jobs_pred_subscribed_with_status(std::int32_t status) {
  return sql::and_(jobs_pred_subscribed(), jobs_pred_status(status));
}
Expr jobs_pred_subscribed_with_statuses(std::vector<std::int32_t> statuses) {
  return sql::and_(jobs_pred_subscribed(), jobs_pred_statuses(std::move(statuses)));
}

// True when no edge of the job leads to an unmet dependency. A dependency is met if a Complete row
// for it exists in jobs or in archived_jobs; one in another status, or with no row in either
// table, keeps the job waiting. A job without edges passes, since the inner query finds nothing.
Expr jobs_pred_dependencies_met() {
  const sql::Table edge{"job_dependencies"};
  const sql::Table dep{"dep"};  // `jobs` read again inside the test, under its own name
  const sql::Table archived{"archived_jobs"};
  const auto complete = sql::int4(job_status_code(JobStatus::Complete));
  const auto one = sql::lit(sql::int4(1));

  sql::Select live_complete(std::string(kJobsTable), {one});
  live_complete.alias("dep").where(sql::and_(sql::eq(dep["id"], edge["depends_on_job_id"]),
                                             sql::eq(dep["status"], complete)));
  sql::Select archived_complete("archived_jobs", {one});
  archived_complete.where(sql::and_(sql::eq(archived["id"], edge["depends_on_job_id"]),
                                    sql::eq(archived["status"], complete)));

  sql::Select unmet("job_dependencies", {one});
  // The id here is that of the outer statement's row, which ties the subquery to the job being
  // tested.
  unmet.where(sql::eq(edge["job_id"], jobs_col("id")))
      .where(sql::not_(sql::exists(std::move(live_complete))))
      .where(sql::not_(sql::exists(std::move(archived_complete))));
  return sql::not_(sql::exists(std::move(unmet)));
}

// Puts each GLOB metacharacter in a class of its own so that it matches only itself: "a*b" becomes
// "*a[*]b*". A lone ']' is ordinary outside a class and stays as it is. An empty needle gives
// "**", which matches any text.
std::string glob_contains_pattern(std::string_view needle) {
  std::string out;
  out.reserve(needle.size() + 2);
  out.push_back('*');
  for (char c : needle) {
    if (c == '*' || c == '?' || c == '[') {
      out.push_back('[');
      out.push_back(c);
      out.push_back(']');
    } else {
      out.push_back(c);
    }
  }
  out.push_back('*');
  return out;
}

// SQLite's LIKE ignores ASCII case by default, while GLOB compares exactly, as LIKE does on
// PostgreSQL. Until finish_text_search() has run, the '*' signs of the SQLite pattern would be
// matched as plain characters.
Expr text_contains(sql::Dialect d, Expr column, std::string_view needle) {
  if (d == sql::Dialect::Postgres)
    return sql::like_escaped(std::move(column), sql::text(sql::like_contains_pattern(needle)));
  // Rendered "(col LIKE ?)" and turned into GLOB by finish_text_search().
  return sql::like(std::move(column), sql::text(glob_contains_pattern(needle)));
}

// Relies on the exact rendered form " LIKE ?)" and turns every such test in the statement into
// GLOB, including any that text_contains() did not build. The search resumes just past each
// replacement, and the binds stay as they are.
void finish_text_search(sql::Statement& st, sql::Dialect d) {
  if (d != sql::Dialect::Sqlite) return;
  static constexpr std::string_view from = " LIKE ?)";
  static constexpr std::string_view to = " GLOB ?)";
  for (auto pos = st.text.find(from); pos != std::string::npos; pos = st.text.find(from, pos + to.size()))
    st.text.replace(pos, from.size(), to);
}

Expr jobs_pred_error_like(sql::Dialect d, std::string_view needle) {
  return text_contains(d, jobs_col("error"), needle);
}
Expr jobs_pred_metadata_like(sql::Dialect d, std::string_view needle) {
  return text_contains(d, jobs_col("metadata"), needle);
}

// With no namespace given nothing is added, so jobs of all namespaces pass.
void scope_namespace_optional(std::optional<Expr>& where, const std::optional<std::string>& ns) {
  if (ns) sql::and_where(where, jobs_pred_namespace(*ns));
}
// With no namespace given only jobs that have none pass; this is where it differs from
// scope_namespace_optional().
void scope_namespace_exact(std::optional<Expr>& where, const std::optional<std::string>& ns) {
  sql::and_where(where, ns ? jobs_pred_namespace(*ns) : jobs_pred_no_namespace());
}

}  // namespace kestal::statements
