/*
 * Renders the SELECT statements that read, count and lock jobs, and works out a few values that go
 * with them, such as the claim's scan limit and the debounce lock key. Conditions come from the
 * predicate builders, and each statement is returned as text with its binds, to be run by the
 * caller. The claim reads and the read by ids render their text once from sample values and
 * afterwards build only the binds. Those hand-written bind lists must therefore follow the
 * placeholder order of the predicates: a term added or moved in one place has to change in the
 * other.
 */
#include "kestal/statements/jobs_queries.hpp"

#include <algorithm>
#include <array>
#include <bit>

#include "kestal/common/saturating.hpp"
#include "kestal/statements/jobs_columns.hpp"
#include "kestal/statements/jobs_predicates.hpp"
#include "kept_text.hpp"

namespace kestal::statements {

namespace {

std::int32_t code(JobStatus s) { return job_status_code(s); }

sql::Select jobs_select(std::vector<sql::Expr> columns) { return sql::Select(std::string(kJobsTable), std::move(columns)); }

sql::Statement record_read(sql::Dialect d, sql::Expr where, std::int64_t limit, bool lock = false) {
  return jobs_select(jobs_record_columns())
      .where(std::move(where))
      .limit(limit)
      .lock(lock ? sql::Lock::ForUpdate : sql::Lock::None)
      .render(d);
}

}  // namespace

sql::Statement select_job_by_id(sql::Dialect d, std::string_view id, bool lock) {
  return record_read(d, jobs_pred_id(id), 1, lock);
}

// On PostgreSQL, FOR SHARE lets several transactions hold the row at once while none of the others
// can update or delete it.
sql::Statement select_job_by_id_for_share(sql::Dialect d, std::string_view id) {
  return jobs_select(jobs_record_columns()).where(jobs_pred_id(id)).limit(1).lock(sql::Lock::ForShare).render(d);
}

namespace {

// The claim's read-back, kept per shape (see kept_text.hpp): PostgreSQL binds
// the list as one array, so one text serves every length; SQLite writes one
// marker per id, so each length up to kKeptIdLists has a text of its own.
constexpr std::size_t kKeptIdLists = 16;

sql::Statement render_jobs_by_ids(sql::Dialect d, std::span<const std::string> ids) {
  return jobs_select(jobs_record_columns()).where(jobs_pred_ids(ids)).render(d);
}

std::vector<sql::Value> jobs_by_ids_binds(sql::Dialect d, std::span<const std::string> ids) {
  if (d == sql::Dialect::Postgres) return {sql::text_list(std::vector<std::string>(ids.begin(), ids.end()))};
  std::vector<sql::Value> b;
  b.reserve(ids.size());
  for (const auto& id : ids) b.push_back(sql::text(id));
  return b;
}

// Index 0: PostgreSQL; n: SQLite with n ids.
std::array<detail::KeptText, kKeptIdLists + 1> render_jobs_by_ids_shapes() {
  std::array<detail::KeptText, kKeptIdLists + 1> out;
  std::vector<std::string> sample;
  for (std::size_t n = 1; n <= kKeptIdLists; ++n) {
    sample.push_back("sample-id-" + std::to_string(n));
    out[n] = detail::keep_text(render_jobs_by_ids(sql::Dialect::Sqlite, sample),
                               jobs_by_ids_binds(sql::Dialect::Sqlite, sample));
  }
  // PostgreSQL can have slot 0 because select_jobs_by_ids() never looks up an empty SQLite list
  // there. Any sample length would do, as the whole list is one bind.
  out[0] = detail::keep_text(render_jobs_by_ids(sql::Dialect::Postgres, sample),
                             jobs_by_ids_binds(sql::Dialect::Postgres, sample));
  return out;
}

}  // namespace

sql::Statement select_jobs_by_ids(sql::Dialect d, std::span<const std::string> ids) {
  // Built once, on the first call, and never destroyed, so it stays usable while other statics are
  // torn down at exit.
  static const auto& shapes = *new auto(render_jobs_by_ids_shapes());
  const std::size_t i = d == sql::Dialect::Postgres ? 0 : ids.size();
  // With SQLite, 3 ids use slot 3, while 17 ids lie past the last slot and are rendered afresh. An
  // empty list would land on slot 0, which holds PostgreSQL's text, so it is rendered too. The
  // statement has no order and yields a repeated id's row once: match rows to ids by their id, not
  // by position.
  if (i >= shapes.size() || (i == 0 && d == sql::Dialect::Sqlite) || !shapes[i].kept) return render_jobs_by_ids(d, ids);
  return detail::with_binds(shapes[i], jobs_by_ids_binds(d, ids));
}

sql::Statement select_job_by_id_and_status(sql::Dialect d, std::string_view id, JobStatus status, bool lock) {
  return record_read(d, jobs_pred_id_and_status(id, code(status)), 1, lock);
}

namespace {

// With SkipLocked, rows held by other transactions are left out, so fewer rows than the limit does
// not prove that nothing else matches.
sql::Statement maintenance_read(sql::Dialect d, sql::Expr where, BulkLock lock, std::int64_t limit) {
  auto read = jobs_select(jobs_record_columns()).where(std::move(where)).limit(limit);
  switch (lock) {
    case BulkLock::None:
      break;
    case BulkLock::SkipLocked:
      read.lock(sql::Lock::ForUpdateSkipLocked);
      break;
    case BulkLock::InIdOrder:
      // Waits for held rows instead of skipping them. Taking the locks in id order keeps two such
      // reads with overlapping rows from each holding a row the other waits for.
      read.order_by({sql::asc(jobs_col("id"))}).lock(sql::Lock::ForUpdate);
      break;
  }
  return read.render(d);
}

}  // namespace

sql::Statement select_expired_pending_jobs(sql::Dialect d, std::int64_t now, BulkLock lock, std::int64_t limit) {
  return maintenance_read(
      d, sql::and_(jobs_pred_status_and_expires_set(code(JobStatus::Pending)), jobs_pred_expires_before(now)), lock,
      limit);
}

sql::Statement select_jobs_in_queue_with_status(sql::Dialect d, std::string_view queue, JobStatus status,
                                                BulkLock lock, std::int64_t limit) {
  return maintenance_read(d, sql::and_(jobs_pred_status(status), jobs_pred_queue(queue)), lock, limit);
}

sql::Statement select_jobs_of_task_with_status(sql::Dialect d, std::string_view task_name, JobStatus status,
                                                BulkLock lock, std::int64_t limit) {
  return maintenance_read(d, sql::and_(jobs_pred_status(status), jobs_pred_task_name(task_name)), lock, limit);
}

// A Pending job that another transaction has locked is left out, so the result can be shorter than
// the list of ids.
sql::Statement select_pending_jobs_to_cascade(sql::Dialect d, std::span<const std::string> ids) {
  return jobs_select(jobs_record_columns())
      .where(jobs_pred_ids_and_status(ids, code(JobStatus::Pending)))
      .order_by({sql::asc(jobs_col("id"))})
      .lock(sql::Lock::ForUpdateSkipLocked)
      .render(d);
}

sql::Statement select_pending_ids(sql::Dialect d, std::span<const std::string> ids) {
  return jobs_select({jobs_col("id")}).where(jobs_pred_ids_and_status(ids, code(JobStatus::Pending))).render(d);
}

// The namespace is read, not filtered on: cancel_requested_for() compares it with the caller's.
sql::Statement select_cancel_requested(sql::Dialect d, std::string_view id) {
  return jobs_select({jobs_col("cancel_requested"), jobs_col("namespace")}).where(jobs_pred_id(id)).limit(1).render(d);
}

sql::Statement count_jobs_in_queue_with_status(sql::Dialect d, std::string_view queue, JobStatus status) {
  return jobs_select({sql::count_all()}).where(jobs_pred_queue_and_status(queue, code(status))).render(d);
}

// Counts rows of the jobs table only: of three ids, one Complete, one Running and one without a
// row there, it gives 1.
sql::Statement count_unfinished_dependencies(sql::Dialect d, std::span<const std::string> ids) {
  return jobs_select({sql::count_all()})
      .where(jobs_pred_ids_and_status_not(ids, code(JobStatus::Complete)))
      .render(d);
}

// Returns the oldest created_at of each subscription, from which the caller works out the age. A
// subscription with no Pending job gets no row rather than a zero.
sql::Statement select_subscription_backlog_age(sql::Dialect d) {
  return jobs_select({jobs_col("topic"), jobs_col("subscription_name"), sql::min_of(jobs_col("created_at"))})
      .where(jobs_pred_subscribed_with_status(code(JobStatus::Pending)))
      .group_by({jobs_col("topic"), jobs_col("subscription_name")})
      .render(d);
}

sql::Statement count_subscription_jobs_by_status(sql::Dialect d, std::vector<std::int32_t> statuses) {
  return jobs_select({jobs_col("topic"), jobs_col("subscription_name"), jobs_col("status"),
                      sql::count_of(jobs_col("id"))})
      .where(jobs_pred_subscribed_with_statuses(std::move(statuses)))
      .group_by({jobs_col("topic"), jobs_col("subscription_name"), jobs_col("status")})
      .render(d);
}

sql::Statement count_jobs_by_queue_and_status(sql::Dialect d, const std::optional<std::string>& ns) {
  auto s = jobs_select({jobs_col("queue"), jobs_col("status"), sql::count_of(jobs_col("id"))});
  if (ns) s.where(jobs_pred_namespace(*ns));
  return s.group_by({jobs_col("queue"), jobs_col("status")}).render(d);
}

sql::Statement count_jobs_by_status_in_queue(sql::Dialect d, std::string_view queue,
                                             const std::optional<std::string>& ns) {
  auto s = jobs_select({jobs_col("status"), sql::count_of(jobs_col("id"))});
  s.where(jobs_pred_queue(queue));
  if (ns) s.where(jobs_pred_namespace(*ns));
  return s.group_by({jobs_col("status")}).render(d);
}

sql::Statement count_jobs_by_status(sql::Dialect d, const std::optional<std::string>& ns) {
  auto s = jobs_select({jobs_col("status"), sql::count_of(jobs_col("id"))});
  if (ns) s.where(jobs_pred_namespace(*ns));
  return s.group_by({jobs_col("status")}).render(d);
}

// Four candidates for each job wanted, up to 400: 25 gives 100, 99 gives 396, and 100 or more
// gives 400, with no overflow however large the number.
std::int64_t claim_scan_limit(std::uint64_t wanted) {
  constexpr std::uint64_t cap = 400;
  if (wanted == 0) return 0;
  // 4 × wanted exceeds the cap as soon as wanted does cap / 4: no product needed.
  return static_cast<std::int64_t>(wanted >= cap / 4 ? cap : wanted * 4);
}

namespace {

sql::Expr claimable_where(const ClaimScan& scan) {
  // The terms come in the order queue, status, time, namespace, dependencies, and
  // claimable_binds() lists their values in the same order. The namespace test is exact: a scan
  // without one finds only jobs that have none.
  std::optional<sql::Expr> where = jobs_pred_claimable(scan.queue, code(JobStatus::Pending), scan.now);
  scope_namespace_exact(where, scan.ns);
  // Only a job enqueued with dependencies has edges: testing the flag first
  // keeps the dependency test off every other row, and lets the planner walk
  // the claim index in claim order instead of sorting the whole queue.
  sql::and_where(where, sql::or_(sql::not_(jobs_col("has_deps")), jobs_pred_dependencies_met()));
  return std::move(*where);
}

sql::Select claim_candidates(const ClaimScan& scan) {
  auto s = jobs_select(jobs_summary_columns());
  // Workers that poll at the same moment skip each other's locked rows, so they get different
  // candidates instead of waiting in line.
  s.where(claimable_where(scan))
      .order_by(scan.lifo ? claim_order_lifo() : claim_order_fifo())
      .limit(scan.scan_limit)
      .lock(sql::Lock::ForUpdateSkipLocked);
  return s;
}

// Read with a scan limit of 1.
sql::Select due_probe(const ClaimScan& scan) {
  // Takes no lock, so a hit is only a hint: another worker may claim the job before the caller
  // does.
  auto s = jobs_select({sql::lit(sql::int4(1))});
  s.where(claimable_where(scan)).limit(scan.scan_limit);
  return s;
}

// The binds of claimable_where() then of the LIMIT, in placeholder order.
std::vector<sql::Value> claimable_binds(const ClaimScan& scan) {
  std::vector<sql::Value> b;
  b.reserve(7);
  b.push_back(sql::text(scan.queue));
  b.push_back(sql::int4(code(JobStatus::Pending)));
  b.push_back(sql::int8(scan.now));
  // No bind without a namespace, since the test is then IS NULL and has no placeholder.
  if (scan.ns) b.push_back(sql::text(*scan.ns));
  // Twice, because the dependency test compares with Complete in both the live and the archived
  // subquery.
  b.push_back(sql::int4(code(JobStatus::Complete)));
  b.push_back(sql::int4(code(JobStatus::Complete)));
  // PostgreSQL rejects a negative LIMIT and SQLite takes it as no limit at all, so a negative
  // value is bound as 0, which reads nothing.
  b.push_back(sql::int8(std::max<std::int64_t>(scan.scan_limit, 0)));
  return b;
}

// The claim reads run on every poll: their text is kept per shape (see
// kept_text.hpp), the shape being the dialect, whether a namespace is given
// and the order.
constexpr std::size_t shape_index(sql::Dialect d, bool ns, bool lifo) {
  return detail::dialect_index(d) * 4 + (ns ? 2 : 0) + (lifo ? 1 : 0);
}

template <class Build>
std::array<detail::KeptText, 8> render_shapes(Build build) {
  std::array<detail::KeptText, 8> out;
  for (const auto d : {sql::Dialect::Postgres, sql::Dialect::Sqlite}) {
    for (const bool ns : {false, true}) {
      for (const bool lifo : {false, true}) {
        const ClaimScan sample{"sample-queue", 1'000'003, ns ? std::optional<std::string>("sample-namespace")
                                                                : std::nullopt,
                               1'000'007, lifo};
        out[shape_index(d, ns, lifo)] = detail::keep_text(build(sample).render(d), claimable_binds(sample));
      }
    }
  }
  return out;
}

// `build` must be the function the shapes were rendered with, as it stands in for any shape whose
// text was not kept.
template <class Build>
sql::Statement from_kept(const std::array<detail::KeptText, 8>& shapes, sql::Dialect d, const ClaimScan& scan,
                         Build build) {
  const detail::KeptText& k = shapes[shape_index(d, scan.ns.has_value(), scan.lifo)];
  if (!k.kept) return build(scan).render(d);
  return detail::with_binds(k, claimable_binds(scan));
}

}  // namespace

sql::Statement select_pending_jobs_for_claim(sql::Dialect d, const ClaimScan& scan) {
  static const auto& shapes = *new auto(render_shapes(claim_candidates));
  return from_kept(shapes, d, scan, claim_candidates);
}

sql::Statement select_due_job_probe(sql::Dialect d, std::string_view queue, std::int64_t now,
                                    const std::optional<std::string>& ns) {
  // The probe has no order: its fifo and lifo shapes are the same text.
  static const auto& shapes = *new auto(render_shapes(due_probe));
  return from_kept(shapes, d, ClaimScan{std::string(queue), now, ns, 1, false}, due_probe);
}

// Uses FOR UPDATE without skipping, so a caller waits for a row that another transaction holds
// rather than missing it. Only Pending jobs in exactly this namespace are considered.
sql::Statement select_debounce_target(sql::Dialect d, std::string_view debounce_key,
                                      const std::optional<std::string>& ns) {
  std::optional<sql::Expr> where = jobs_pred_debounce_candidate(debounce_key, code(JobStatus::Pending));
  scope_namespace_exact(where, ns);
  return jobs_select(jobs_summary_columns())
      .where(std::move(*where))
      .order_by(jobs_order_oldest_first())
      .limit(kDebounceScanLimit)
      .lock(sql::Lock::ForUpdate)
      .render(d);
}

// Reduces namespace and key to one 64-bit lock number with FNV-1a. It depends only on the bytes,
// so every process gets the same number for the same pair. Two different pairs may still share a
// number, which makes them wait for each other and nothing worse. The result may be negative.
std::int64_t debounce_lock_key(std::string_view debounce_key, const std::optional<std::string>& ns) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  auto feed = [&h](unsigned char b) {
    h ^= b;
    h *= 0x100000001b3ULL;
  };
  // Tells a missing namespace from an empty one.
  feed(ns ? 1 : 0);
  if (ns)
    for (char c : *ns) feed(static_cast<unsigned char>(c));
  // Marks where the namespace ends: without it "ab" with "c" and "a" with "bc" would feed the same
  // bytes.
  feed(0);
  for (char c : debounce_key) feed(static_cast<unsigned char>(c));
  return std::bit_cast<std::int64_t>(h);
}

// PostgreSQL holds this lock until the transaction ends and has no call to release it sooner, so
// it must run inside the transaction whose work it covers.
sql::Statement advisory_xact_lock(std::int64_t key) {
  return sql::Statement{"SELECT pg_advisory_xact_lock($1)", {sql::int8(key)}, true};
}

// A later call may push the job back, but not past max_wait_ms after its creation. Created at 1000
// with a wait of 5000, a new time of 4000 is taken as it is, while 9000 becomes 6000. The
// saturating sum lets a huge wait act as no cap instead of wrapping round.
std::int64_t debounce_due(std::int64_t target_created_at, std::int64_t max_wait_ms, std::int64_t new_scheduled_at) {
  return std::min(sat_add(target_created_at, max_wait_ms), new_scheduled_at);
}

// Reads the three columns check_attempt_state() judges. With `lock`, the row cannot change between
// that check and a write in the same transaction.
sql::Statement select_job_attempt_state(sql::Dialect d, std::string_view id, bool lock) {
  return jobs_select({jobs_col("status"), jobs_col("retry_count"), jobs_col("namespace")})
      .where(jobs_pred_id(id))
      .limit(1)
      .lock(lock ? sql::Lock::ForUpdate : sql::Lock::None)
      .render(d);
}

}  // namespace kestal::statements
