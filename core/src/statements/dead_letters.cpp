/*
 * Builds the statements for the dead letter table: storing failed jobs, reading them one at a time
 * or in pages, deleting them, finding expired ones and choosing candidates for automatic retry.
 * Expiry is split by whether a row has its own TTL, so each row falls under exactly one of the two
 * rules. Listings share one column set and a newest-first order, while the retry scan goes oldest
 * first. Selects that match on text must be rendered through the helper that finishes the search
 * for the dialect.
 */
#include "kestal/statements/dead_letters.hpp"

#include "kestal/statements/jobs_predicates.hpp"

namespace kestal::statements {
namespace {

using namespace kestal::sql;

const Table kDead{"dead_letter"};

Select dead_select(std::vector<Expr> columns) { return Select("dead_letter", std::move(columns)); }

Expr ttl_null() { return is_null(kDead["result_ttl_ms"]); }
// Expired once the row's age exceeds its own TTL. With failed_at 1000 and a TTL of 500, it is
// still kept at 1500 and expires at 1501. Comparing against the age also avoids adding a very
// large TTL to a timestamp.
Expr ttl_expired(std::int64_t now) {
  return and_(is_not_null(kDead["result_ttl_ms"]), lt(kDead["result_ttl_ms"], sub(int8(now), kDead["failed_at"])));
}
// Covers only rows without a TTL of their own, so a general cutoff never cuts short or extends a
// TTL that was set.
Expr no_ttl_before(std::int64_t cutoff) { return and_(ttl_null(), lt(kDead["failed_at"], int8(cutoff))); }

// (col LIKE 'prefix%' ESCAPE '\') on PostgreSQL; a GLOB on SQLite, whose LIKE
// ignores ASCII case (written by finish_text_search).
Expr starts_with(Dialect d, Expr column, std::string_view prefix) {
  // Dropping the first character removes the leading wildcard of the contains pattern and so
  // anchors the match at the start: %codel:% becomes codel:%.
  if (d == Dialect::Postgres) return like_escaped(std::move(column), text(like_contains_pattern(prefix).substr(1)));
  return like(std::move(column), text(glob_contains_pattern(prefix).substr(1)));
}

// finish_text_search has to run on the rendered statement, because the SQLite form of the prefix
// match is written only there.
Statement render_dead_select(const Select& s, Dialect d) {
  auto st = s.render(d);
  finish_text_search(st, d);
  return st;
}

}  // namespace

// The cells are matched to kDeadLetterColumns by position alone, so both lists must change
// together and in the same order. Topic and subscription name come from the row itself, the rest
// from its entry.
std::vector<Cell> dead_letter_values(const DeadLetterRow& row) {
  const DeadJobEntry& e = row.entry;
  return {text(e.id),           text(e.original_job_id),  text(e.queue),          text(e.task_name),
          bytes(e.payload),     opt_text(e.error),        int4(e.retry_count),    int8(e.failed_at),
          opt_text(e.metadata), opt_text(e.notes),        int4(e.priority),       int4(e.max_retries),
          int8(e.timeout_ms),   opt_int8(e.result_ttl_ms), opt_text(e.namespace_), int4(e.dlq_retry_count),
          opt_text(row.topic),  opt_text(row.subscription_name), boolean(e.shed), opt_text(e.origin_job_id),
          opt_text(e.job_metadata)};
}

Result<Statement> insert_dead_letter(Dialect d, const DeadLetterRow& row) {
  return Insert("dead_letter", std::span<const std::string_view>(kDeadLetterColumns))
      .values(dead_letter_values(row))
      .render(d);
}

std::vector<Expr> dead_letter_record_columns() {
  return kDead.cols({"id", "original_job_id", "queue", "task_name", "payload", "error", "retry_count", "failed_at",
                     "metadata", "notes", "priority", "max_retries", "timeout_ms", "result_ttl_ms", "namespace",
                     "dlq_retry_count", "origin_job_id", "job_metadata"});
}

// The record columns without payload and job_metadata, so that a listing does not load a job's
// data for every row.
std::vector<Expr> dead_letter_summary_columns() {
  return kDead.cols({"id", "original_job_id", "queue", "task_name", "error", "retry_count", "failed_at", "metadata",
                     "notes", "priority", "max_retries", "timeout_ms", "result_ttl_ms", "namespace",
                     "dlq_retry_count", "origin_job_id"});
}

Statement select_dead_letter_by_id(Dialect d, std::string_view id) {
  return dead_select(dead_letter_record_columns()).where(eq(kDead["id"], text(id))).limit(1).render(d);
}

Statement delete_dead_letter_by_id(Dialect d, std::string_view id) {
  return Delete("dead_letter").where(eq(kDead["id"], text(id))).render(d);
}

Statement delete_dead_letters_for_task(Dialect d, std::string_view task_name) {
  return Delete("dead_letter").where(eq(kDead["task_name"], text(task_name))).render(d);
}

// Without a namespace the id alone decides. With one, an entry in another namespace is not
// deleted, and the affected row count is then zero.
Statement delete_dead_letters_filtered(Dialect d, std::string_view id, const std::optional<std::string>& ns) {
  Delete del("dead_letter");
  del.where(eq(kDead["id"], text(id)));
  if (ns) del.where(eq(kDead["namespace"], text(*ns)));
  return del.render(d);
}

Statement delete_dead_letters_by_ids(Dialect d, std::vector<std::string> ids) {
  return Delete("dead_letter").where(in_list(kDead["id"], text_list(std::move(ids)))).render(d);
}

// Ignores any TTL. No order is given, so when more rows match than the limit allows, which ones
// are returned is unspecified; a purge has to repeat until none are left.
Statement select_dead_letter_ids_before(Dialect d, std::int64_t cutoff, std::int64_t limit) {
  return dead_select({kDead["id"]}).where(lt(kDead["failed_at"], int8(cutoff))).limit(limit).render(d);
}

Statement select_dead_letter_ids_expired_no_ttl(Dialect d, std::int64_t cutoff, std::int64_t limit) {
  return dead_select({kDead["id"]}).where(no_ttl_before(cutoff)).limit(limit).render(d);
}

Statement select_dead_letter_ids_ttl_expired(Dialect d, std::int64_t now, std::int64_t limit) {
  return dead_select({kDead["id"]}).where(ttl_expired(now)).limit(limit).render(d);
}

Statement count_dead_letters_expired_no_ttl(Dialect d, std::int64_t cutoff) {
  return dead_select({count_all()}).where(no_ttl_before(cutoff)).render(d);
}

Statement count_dead_letters_ttl_expired(Dialect d, std::int64_t now) {
  return dead_select({count_all()}).where(ttl_expired(now)).render(d);
}

// Rows without a subscription are left out, so they do not show up as a group of their own.
Statement count_dead_letters_by_subscription(Dialect d) {
  return dead_select({kDead["topic"], kDead["subscription_name"], count_of(kDead["id"])})
      .where(is_not_null(kDead["subscription_name"]))
      .group_by(kDead.cols({"topic", "subscription_name"}))
      .render(d);
}

Statement select_dead_letters_page(Dialect d, std::int64_t limit, std::int64_t offset,
                                   const std::optional<std::string>& ns) {
  Select s = dead_select(dead_letter_summary_columns());
  if (ns) s.where(eq(kDead["namespace"], text(*ns)));
  // The id breaks ties between equal failure times; without it, rows could repeat or go missing
  // between pages.
  return s.order_by({desc(kDead["failed_at"]), desc(kDead["id"])}).limit(limit).offset(offset).render(d);
}

Statement select_dead_letters_after(Dialect d, std::int64_t limit, const std::optional<DeadLetterCursor>& cursor,
                                    const std::optional<std::string>& ns) {
  Select s = dead_select(dead_letter_summary_columns());
  // The cursor condition must follow the same two keys and direction as the ORDER BY below. After
  // a cursor of (1000, m), the next rows are those at 1000 with a smaller id, then those before
  // 1000. Unlike an offset, this does not shift when newer entries arrive.
  if (cursor) s.where(after_in_newest_first(kDead["failed_at"], kDead["id"], cursor->failed_at, cursor->id));
  if (ns) s.where(eq(kDead["namespace"], text(*ns)));
  return s.order_by({desc(kDead["failed_at"]), desc(kDead["id"])}).limit(limit).render(d);
}

Statement select_dead_letters_by_task(Dialect d, std::string_view task_name, std::int64_t limit, std::int64_t offset,
                                      const std::optional<std::string>& ns) {
  Select s = dead_select(dead_letter_summary_columns());
  s.where(eq(kDead["task_name"], text(task_name)));
  if (ns) s.where(eq(kDead["namespace"], text(*ns)));
  return s.order_by({desc(kDead["failed_at"]), desc(kDead["id"])}).limit(limit).offset(offset).render(d);
}

Statement select_dead_letters_for_auto_retry(Dialect d, const AutoRetryScan& scan) {
  Select s = dead_select(dead_letter_summary_columns());
  // The cutoff is inclusive and the retry count is not: with max_retries 3, entries retried 0 to 2
  // times qualify. Shed entries are skipped.
  s.where(all_of({le(kDead["failed_at"], int8(scan.cutoff)), lt(kDead["dlq_retry_count"], int4(scan.max_retries)),
                  in_list(kDead["queue"], text_list(scan.queues)), eq(kDead["shed"], boolean(false))}));
  // An absent namespace means only rows with none, not every namespace as in the listings above.
  // The NULL test on error in the next condition is needed too, since NOT LIKE on a NULL error is
  // not true and would drop the row.
  s.where(scan.ns ? eq(kDead["namespace"], text(*scan.ns)) : is_null(kDead["namespace"]));
  // Admission-control failures are never retried automatically; leaving them
  // out here keeps them from filling the candidate window.
  s.where(or_(is_null(kDead["error"]), and_(not_(starts_with(d, kDead["error"], "codel:")),
                                            not_(starts_with(d, kDead["error"], "rate_limit:")))));
  // Oldest failures come first, so a limited scan does not let newer entries hold them back.
  return render_dead_select(s.order_by({asc(kDead["failed_at"])}).limit(scan.limit), d);
}

}  // namespace kestal::statements
