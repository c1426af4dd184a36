#include "kestal/statements/archive.hpp"

#include <algorithm>

#include "kestal/statements/jobs_predicates.hpp"
#include "kept_text.hpp"

namespace kestal::statements {
namespace {

using namespace kestal::sql;

const Table kArch{"archived_jobs"};

Select arch_select(std::vector<Expr> columns) { return Select("archived_jobs", std::move(columns)); }

Expr ttl_expired(std::int64_t now) {
  return and_(and_(is_not_null(kArch["result_ttl_ms"]), is_not_null(kArch["completed_at"])),
              lt(kArch["result_ttl_ms"], sub(int8(now), kArch["completed_at"])));
}
Expr no_ttl_before(std::int64_t cutoff) {
  return and_(is_null(kArch["result_ttl_ms"]), lt(kArch["completed_at"], int8(cutoff)));
}

std::optional<Expr> namespace_filter(const std::optional<std::string>& ns) {
  if (!ns) return std::nullopt;
  return eq(kArch["namespace"], text(*ns));
}

std::optional<Expr> listing_filter(Dialect d, const JobListFilter& f) {
  std::optional<Expr> w;
  if (f.status) and_where(w, eq(kArch["status"], listing_status(d, *f.status)));
  if (f.queue) and_where(w, eq(kArch["queue"], text(*f.queue)));
  if (f.task_name) and_where(w, eq(kArch["task_name"], text(*f.task_name)));
  if (f.metadata_like) and_where(w, text_contains(d, kArch["metadata"], *f.metadata_like));
  if (f.error_like) and_where(w, text_contains(d, kArch["error"], *f.error_like));
  if (f.created_after) and_where(w, ge(kArch["created_at"], int8(*f.created_after)));
  if (f.created_before) and_where(w, le(kArch["created_at"], int8(*f.created_before)));
  if (f.ns) and_where(w, eq(kArch["namespace"], text(*f.ns)));
  return w;
}

// The order of the archive's listings, and of a listing page by the names of
// the merged columns. Built once: a listing by status orders each part by it.
const std::vector<OrderTerm>& newest_first() {
  static const std::vector<OrderTerm> order{desc(kArch["created_at"]), desc(kArch["id"])};
  return order;
}

Statement render_listing(const Select& s, Dialect d) {
  auto st = s.render(d);
  finish_text_search(st, d);
  return st;
}

Select grouped(std::vector<Expr> columns, std::optional<Expr> where, std::vector<Expr> group) {
  Select s = arch_select(std::move(columns));
  if (where) s.where(std::move(*where));
  s.group_by(std::move(group));
  return s;
}

}  // namespace

std::vector<Expr> archived_jobs_record_columns() {
  return kArch.cols(std::span<const std::string_view>(kArchivedJobColumns));
}

std::vector<Expr> archived_jobs_summary_columns() {
  // Built once: a listing by status takes them for each of its parts.
  static const std::vector<Expr> columns =
      kArch.cols({"id", "queue", "task_name", "status", "priority", "created_at", "scheduled_at", "started_at",
                  "completed_at", "retry_count", "max_retries", "error", "timeout_ms", "unique_key", "progress",
                  "metadata", "notes", "cancel_requested", "expires_at", "result_ttl_ms", "namespace"});
  return columns;
}

std::vector<Cell> archived_job_values(const Job& j) {
  return {text(j.id),           text(j.queue),         text(j.task_name),
          shared_bytes(j.payload), int4(job_status_code(j.status)), int4(j.priority),
          int8(j.created_at),   int8(j.scheduled_at),  opt_int8(j.started_at),
          opt_int8(j.completed_at), int4(j.retry_count), int4(j.max_retries),
          opt_bytes(j.result),  opt_text(j.error),     int8(j.timeout_ms),
          opt_text(j.unique_key), opt_int4(j.progress), opt_text(j.metadata),
          opt_text(j.notes),    int4(j.cancel_requested ? 1 : 0), opt_int8(j.expires_at),
          opt_int8(j.result_ttl_ms), opt_text(j.namespace_)};
}

namespace {

// Every finished job is archived with one of these inserts, and building and
// rendering the insert cost more than the rest of the completion's own work.
// Its text follows the dialect, which of the optional values are given (an
// absent one is DEFAULT on PostgreSQL, a column left out on SQLite) and, for
// the PostgreSQL batch, the number of rows; every value is a bind. So the text
// is kept per shape (see kept_text.hpp), each shape rendered on its first use:
// there are too many to render all up front.

// The positions of the optional cells among archived_job_values().
constexpr std::array<std::size_t, 11> kOptionalCells = {8, 9, 12, 13, 15, 16, 17, 18, 20, 21, 22};
constexpr std::size_t kPresenceMasks = std::size_t{1} << kOptionalCells.size();
// Batches of up to this many rows, all with the same optional values given,
// keep their text; others are rendered afresh.
constexpr std::size_t kKeptBatchRows = 16;

std::size_t presence_mask(const std::vector<Cell>& cells) {
  std::size_t mask = 0;
  for (std::size_t bit = 0; bit < kOptionalCells.size(); ++bit)
    if (cells[kOptionalCells[bit]]) mask |= std::size_t{1} << bit;
  return mask;
}

void append_given(std::vector<Value>& binds, std::vector<Cell> cells) {
  for (auto& c : cells)
    if (c) binds.push_back(std::move(*c));
}

// A finished job with a value of its own in every column, the optional ones
// given as `mask` says (bits in the order of kOptionalCells).
Job sample_job(std::size_t mask, std::size_t row) {
  const auto given = [mask](std::size_t bit) { return ((mask >> bit) & 1U) != 0; };
  const std::int64_t base = 1'000'000 + 100 * static_cast<std::int64_t>(row);
  const std::string tag = '-' + std::to_string(row);
  Job j;
  j.id = "sample-id" + tag;
  j.queue = "sample-queue" + tag;
  j.task_name = "sample-task" + tag;
  j.payload = SharedBytes{1, 2, static_cast<std::uint8_t>(row)};
  j.status = JobStatus::Complete;
  j.priority = static_cast<std::int32_t>(base + 1);
  j.created_at = base + 2;
  j.scheduled_at = base + 3;
  if (given(0)) j.started_at = base + 4;
  if (given(1)) j.completed_at = base + 5;
  j.retry_count = static_cast<std::int32_t>(base + 6);
  j.max_retries = static_cast<std::int32_t>(base + 7);
  if (given(2)) j.result = Bytes{3, 4, static_cast<std::uint8_t>(row)};
  if (given(3)) j.error = "sample-error" + tag;
  j.timeout_ms = base + 8;
  if (given(4)) j.unique_key = "sample-unique" + tag;
  if (given(5)) j.progress = static_cast<std::int32_t>(row % 100);
  if (given(6)) j.metadata = "sample-metadata" + tag;
  if (given(7)) j.notes = "sample-notes" + tag;
  j.cancel_requested = row % 2 == 1;
  if (given(8)) j.expires_at = base + 9;
  if (given(9)) j.result_ttl_ms = base + 10;
  if (given(10)) j.namespace_ = "sample-namespace" + tag;
  return j;
}

Result<Statement> render_archived_job(Dialect d, const Job& job) {
  return Insert("archived_jobs", std::span<const std::string_view>(kArchivedJobColumns))
      .values(archived_job_values(job))
      .render(d);
}

Result<Statement> render_archived_jobs_batch(std::span<const Job> jobs) {
  Insert ins("archived_jobs", std::span<const std::string_view>(kArchivedJobColumns));
  for (const auto& j : jobs) ins.values(archived_job_values(j));
  return ins.render(Dialect::Postgres);
}

// `rows` samples of one shape, kept if they are of the shape `mask` says.
detail::KeptText keep_archive_shape(std::size_t mask, std::size_t rows, Dialect d) {
  std::vector<Job> samples;
  std::vector<Value> binds;
  bool of_shape = true;
  for (std::size_t row = 0; row < rows; ++row) {
    samples.push_back(sample_job(mask, row));
    auto cells = archived_job_values(samples.back());
    of_shape = of_shape && presence_mask(cells) == mask;
    append_given(binds, std::move(cells));
  }
  detail::KeptText k =
      detail::keep_text(rows == 1 ? render_archived_job(d, samples[0]) : render_archived_jobs_batch(samples), binds);
  k.kept = k.kept && of_shape;
  return k;
}

}  // namespace

Result<Statement> insert_archived_job(Dialect d, const Job& job) {
  static detail::KeptOnFirstUse<2 * kPresenceMasks> shapes;
  auto cells = archived_job_values(job);
  const std::size_t mask = presence_mask(cells);
  const detail::KeptText& k = shapes.get(detail::dialect_index(d) * kPresenceMasks + mask,
                                         [&] { return keep_archive_shape(mask, 1, d); });
  if (!k.kept) return render_archived_job(d, job);
  std::vector<Value> binds;
  binds.reserve(cells.size());
  append_given(binds, std::move(cells));
  return detail::with_binds_prepared(k, std::move(binds));
}

Result<Statement> insert_archived_jobs_batch(std::span<const Job> jobs) {
  if (jobs.empty() || jobs.size() > kKeptBatchRows) return render_archived_jobs_batch(jobs);
  static detail::KeptOnFirstUse<kKeptBatchRows * kPresenceMasks> shapes;
  std::vector<Value> binds;
  binds.reserve(jobs.size() * kArchivedJobColumns.size());
  std::optional<std::size_t> mask;
  for (const auto& j : jobs) {
    auto cells = archived_job_values(j);
    const std::size_t m = presence_mask(cells);
    if (mask && *mask != m) return render_archived_jobs_batch(jobs);
    mask = m;
    append_given(binds, std::move(cells));
  }
  const detail::KeptText& k = shapes.get((jobs.size() - 1) * kPresenceMasks + *mask,
                                         [&] { return keep_archive_shape(*mask, jobs.size(), Dialect::Postgres); });
  if (!k.kept) return render_archived_jobs_batch(jobs);
  return detail::with_binds_prepared(k, std::move(binds));
}

Statement select_archived_job_by_id(Dialect d, std::string_view id) {
  return arch_select(archived_jobs_record_columns()).where(eq(kArch["id"], text(id))).limit(1).render(d);
}

Statement select_archived_job_by_id_for_update(Dialect d, std::string_view id) {
  return arch_select(archived_jobs_record_columns())
      .where(eq(kArch["id"], text(id)))
      .limit(1)
      .lock(Lock::ForUpdate)
      .render(d);
}

Statement select_archived_ids_completed_before(Dialect d, std::int32_t status, std::int64_t cutoff,
                                               std::int64_t limit) {
  return arch_select({kArch["id"]})
      .where(and_(eq(kArch["status"], int4(status)), lt(kArch["completed_at"], int8(cutoff))))
      .limit(limit)
      .render(d);
}

Statement select_archived_ids_expired_no_ttl(Dialect d, std::int64_t cutoff, std::int64_t limit) {
  return arch_select({kArch["id"]}).where(no_ttl_before(cutoff)).limit(limit).render(d);
}

Statement select_archived_ids_ttl_expired(Dialect d, std::int64_t now, std::int64_t limit) {
  return arch_select({kArch["id"]}).where(ttl_expired(now)).limit(limit).render(d);
}

Statement count_archived_expired_no_ttl(Dialect d, std::int64_t cutoff) {
  return arch_select({count_all()}).where(no_ttl_before(cutoff)).render(d);
}

Statement count_archived_ttl_expired(Dialect d, std::int64_t now) {
  return arch_select({count_all()}).where(ttl_expired(now)).render(d);
}

Statement count_archived_not_in_status(Dialect d, std::vector<std::string> ids, std::int32_t status) {
  return arch_select({count_all()})
      .where(and_(in_list(kArch["id"], text_list(std::move(ids))), ne(kArch["status"], int4(status))))
      .render(d);
}

Statement select_archived_ids_in_status(Dialect d, std::vector<std::string> ids, std::int32_t status) {
  return arch_select({kArch["id"]})
      .where(and_(in_list(kArch["id"], text_list(std::move(ids))), eq(kArch["status"], int4(status))))
      .render(d);
}

Statement count_archived_by_status(Dialect d, const std::optional<std::string>& ns) {
  return grouped({kArch["status"], count_of(kArch["id"])}, namespace_filter(ns), {kArch["status"]}).render(d);
}

Statement count_archived_by_status_for_queue(Dialect d, std::string_view queue, const std::optional<std::string>& ns) {
  std::optional<Expr> w = eq(kArch["queue"], text(queue));
  if (ns) and_where(w, eq(kArch["namespace"], text(*ns)));
  return grouped({kArch["status"], count_of(kArch["id"])}, std::move(w), {kArch["status"]}).render(d);
}

Statement count_archived_by_queue_status(Dialect d, const std::optional<std::string>& ns) {
  return grouped({kArch["queue"], kArch["status"], count_of(kArch["id"])}, namespace_filter(ns),
                 {kArch["queue"], kArch["status"]})
      .render(d);
}

Statement delete_archived_by_ids(Dialect d, std::vector<std::string> ids) {
  return Delete("archived_jobs").where(in_list(kArch["id"], text_list(std::move(ids)))).render(d);
}

Statement list_archived(Dialect d, std::int64_t limit, std::int64_t offset, const std::optional<std::string>& ns) {
  Select s = arch_select(archived_jobs_summary_columns());
  if (ns) s.where(eq(kArch["namespace"], text(*ns)));
  return s.order_by({desc(kArch["completed_at"]), desc(kArch["id"])}).limit(limit).offset(offset).render(d);
}

Statement list_archived_after(Dialect d, std::int64_t limit, const std::optional<ArchivedCursor>& cursor,
                              const std::optional<std::string>& ns) {
  Select s = arch_select(archived_jobs_summary_columns());
  if (ns) s.where(eq(kArch["namespace"], text(*ns)));
  if (cursor) s.where(after_in_newest_first(kArch["completed_at"], kArch["id"], cursor->completed_at, cursor->id));
  return s.order_by({desc(kArch["completed_at"]), desc(kArch["id"])}).limit(limit).render(d);
}

Select archived_jobs_listed(Dialect d, const JobListFilter& f, const std::optional<JobCursor>& cursor) {
  Select s = arch_select(archived_jobs_summary_columns());
  if (auto w = listing_filter(d, f)) s.where(std::move(*w));
  if (cursor) s.where(after_in_newest_first(kArch["created_at"], kArch["id"], cursor->created_at, cursor->id));
  s.order_by(newest_first());
  return s;
}

std::vector<Select> archived_jobs_listed_parts(Dialect d, const JobListFilter& f,
                                               const std::optional<JobCursor>& cursor, bool by_status) {
  if (!by_status) return {archived_jobs_listed(d, f, cursor)};
  std::vector<Select> parts;
  const std::int32_t first = job_status_code(JobStatus::Complete);
  const std::int32_t last = job_status_code(JobStatus::Cancelled);
  for (std::int32_t status = first; status <= last; ++status) {
    JobListFilter one = f;
    one.status = status;
    parts.push_back(archived_jobs_listed(d, one, cursor));
  }
  // Two ranges of the same index, each empty.
  Select other = archived_jobs_listed(d, f, cursor);
  other.where(or_(lt(kArch["status"], int4(first)), gt(kArch["status"], int4(last))));
  parts.push_back(std::move(other));
  return parts;
}

namespace {

// The filters a shape tells apart (a queue, no status, on SQLite): the live
// part's form, which other filters are given, keyset or offset.
constexpr std::size_t kByStatusShapes = std::size_t{3} << 8;

std::size_t by_status_shape(const JobListFilter& f, bool keyset, bool with_offset, int live_form) {
  std::size_t key = static_cast<std::size_t>(live_form);
  for (const bool given : {f.task_name.has_value(), f.metadata_like.has_value(), f.error_like.has_value(),
                           f.created_after.has_value(), f.created_before.has_value(), f.ns.has_value(), keyset,
                           with_offset})
    key = key * 2 + (given ? 1 : 0);
  return key;
}

// A filter and cursor of the same shape with values of their own.
JobListFilter sample_filter(const JobListFilter& f) {
  JobListFilter s;
  s.queue = "sample-queue";
  if (f.task_name) s.task_name = "sample-task";
  if (f.metadata_like) s.metadata_like = "sample-metadata";
  if (f.error_like) s.error_like = "sample-error";
  if (f.created_after) s.created_after = 1'000'003;
  if (f.created_before) s.created_before = 1'000'005;
  if (f.ns) s.ns = "sample-namespace";
  return s;
}

Statement render_page(std::vector<Select> parts, std::int64_t limit, std::optional<std::int64_t> offset, Dialect d) {
  if (parts.size() == 1) {
    // The server plans the page without its limit and offset: a table just
    // filled has no statistics, and a page that reaches past the few rows
    // the server then takes a filter to hold would be read by gathering
    // every row of the filter and sorting them all (a page at 50,000 of
    // 100,000 cancelled jobs sorted all 100,000), where the filter's index
    // gives the rows in the listing's order up to the page's last.
    parts.front().limit(limit).bounds_unseen_by_planner();
    if (offset) parts.front().offset(*offset);
    return render_listing(parts.front(), d);
  }
  auto st = union_all(parts, newest_first(), limit, offset, d);
  finish_text_search(st, d);
  return st;
}

}  // namespace

Statement archived_listing_page(Dialect d, const JobListFilter& f, const std::optional<JobCursor>& cursor,
                                std::int64_t limit, std::optional<std::int64_t> offset, int live_form,
                                const ArchivedListingParts& parts) {
  // Without a status, the index's rows of one queue are in order only within
  // each status: read whole, every archived job of the queue would be sorted.
  if (d != Dialect::Sqlite || !f.queue || f.status) return render_page(parts(f, cursor, false), limit, offset, d);
  // The text by status is kept per shape (see kept_text.hpp); a call lists
  // the binds of its own selects, without writing their text.
  static detail::KeptOnFirstUse<kByStatusShapes> shapes;
  const detail::KeptText& k = shapes.get(by_status_shape(f, cursor.has_value(), offset.has_value(), live_form), [&] {
    const JobListFilter sample = sample_filter(f);
    const std::optional<JobCursor> sample_cursor =
        cursor ? std::optional<JobCursor>(JobCursor{1'000'007, "sample-id"}) : std::nullopt;
    const std::optional<std::int64_t> sample_offset = offset ? std::optional<std::int64_t>(1'000'011) : std::nullopt;
    auto sample_parts = parts(sample, sample_cursor, true);
    auto listed = union_all_binds(sample_parts, newest_first(), 1'000'009, sample_offset, d);
    return detail::keep_text(render_page(std::move(sample_parts), 1'000'009, sample_offset, d), listed);
  });
  auto own = parts(f, cursor, true);
  if (!k.kept) return render_page(std::move(own), limit, offset, d);
  return detail::with_binds(k, union_all_binds(own, newest_first(), limit, offset, d));
}

namespace {

Statement archived_jobs_page(Dialect d, const JobListFilter& f, const std::optional<JobCursor>& cursor,
                             std::int64_t limit, std::optional<std::int64_t> offset) {
  return archived_listing_page(d, f, cursor, limit, offset, 0,
                               [d](const JobListFilter& lf, const std::optional<JobCursor>& lc, bool by_status) {
                                 return archived_jobs_listed_parts(d, lf, lc, by_status);
                               });
}

}  // namespace

Statement list_archived_jobs_page(Dialect d, const JobListFilter& f, std::int64_t limit, std::int64_t offset) {
  auto st = archived_jobs_page(d, f, std::nullopt, limit, offset);
  plan_listing_for_its_values(st, d, f);
  return st;
}

Statement list_archived_jobs_after_page(Dialect d, const JobListFilter& f, const std::optional<JobCursor>& cursor,
                                        std::int64_t limit) {
  auto st = archived_jobs_page(d, f, cursor, limit, std::nullopt);
  plan_listing_for_its_values(st, d, f);
  return st;
}

}  // namespace kestal::statements
