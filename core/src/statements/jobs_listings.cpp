/*
 * Builds the reads of the jobs table: filtered listings, counts within them, and lookups of
 * running, pending or key-holding jobs. A listing turns its filter into a WHERE clause with
 * job_list_predicate, adds the cursor, order and limit, and is then rendered; page listings
 * finally pass plan_listing_for_its_values, which decides whether the statement may be cached.
 * Listings over both tables hand the live and archived selects to archived_listing_page as parts.
 * The read of running jobs by id takes its own path, reusing kept text and supplying fresh binds.
 */
#include "kestal/statements/jobs_listings.hpp"

#include <algorithm>

#include "kestal/statements/archive.hpp"
#include "kestal/statements/jobs_columns.hpp"
#include "kestal/statements/jobs_predicates.hpp"
#include "kept_text.hpp"

namespace kestal::statements {

namespace {

std::int32_t code(JobStatus s) { return job_status_code(s); }

// Without a condition the select has no WHERE clause and covers the whole table.
sql::Select jobs_select(std::vector<sql::Expr> columns, std::optional<sql::Expr> where) {
  sql::Select s(std::string(kJobsTable), std::move(columns));
  if (where) s.where(std::move(*where));
  return s;
}

// A negative LIMIT means no limit in SQLite and is an error in PostgreSQL; clamping to 0 makes
// both return no rows.
std::int64_t non_negative(std::int64_t v) { return std::max<std::int64_t>(v, 0); }

}  // namespace

namespace {

// SQLite uses no index for a column inside an expression: the same test,
// kept off the indexes that begin with the column.
sql::Expr unindexed_int(std::string_view column) { return sql::add(jobs_col(column), sql::lit(sql::int4(0))); }
sql::Expr unindexed_text(std::string_view column) {
  return sql::coalesce(jobs_col(column), sql::lit(sql::text("")));
}

}  // namespace

// Joins one test per filter field that is set with AND. Reading in creation order wraps status,
// queue and task name in expressions, so that SQLite does not choose their indexes over the one
// that follows the listing's order; the rows matched by status stay a matter of the same filter
// value.
std::optional<sql::Expr> job_list_predicate(sql::Dialect d, const JobListFilter& f, LiveRead read) {
  const bool in_order = read == LiveRead::InCreationOrder;
  std::optional<sql::Expr> w;
  // Each test keeps its place (and its bind's) whichever way the jobs are read.
  if (f.status)
    sql::and_where(w, in_order ? sql::eq(unindexed_int("status"), sql::int4(*f.status))
                               : sql::eq(jobs_col("status"), listing_status(d, *f.status)));
  if (f.queue)
    sql::and_where(w, in_order ? sql::eq(unindexed_text("queue"), sql::text(*f.queue)) : jobs_pred_queue(*f.queue));
  if (f.task_name)
    sql::and_where(w, in_order ? sql::eq(unindexed_text("task_name"), sql::text(*f.task_name))
                               : jobs_pred_task_name(*f.task_name));
  if (f.metadata_like) sql::and_where(w, jobs_pred_metadata_like(d, *f.metadata_like));
  if (f.error_like) sql::and_where(w, jobs_pred_error_like(d, *f.error_like));
  if (f.created_after) sql::and_where(w, jobs_pred_created_from(*f.created_after));
  if (f.created_before) sql::and_where(w, jobs_pred_created_until(*f.created_before));
  scope_namespace_optional(w, f.ns);
  return w;
}

void plan_listing_for_its_values(sql::Statement& st, sql::Dialect d, const JobListFilter& f) {
  // PostgreSQL may run a prepared statement with a generic plan that ignores the bound values,
  // which can suit a selective filter badly. A filter on status alone does not count here and
  // leaves the flag as rendering set it.
  const bool valued = f.queue || f.task_name || f.ns || f.metadata_like || f.error_like || f.created_after ||
                      f.created_before;
  if (d == sql::Dialect::Postgres && valued) st.cacheable = false;
}

// The text search step works on the rendered statement, so it has to follow render. Selects built
// on job_list_predicate need this route, since the filter may hold metadata or error patterns; the
// fixed lookups further down render directly.
sql::Statement render_jobs_select(const sql::Select& s, sql::Dialect d) {
  auto st = s.render(d);
  finish_text_search(st, d);
  return st;
}

namespace {

// The cursor test and the sort order belong together: both go by created_at and id, and a change
// to one alone would make pages skip or repeat jobs. No limit is set here, because callers bound
// the select in different ways.
sql::Select live_jobs_listed(sql::Dialect d, const JobListFilter& f, const std::optional<JobCursor>& cursor,
                             LiveRead read) {
  auto where = job_list_predicate(d, f, read);
  if (cursor) sql::and_where(where, jobs_pred_after_cursor(cursor->created_at, cursor->id));
  auto s = jobs_select(jobs_summary_columns(), std::move(where));
  s.order_by(jobs_order_newest_first());
  return s;
}

sql::Select live_jobs_page(sql::Dialect d, const JobListFilter& f, const std::optional<JobCursor>& cursor,
                           std::int64_t limit, LiveRead read) {
  auto s = live_jobs_listed(d, f, cursor, read);
  s.limit(non_negative(limit));
  return s;
}

// Both tables' rows as one listing, each table's in the listing's order, in
// the live summary columns. The archive
// keeps no dependency flag and no debounce key: its rows read as a job
// without either, as a job read from the archive alone does.
sql::Statement both_tables(sql::Dialect d, const JobListFilter& f, const std::optional<JobCursor>& cursor,
                           std::int64_t limit, std::optional<std::int64_t> offset, LiveRead read) {
  auto page = archived_listing_page(
      d, f, cursor, non_negative(limit), offset, read == LiveRead::InCreationOrder ? 2 : 1,
      [d, read](const JobListFilter& lf, const std::optional<JobCursor>& lc, bool by_status) {
        // The live part comes first and uses the filter and cursor handed to the lambda, not the
        // outer ones. by_status affects only the archived parts.
        std::vector<sql::Select> parts{live_jobs_listed(d, lf, lc, read)};
        static const std::vector<sql::Expr> archived_columns = [] {
          auto columns = archived_jobs_summary_columns();
          // These two literals fill the last two places of the column list. The parts are read as
          // one result, so they need the same number of columns in the same order as
          // jobs_summary_columns.
          columns.push_back(sql::lit(sql::boolean(false)));
          columns.push_back(sql::lit(sql::Value{}));
          return columns;
        }();
        for (auto& archived : archived_jobs_listed_parts(d, lf, lc, by_status)) {
          archived.columns(archived_columns);
          parts.push_back(std::move(archived));
        }
        return parts;
      });
  plan_listing_for_its_values(page, d, f);
  return page;
}

}  // namespace

sql::Statement list_live_jobs(sql::Dialect d, const JobListFilter& f, std::int64_t limit, std::int64_t offset,
                              LiveRead read) {
  // The offset replaces a cursor here, and a negative one counts as 0.
  auto st = render_jobs_select(live_jobs_page(d, f, std::nullopt, limit, read).offset(non_negative(offset)), d);
  plan_listing_for_its_values(st, d, f);
  return st;
}

sql::Statement list_live_jobs_after(sql::Dialect d, const JobListFilter& f, const std::optional<JobCursor>& cursor,
                                    std::int64_t limit, LiveRead read) {
  auto st = render_jobs_select(live_jobs_page(d, f, cursor, limit, read), d);
  plan_listing_for_its_values(st, d, f);
  return st;
}

sql::Statement list_jobs_in_both_tables(sql::Dialect d, const JobListFilter& f, std::int64_t limit,
                                        std::int64_t offset, LiveRead read) {
  return both_tables(d, f, std::nullopt, limit, non_negative(offset), read);
}

sql::Statement list_jobs_in_both_tables_after(sql::Dialect d, const JobListFilter& f,
                                              const std::optional<JobCursor>& cursor, std::int64_t limit,
                                              LiveRead read) {
  // The missing offset marks this as a cursor page; the offset variant passes a number, even when
  // it is 0.
  return both_tables(d, f, cursor, limit, std::nullopt, read);
}

sql::Statement live_jobs_held_at_least(sql::Dialect d, const JobListFilter& f, const std::optional<JobCursor>& cursor,
                                       std::int64_t at_least) {
  auto s = live_jobs_listed(d, f, cursor, LiveRead::ByFilter);
  // Asks for a single row past the first at_least - 1 matches: for 100 it skips 99, so a row comes
  // back exactly when 100 or more jobs match. Values below 1 are treated as 1. The constant column
  // and the cleared order spare work, as only the row's existence matters.
  s.columns({sql::lit(sql::int4(1))}).order_by({}).limit(1).offset(std::max<std::int64_t>(at_least, 1) - 1);
  return render_jobs_select(s, d);
}

sql::Statement recent_live_jobs_held(sql::Dialect d, const JobListFilter& f, const std::optional<JobCursor>& cursor,
                                     std::int64_t window) {
  std::optional<sql::Expr> newest;
  if (cursor) newest = jobs_pred_after_cursor(cursor->created_at, cursor->id);
  // The window is cut before the filter applies: the inner select takes the newest jobs past the
  // cursor, and the outer one counts those that match. With a window of 1000 the count lies
  // between 0 and 1000, whatever the table holds beyond it. Moving the filter inside would instead
  // count up to 1000 matches from any depth.
  auto recent = jobs_select({jobs_col("id")}, std::move(newest));
  recent.order_by(jobs_order_newest_first()).limit(non_negative(window));
  std::optional<sql::Expr> w = sql::in_select(jobs_col("id"), std::move(recent));
  if (auto held = job_list_predicate(d, f, LiveRead::InCreationOrder)) sql::and_where(w, std::move(*held));
  return render_jobs_select(jobs_select({sql::count_all()}, std::move(w)), d);
}

sql::Statement list_timed_out_jobs(sql::Dialect d, std::int64_t now, const std::optional<std::string>& ns,
                                   std::optional<std::int64_t> limit) {
  std::optional<sql::Expr> w = jobs_pred_timed_out(code(JobStatus::Running), now);
  scope_namespace_optional(w, ns);
  auto s = jobs_select(jobs_summary_columns(), std::move(w));
  // No order is set, so a limit returns some of the timed-out jobs, not necessarily the oldest.
  if (limit) s.limit(non_negative(*limit));
  return s.render(d);
}

sql::Statement select_orphaned_claim_jobs(sql::Dialect d, std::span<const std::string> ids,
                                          const std::optional<std::string>& ns) {
  // The status test beside the ids drops jobs that are no longer running when the query executes.
  std::optional<sql::Expr> w = jobs_pred_ids_and_status(ids, code(JobStatus::Running));
  scope_namespace_optional(w, ns);
  return jobs_select(jobs_summary_columns(), std::move(w)).render(d);
}

sql::Statement count_running_by_task(sql::Dialect d, std::string_view task_name,
                                     const std::optional<std::string>& ns) {
  std::optional<sql::Expr> w = jobs_pred_task_and_status(task_name, code(JobStatus::Running));
  scope_namespace_optional(w, ns);
  return jobs_select({sql::count_all()}, std::move(w)).render(d);
}

sql::Statement find_active_by_unique_key(sql::Dialect d, std::string_view unique_key,
                                         const std::optional<std::string>& ns) {
  return jobs_select(jobs_record_columns(), jobs_pred_unique_holder(unique_key, ns)).limit(1).render(d);
}

sql::Statement find_active_by_unique_keys(sql::Dialect d, std::vector<std::string> keys,
                                          const std::optional<std::string>& ns) {
  // Keys without an active holder yield no row, so results cannot be paired with the keys by
  // position.
  return jobs_select(jobs_record_columns(), jobs_pred_unique_holders(std::move(keys), ns)).render(d);
}

sql::Statement select_pending_dependents(sql::Dialect d, std::span<const std::string> ids,
                                         const std::optional<std::string>& ns, bool lock) {
  std::optional<sql::Expr> w = jobs_pred_ids_and_status(ids, code(JobStatus::Pending));
  scope_namespace_optional(w, ns);
  // On PostgreSQL, FOR UPDATE holds the selected rows until the transaction ends, so a dependent
  // read as pending cannot be changed by another transaction before the caller acts on it.
  return jobs_select(jobs_record_columns(), std::move(w)).lock(lock ? sql::Lock::ForUpdate : sql::Lock::None).render(d);
}

sql::Statement select_running_job(sql::Dialect d, std::string_view id, const std::optional<std::string>& ns,
                                  bool lock) {
  std::optional<sql::Expr> w = jobs_pred_id_and_status(id, code(JobStatus::Running));
  scope_namespace_optional(w, ns);
  return jobs_select(jobs_record_columns(), std::move(w))
      .limit(1)
      .lock(lock ? sql::Lock::ForUpdate : sql::Lock::None)
      .render(d);
}

namespace {

// Sets the text and bind order that running_jobs_binds repeats by hand; a test added or moved here
// must be matched there.
sql::Statement render_running_jobs(sql::Dialect d, std::span<const std::string> ids,
                                   const std::optional<std::string>& ns, bool lock) {
  std::optional<sql::Expr> w = jobs_pred_ids_and_status(ids, code(JobStatus::Running));
  scope_namespace_optional(w, ns);
  return jobs_select(jobs_record_columns(), std::move(w)).lock(lock ? sql::Lock::ForUpdate : sql::Lock::None).render(d);
}

std::vector<sql::Value> running_jobs_binds(sql::Dialect d, std::span<const std::string> ids,
                                           const std::optional<std::string>& ns) {
  std::vector<sql::Value> b;
  // The two extra places are for the status and the optional namespace, which follow the ids in
  // that order. On PostgreSQL the ids take one bind, on SQLite one each.
  b.reserve(ids.size() + 2);
  if (d == sql::Dialect::Postgres) {
    b.push_back(sql::text_list(std::vector<std::string>(ids.begin(), ids.end())));
  } else {
    for (const auto& id : ids) b.push_back(sql::text(id));
  }
  b.push_back(sql::int4(code(JobStatus::Running)));
  if (ns) b.push_back(sql::text(*ns));
  return b;
}

// The completion's read of its Running jobs, kept per shape (see
// kept_text.hpp): the dialect, whether a namespace is given, the lock and, on
// SQLite (one marker per id), the number of ids up to kKeptRunningIds;
// PostgreSQL binds the list as one array. Each shape is rendered on its first use.
constexpr std::size_t kKeptRunningIds = 16;

}  // namespace

sql::Statement select_running_jobs(sql::Dialect d, std::span<const std::string> ids,
                                   const std::optional<std::string>& ns, bool lock) {
  const bool pg = d == sql::Dialect::Postgres;
  // An empty or longer list on SQLite has no slot among the kept shapes and is rendered each time.
  if (!pg && (ids.empty() || ids.size() > kKeptRunningIds)) return render_running_jobs(d, ids, ns, lock);
  // Lengths 0 to 16 with four variants each make 68 slots.
  static detail::KeptOnFirstUse<(kKeptRunningIds + 1) * 4> shapes;
  const std::size_t length = pg ? 0 : ids.size();
  // The slot packs the shape into one number: three ids on SQLite with a namespace and no lock
  // give 3 * 4 + 2 = 14, and the highest is 16 * 4 + 3 = 67. PostgreSQL uses length 0, slots 0 to
  // 3, which SQLite cannot reach because its empty list has already returned.
  const detail::KeptText& k = shapes.get(length * 4 + (ns ? 2 : 0) + (lock ? 1 : 0), [&] {
    std::vector<std::string> sample;
    // PostgreSQL's one text serves every length: its sample has two ids.
    for (std::size_t i = 0; i < (pg ? 2 : length); ++i) sample.push_back("sample-id-" + std::to_string(i));
    // Only the presence of a namespace shapes the text, so the sample value stands for any other.
    const std::optional<std::string> sample_ns = ns ? std::optional<std::string>("sample-namespace") : std::nullopt;
    return detail::keep_text(render_running_jobs(d, sample, sample_ns, lock), running_jobs_binds(d, sample, sample_ns));
  });
  // A shape whose text was not kept falls back to full rendering on each call.
  if (!k.kept) return render_running_jobs(d, ids, ns, lock);
  // The kept text goes out with this call's own ids and namespace, never the sample's.
  return detail::with_binds(k, running_jobs_binds(d, ids, ns));
}

ListingSource listing_source(const std::optional<std::int32_t>& status) {
  if (!status) return ListingSource::Both;
  // The range test relies on the codes from Complete to Cancelled being contiguous; a new status
  // placed between them would be looked up in the archive. Codes outside the range read the live
  // table, and a listing without a status needs both.
  const bool terminal = *status >= code(JobStatus::Complete) && *status <= code(JobStatus::Cancelled);
  return terminal ? ListingSource::Archived : ListingSource::Live;
}

}  // namespace kestal::statements
