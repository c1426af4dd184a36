/*
 * Builds the UPDATE statements that move jobs between statuses and change their schedule, progress
 * or cancel flag. Each change of status names in its WHERE the status it leaves, so when another
 * worker got there first the statement touches no row instead of undoing that worker's change. The
 * caller learns this from the row count, which sleep_moved() and job_changed() turn into errors.
 * Statements run for every claim either reuse a text rendered once, with binds listed by hand in
 * placeholder order, or are marked cacheable.
 */
#include "kestal/statements/jobs_updates.hpp"

#include <array>

#include "kestal/model/job.hpp"
#include "kestal/statements/claims.hpp"
#include "kestal/statements/jobs_columns.hpp"
#include "kestal/statements/jobs_predicates.hpp"
#include "kestal/sql/quote.hpp"
#include "kept_text.hpp"

namespace kestal::statements {

namespace {

std::int32_t code(JobStatus s) { return job_status_code(s); }

sql::Update jobs_update() { return sql::Update(std::string(kJobsTable)); }

// status, scheduled_at, then the three cleared columns.
sql::Update& pending_again(sql::Update& u, std::int64_t scheduled_at) {
  return u.set("status", sql::int4(code(JobStatus::Pending))).set("scheduled_at", sql::int8(scheduled_at));
}
// Wipes the traces of the last run, so a waiting job does not show an old error or end time.
// retry_count, progress and cancel_requested are left alone.
sql::Update& clear_run_state(sql::Update& u) {
  return u.set("started_at", sql::null_of(sql::Type::Int8))
      .set("completed_at", sql::null_of(sql::Type::Int8))
      .set("error", sql::null_of(sql::Type::Text));
}

// id AND status = Running [AND retry_count = attempt] [AND namespace = ns].
sql::Expr running_attempt(std::string_view id, const std::optional<std::string>& ns,
                          std::optional<std::int32_t> attempt) {
  // The attempt test shuts out a worker that reports late: once the job runs at retry_count 3, an
  // update for attempt 2 matches no row. A plain put-back leaves retry_count as it was, so two
  // runs can share a number; hand_back_job_row() therefore tests the claim as well.
  std::optional<sql::Expr> w = jobs_pred_id_and_status(id, code(JobStatus::Running));
  if (attempt) sql::and_where(w, sql::eq(jobs_col("retry_count"), sql::int4(*attempt)));
  scope_namespace_optional(w, ns);
  return std::move(*w);
}

}  // namespace

// Tests the id alone, so the caller must already know the job's status, for example from a row
// locked by select_debounce_target(). Otherwise a Running job would be changed too.
Result<sql::Statement> update_job_scheduled_at(sql::Dialect d, std::string_view id, std::int64_t due) {
  return jobs_update().set("scheduled_at", sql::int8(due)).where(jobs_pred_id(id)).render(d);
}

// Both columns change in one statement, so no reader sees the new time with the old payload. As
// above, the status is not tested.
Result<sql::Statement> update_job_schedule_and_payload(sql::Dialect d, std::string_view id, std::int64_t due,
                                                       const SharedBytes& payload) {
  return jobs_update()
      .set("scheduled_at", sql::int8(due))
      .set("payload", sql::shared_bytes(payload))
      .where(jobs_pred_id(id))
      .render(d);
}

namespace {

Result<sql::Statement> render_mark_job_running(sql::Dialect d, std::string_view id, std::int64_t now) {
  return jobs_update()
      .set("status", sql::int4(code(JobStatus::Running)))
      .set("started_at", sql::int8(now))
      .where(jobs_pred_id_and_status(id, code(JobStatus::Pending)))
      .render(d);
}

std::vector<sql::Value> mark_job_running_binds(std::string_view id, std::int64_t now) {
  // SET values come first, then those of the WHERE: new status, start time, id, old status. Any
  // change to render_mark_job_running() must be repeated here.
  return {sql::int4(code(JobStatus::Running)), sql::int8(now), sql::text(id), sql::int4(code(JobStatus::Pending))};
}

}  // namespace

// Run once per claimed job on SQLite: its text is kept per dialect (see kept_text.hpp).
Result<sql::Statement> mark_job_running(sql::Dialect d, std::string_view id, std::int64_t now) {
  static const std::array<detail::KeptText, 2> shapes = [] {
    std::array<detail::KeptText, 2> out;
    for (const auto dialect : {sql::Dialect::Postgres, sql::Dialect::Sqlite})
      out[detail::dialect_index(dialect)] = detail::keep_text(render_mark_job_running(dialect, "sample-id", 1'000'003),
                                                              mark_job_running_binds("sample-id", 1'000'003));
    return out;
  }();
  const detail::KeptText& k = shapes[detail::dialect_index(d)];
  // Rendering again here lets a failure reach the caller through the Result.
  if (!k.kept) return render_mark_job_running(d, id, now);
  return detail::with_binds(k, mark_job_running_binds(id, now));
}

namespace {

// The moved rows come back as select_jobs_by_ids() reads them, column for column.
Result<sql::Statement> render_mark_jobs_running(std::span<const std::string> ids, std::int64_t now) {
  KESTAL_TRY_ASSIGN(auto st, jobs_update()
                                 .set("status", sql::int4(code(JobStatus::Running)))
                                 .set("started_at", sql::int8(now))
                                 .where(jobs_pred_ids_and_status(ids, code(JobStatus::Pending)))
                                 .render(sql::Dialect::Postgres));
  // Only rows that really moved come back: an id that was no longer Pending is missing from the
  // result, and the rows need not follow the order of `ids`.
  st.text += " RETURNING ";
  bool first = true;
  for (const auto column : kJobRecordColumns) {
    if (!first) st.text += ", ";
    first = false;
    st.text += sql::quote_ident(kJobsTable) + "." + sql::quote_ident(column);
  }
  return st;
}

std::vector<sql::Value> mark_jobs_running_binds(std::span<const std::string> ids, std::int64_t now) {
  return {sql::int4(code(JobStatus::Running)), sql::int8(now),
          sql::text_list(std::vector<std::string>(ids.begin(), ids.end())), sql::int4(code(JobStatus::Pending))};
}

}  // namespace

// Run once per claim: the ids are bound as one array, so one text serves
// every claim (see kept_text.hpp).
Result<sql::Statement> mark_jobs_running(std::span<const std::string> ids, std::int64_t now) {
  static const auto& shape = *new detail::KeptText([] {
    const std::vector<std::string> sample{"sample-id-0", "sample-id-1"};
    return detail::keep_text(render_mark_jobs_running(sample, 1'000'003), mark_jobs_running_binds(sample, 1'000'003));
  }());
  if (!shape.kept) return render_mark_jobs_running(ids, now);
  return detail::with_binds_prepared(shape, mark_jobs_running_binds(ids, now));
}

// Takes back mark_jobs_running(). scheduled_at is untouched, so the jobs are due again at their
// old time. Nothing here tests who started them, so pass only ids that the caller itself has
// marked.
Result<sql::Statement> unmark_jobs_running(sql::Dialect d, std::span<const std::string> ids) {
  return jobs_update()
      .set("status", sql::int4(code(JobStatus::Pending)))
      .set("started_at", sql::null_of(sql::Type::Int8))
      .where(jobs_pred_ids_and_status(ids, code(JobStatus::Running)))
      .render(d);
}

// Moves the job from Pending straight to Dead with the reason stored, so that claims, which look
// only for Pending jobs, do not meet it again.
Result<sql::Statement> set_unreadable_job_aside(sql::Dialect d, std::string_view id, std::int64_t now,
                                                std::string_view error) {
  return jobs_update()
      .set("status", sql::int4(code(JobStatus::Dead)))
      .set("completed_at", sql::int8(now))
      .set("error", sql::text(error))
      .where(jobs_pred_id_and_status(id, code(JobStatus::Pending)))
      .render(d);
}

// Sleeping is stored as Pending with a later scheduled_at. retry_count does not change, so a sleep
// uses up no retry.
Result<sql::Statement> update_sleeping_job(sql::Dialect d, std::string_view id, std::int64_t wake_at) {
  auto u = jobs_update();
  pending_again(u, wake_at);
  clear_run_state(u);
  return u.where(jobs_pred_id_and_status(id, code(JobStatus::Running))).render(d);
}

Result<sql::Statement> requeue_running_job(sql::Dialect d, std::string_view id, std::int64_t now) {
  auto u = jobs_update();
  pending_again(u, now);
  clear_run_state(u);
  // A cancel request was meant for the run that has ended; left set, it would also stop the next
  // one.
  u.set("cancel_requested", sql::int4(0));
  return u.where(jobs_pred_id_and_status(id, code(JobStatus::Running))).render(d);
}

namespace {

// A Running job (at `attempt`, when given) back to Pending at `scheduled_at`,
// its run state cleared: the update both put-backs make.
sql::Update reschedule(std::string_view id, std::int64_t scheduled_at, const std::optional<std::string>& ns,
                       std::optional<std::int32_t> attempt) {
  // Returned before rendering so that hand_back_job_row() can add its claim test; a second where()
  // narrows the first.
  auto u = jobs_update();
  pending_again(u, scheduled_at);
  clear_run_state(u);
  u.where(running_attempt(id, ns, attempt));
  return u;
}

}  // namespace

Result<sql::Statement> reschedule_job_row(sql::Dialect d, std::string_view id, std::int64_t scheduled_at,
                                          const std::optional<std::string>& ns, std::optional<std::int32_t> attempt) {
  KESTAL_TRY_ASSIGN(auto st, reschedule(id, scheduled_at, ns, attempt).render(d));
  // Its text depends only on whether a namespace and an attempt are given.
  st.cacheable = true;
  return st;
}

Result<sql::Statement> hand_back_job_row(sql::Dialect d, std::string_view id, std::int64_t scheduled_at,
                                         const std::optional<std::string>& ns, std::int32_t attempt,
                                         std::string_view owner, std::optional<std::int64_t> epoch) {
  // With the claim test in the same WHERE, a refused put-back changes no row, and no separate read
  // is needed beforehand.
  KESTAL_TRY_ASSIGN(auto back, reschedule(id, scheduled_at, ns, attempt)
                                   .where(sql::not_(claim_refuses(id, owner, epoch)))
                                   .render(d));
  // Its text depends only on whether a namespace and an epoch are given: a
  // worker's put-backs prepare it once.
  back.cacheable = true;
  return back;
}

Result<sql::Statement> hand_back_job_pg(std::string_view id, std::int64_t scheduled_at,
                                        const std::optional<std::string>& ns, std::int32_t attempt,
                                        std::string_view owner, std::optional<std::int64_t> epoch) {
  KESTAL_TRY_ASSIGN(sql::Statement back,
                    hand_back_job_row(sql::Dialect::Postgres, id, scheduled_at, ns, attempt, owner, epoch));
  // The owner is added after the binds of the inner update: if that has 9, the owner is $10. The
  // placeholders already in the text keep their numbers, whatever is put in front of them.
  const std::size_t owner_bind = back.binds.size() + 1;
  // Puts the job back and drops its claim in one round trip. The DELETE takes its ids from `back`,
  // so the claim goes only if the row moved, and worker_id keeps another worker's claim in place.
  // PostgreSQL runs `gone` although the final SELECT does not read it. The outcome is the returned
  // count, 1 or 0, not the number of affected rows.
  back.text = "WITH back AS (" + back.text + " RETURNING id), gone AS (DELETE FROM execution_claims WHERE job_id IN "
              "(SELECT id FROM back) AND worker_id = $" + std::to_string(owner_bind) + ") SELECT COUNT(*) FROM back";
  back.binds.push_back(sql::text(owner));
  back.cacheable = true;
  return back;
}

Result<sql::Statement> retry_job_row(sql::Dialect d, std::string_view id, std::int64_t retry_at,
                                     const std::optional<std::string>& ns, std::optional<std::int32_t> attempt) {
  auto u = jobs_update();
  pending_again(u, retry_at);
  // Added in SQL to the stored value, while the WHERE still compares the value from before the
  // update. Attempt 2 thus matches a row at 2 and leaves it at 3.
  u.set("retry_count", sql::add(jobs_col("retry_count"), sql::int4(1)));
  clear_run_state(u);
  KESTAL_TRY_ASSIGN(auto st, u.where(running_attempt(id, ns, attempt)).render(d));
  // Its text depends only on whether a namespace and an attempt are given:
  // every failed attempt that retries runs it, prepared once.
  st.cacheable = true;
  return st;
}

// Only raises a flag on a Running job; its status stays, and the run has to look at the flag
// through select_cancel_requested(). A Pending job is not matched.
Result<sql::Statement> set_job_cancel_requested(sql::Dialect d, std::string_view id,
                                                const std::optional<std::string>& ns) {
  std::optional<sql::Expr> w = jobs_pred_id_and_status(id, code(JobStatus::Running));
  scope_namespace_optional(w, ns);
  return jobs_update().set("cancel_requested", sql::int4(1)).where(std::move(*w)).render(d);
}

Result<sql::Statement> set_job_progress(sql::Dialect d, std::string_view id, std::int32_t progress,
                                        const std::optional<std::string>& ns) {
  // One comparison covers both ends: -1 turns into 4294967295 as unsigned and is refused like 101,
  // while 0 and 100 pass.
  if (static_cast<std::uint32_t>(progress) > 100u)
    return std::unexpected(CoreError::other("progress must be between 0 and 100"));
  std::optional<sql::Expr> w = jobs_pred_id(id);
  scope_namespace_optional(w, ns);
  return jobs_update().set("progress", sql::int4(progress)).where(std::move(*w)).render(d);
}

// No row moved means the job was no longer Running, or is gone, so the worker has lost its claim.
Result<void> sleep_moved(std::size_t rows, std::string_view job_id) {
  if (rows == 0) return std::unexpected(CoreError::claim_lost(std::string(job_id)));
  return {};
}

// The count alone cannot tell a missing job from one that another test in the WHERE ruled out,
// such as its namespace; both are reported as not found.
Result<void> job_changed(std::size_t rows, std::string_view job_id) {
  if (rows == 0) return std::unexpected(CoreError::job_not_found(std::string(job_id)));
  return {};
}

}  // namespace kestal::statements
