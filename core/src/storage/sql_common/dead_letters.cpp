/*
 * Turns a job that has failed for good into a dead-letter entry plus an archived Dead job, and
 * turns such an entry back into a new job on retry. A move runs in one write transaction that
 * checks the job's state, inserts the entry, archives the job and holds a cascade for the jobs
 * waiting on it; what is left of that cascade runs after the commit. The dead-letter retry count
 * and the origin job id travel in the job's metadata, where a move reads them and a retry writes
 * them back. The listing functions share one row reader, which depends on the column order of the
 * statements.
 */
#include "kestal/storage/sql_common/dead_letters.hpp"

#include <array>
#include <climits>

#include "kestal/common/json_value.hpp"
#include "kestal/common/uuid.hpp"
#include "kestal/db/transaction.hpp"
#include "kestal/rules/fanout.hpp"
#include "kestal/statements/jobs_inserts.hpp"
#include "kestal/statements/jobs_queries.hpp"
#include "kestal/statements/jobs_rows.hpp"
#include "kestal/step/origin.hpp"
#include "kestal/storage/sql_common/archive.hpp"
#include "kestal/storage/sql_common/dependencies.hpp"

namespace kestal::storage::sql_common {

namespace st = kestal::statements;

namespace {

// The value of `key` in a metadata object, positioned for reading; nothing when
// the metadata is absent, not one JSON object, nested deeper than the reader
// allows, or lacks the key. Only the one key is read; nothing is copied.
std::optional<json::Reader> metadata_member(const std::optional<std::string>& metadata, std::string_view key) {
  if (!metadata) return std::nullopt;
  std::array<std::optional<json::Reader>, 1> at;
  if (!json::find_members(*metadata, std::array<std::string_view, 1>{key}, at)) return std::nullopt;
  return at[0];
}

// Saturates instead of wrapping, since metadata can hold any 64-bit integer: -3 becomes 0 and
// 2147483648 becomes 2147483647.
std::int32_t clamp_count(std::int64_t v) {
  if (v < 0) return 0;
  if (v > INT32_MAX) return INT32_MAX;
  return static_cast<std::int32_t>(v);
}

// Uses the summary layout, so listed entries have `payload` and `job_metadata` left at their
// defaults.
Result<std::vector<DeadJobEntry>> read_entries(SqlConn c, const sql::Statement& stmt) {
  KESTAL_TRY_ASSIGN(auto rows, c.query(stmt));
  return read_all<DeadJobEntry>(rows, read_dead_letter_summary);
}

// Columns are read by position, so the order of these lines must match the SELECT list. `record`
// says whether the row has `payload` as its fifth column and `job_metadata` as its last; without
// `payload` everything after it moves up by one, so `error` is at index 5 in a record and 4 in a
// summary.
Result<DeadJobEntry> read_entry(const db::Row& r, bool record) {
  RowReader rd;
  DeadJobEntry e;
  std::size_t i = 0;
  e.id = rd(r.text(i++));
  e.original_job_id = rd(r.text(i++));
  e.queue = rd(r.text(i++));
  e.task_name = rd(r.text(i++));
  if (record) e.payload = rd(r.bytes(i++));
  e.error = rd(r.opt_text(i++));
  e.retry_count = rd(r.i32(i++));
  e.failed_at = rd(r.i64(i++));
  e.metadata = rd(r.opt_text(i++));
  e.notes = rd(r.opt_text(i++));
  e.priority = rd(r.i32(i++));
  e.max_retries = rd(r.i32(i++));
  e.timeout_ms = rd(r.i64(i++));
  e.result_ttl_ms = rd(r.opt_i64(i++));
  e.namespace_ = rd(r.opt_text(i++));
  e.dlq_retry_count = rd(r.i32(i++));
  e.origin_job_id = rd(r.opt_text(i++));
  if (record) e.job_metadata = rd(r.opt_text(i++));
  if (rd.failed()) return std::unexpected(rd.error());
  return e;
}

}  // namespace

// Gives 0 when the key is missing or is not an integer; a stored 5000000000 gives 2147483647.
std::int32_t dlq_retry_count_of(const std::optional<std::string>& metadata) {
  auto at = metadata_member(metadata, kDlqRetryCountKey);
  // Only integers that fit 64 bits count: the reader refuses fractions,
  // exponents and larger values.
  if (!at || at->peek() != json::Reader::Token::Number) return 0;
  const auto count = at->read_i64();
  return count ? clamp_count(*count) : 0;
}

std::optional<std::string> origin_job_id_of(const std::optional<std::string>& metadata) {
  auto at = metadata_member(metadata, kOriginJobIdKey);
  if (!at || at->peek() != json::Reader::Token::String) return std::nullopt;
  auto origin = at->read_string();
  if (!origin) return std::nullopt;
  return *std::move(origin);
}

st::DeadLetterRow dead_letter_row(const Job& job, const DeadLetterMove& move, std::int64_t failed_at) {
  st::DeadLetterRow row;
  DeadJobEntry& e = row.entry;
  // The entry has an id of its own, by which it is fetched, retried and deleted; the job's id
  // stays in `original_job_id`.
  e.id = new_uuid();
  e.original_job_id = job.id;
  e.queue = job.queue;
  e.task_name = job.task_name;
  e.payload = job.payload.to_bytes();
  e.error = move.error;
  e.retry_count = job.retry_count;
  e.failed_at = failed_at;
  // A marker takes the `metadata` field, so the job's own metadata moves to `job_metadata`, which
  // job_from_dead_letter prefers when it is set.
  if (move.marker) {
    e.metadata = move.marker;
    e.job_metadata = job.metadata;
  } else {
    e.metadata = job.metadata;
  }
  e.notes = job.notes;
  e.priority = job.priority;
  e.max_retries = job.max_retries;
  e.timeout_ms = job.timeout_ms;
  e.result_ttl_ms = job.result_ttl_ms;
  e.namespace_ = job.namespace_;
  // Read from the job and not from `e.metadata`, which may hold the marker by now.
  e.dlq_retry_count = dlq_retry_count_of(job.metadata);
  // read_entry reads no column for this, so an entry read back later has the default value.
  e.shed = move.shed;
  e.origin_job_id = origin_job_id_of(job.metadata);
  if (auto pair = topic_subscription_of(job.notes)) {
    row.topic = std::move(pair->first);
    row.subscription_name = std::move(pair->second);
  }
  return row;
}

// The caller owns the transaction and must roll it back on an error, since the entry may already
// be inserted when a later step fails. Cascades to go on with after the commit are added to
// `held`.
Result<DeadJobEntry> move_to_dead_letter_in_tx(SqlConn tx, const Job& job, const DeadLetterMove& move,
                                               std::int64_t now, HeldCascades& held) {
  const auto d = tx.dialect();
  // The first read locks the live row on PostgreSQL until the move commits.
  KESTAL_TRY_ASSIGN(auto state_rows, tx.query(st::select_job_attempt_state(d, job.id, true)));
  KESTAL_TRY_ASSIGN(auto state, st::read_attempt_state(state_rows));
  if (!state) return std::unexpected(CoreError::job_not_found(job.id));
  // With a fence, the fence check decides whether the caller may still end this job; without one,
  // the job must still be Running.
  if (move.fence) {
    KESTAL_TRY(check_fence_in_tx(tx, *move.fence, FenceMode{.recreate = false, .lock = true}, now));
  } else if (state->status != job_status_code(JobStatus::Running)) {
    return std::unexpected(CoreError::claim_lost(job.id));
  }
  KESTAL_TRY_ASSIGN(auto live_rows, tx.query(st::select_job_by_id(d, job.id)));
  KESTAL_TRY_ASSIGN(auto live, st::read_first_job(live_rows));
  if (!live) return std::unexpected(CoreError::job_not_found(job.id));

  st::DeadLetterRow row = dead_letter_row(job, move, now);
  KESTAL_TRY(tx.execute(st::insert_dead_letter(d, row)));
  // The archived job is built from the row just read, not from the caller's copy, which only the
  // entry uses.
  Job dead = *std::move(live);
  dead.status = JobStatus::Dead;
  dead.error = move.error;
  dead.completed_at = now;
  KESTAL_TRY(archive_job(tx, dead));
  // Done in the same transaction, so that the job's end and the record of its unfinished cascade
  // commit together.
  KESTAL_TRY(hold_cascade_of(tx, CascadeRoot{job.id, dead.namespace_}, kDependencyFailed, now, held));
  return std::move(row.entry);
}

Result<DeadJobEntry> move_to_dead_letter(SqlConn c, const Job& job, const DeadLetterMove& move, std::int64_t now) {
  HeldCascades held;
  KESTAL_TRY_ASSIGN(auto entry, c.write_transaction(db::TxMode::Immediate, [&](SqlConn tx) {
    // Should the body run again, cascades held by an attempt that was rolled back must not remain.
    held.clear();
    return move_to_dead_letter_in_tx(tx, job, move, now, held);
  }));
  // A cascade that fails here is logged and left for later; the move has committed, so its entry
  // is still returned.
  run_cascades_or_leave_them(c, held, now);
  return entry;
}

// Builds the job without touching the store. The entry's `error` and `retry_count` are not carried
// over, so the new job begins its own count of attempts.
Job job_from_dead_letter(const DeadJobEntry& entry, std::int64_t now) {
  // Metadata that is no object, or nests too deep to read, starts over as {}.
  json::Value meta = json::Value::parse_object(entry.job_metadata ? entry.job_metadata : entry.metadata);
  // Widened to 64 bits before adding, so that 2147483647 stays there instead of overflowing; 2
  // becomes 3.
  meta.set(kDlqRetryCountKey, json::Value::integer(clamp_count(std::int64_t{entry.dlq_retry_count} + 1)));
  set_origin_job_id(meta, entry.origin_job_id, entry.original_job_id);

  NewJob n;
  n.queue = entry.queue;
  n.task_name = entry.task_name;
  n.payload = entry.payload;
  n.metadata = meta.dump();
  // retry_dead derives the topic and subscription of the new row from these notes.
  n.notes = entry.notes;
  n.namespace_ = entry.namespace_;
  n.result_ttl_ms = entry.result_ttl_ms;
  n.scheduled_at = now;
  n.timeout_ms = entry.timeout_ms;
  n.priority = entry.priority;
  n.max_retries = entry.max_retries;
  Job job = Job::create(std::move(n));
  job.created_at = now;
  return job;
}

Result<Job> retry_dead(SqlConn c, std::string_view entry_id, const std::optional<std::string>& ns, std::int64_t now) {
  KESTAL_TRY_ASSIGN(auto entry, get_dead_letter(c, entry_id));
  // An entry of another namespace, or of none when `ns` is given, gets the same error as a missing
  // one.
  if (!entry || (ns && entry->namespace_ != ns)) return std::unexpected(CoreError::job_not_found(std::string(entry_id)));
  Job job = job_from_dead_letter(*entry, now);
  // Insert first, then delete: of two retries of one entry only the one whose
  // delete finds the entry keeps its new job.
  return c.write_transaction(db::TxMode::Immediate, [&](SqlConn tx) -> Result<Job> {
    auto row = st::new_job_row(job, topic_subscription_of(job.notes));
    KESTAL_TRY(tx.execute(st::insert_job(tx.dialect(), row)));
    KESTAL_TRY_ASSIGN(const auto gone, tx.execute(st::delete_dead_letter_by_id(tx.dialect(), entry_id)));
    if (gone == 0) return std::unexpected(CoreError::job_not_found(std::string(entry_id)));
    return job;
  });
}

// False means that no entry matched both the id and the namespace filter.
Result<bool> delete_dead(SqlConn c, std::string_view entry_id, const std::optional<std::string>& ns) {
  KESTAL_TRY_ASSIGN(const auto n, c.execute(st::delete_dead_letters_filtered(c.dialect(), entry_id, ns)));
  return n > 0;
}

// Takes no namespace, and returns how many entries were deleted.
Result<std::uint64_t> purge_dead_by_task(SqlConn c, std::string_view task_name) {
  KESTAL_TRY_ASSIGN(const auto n, c.execute(st::delete_dead_letters_for_task(c.dialect(), task_name)));
  return static_cast<std::uint64_t>(n);
}

Result<DeadJobEntry> read_dead_letter_record(const db::Row& r) { return read_entry(r, true); }
Result<DeadJobEntry> read_dead_letter_summary(const db::Row& r) { return read_entry(r, false); }

// A missing entry is an empty optional, not an error. The full record is read because a retry
// needs the payload.
Result<std::optional<DeadJobEntry>> get_dead_letter(SqlConn c, std::string_view entry_id) {
  KESTAL_TRY_ASSIGN(auto rows, c.query(st::select_dead_letter_by_id(c.dialect(), entry_id)));
  const db::Row* r = first_row(rows);
  if (!r) return std::optional<DeadJobEntry>{};
  KESTAL_TRY_ASSIGN(auto e, read_dead_letter_record(*r));
  return std::optional<DeadJobEntry>(std::move(e));
}

Result<std::vector<DeadJobEntry>> dead_letters(SqlConn c, std::int64_t limit, std::int64_t offset,
                                               const std::optional<std::string>& ns) {
  return read_entries(c, st::select_dead_letters_page(c.dialect(), limit, offset, ns));
}

Result<std::vector<DeadJobEntry>> dead_letters_after(SqlConn c, std::int64_t limit,
                                                     const std::optional<st::DeadLetterCursor>& cursor,
                                                     const std::optional<std::string>& ns) {
  // Answered without a query, so a zero or negative limit never reaches the statement.
  if (limit < 1) return std::vector<DeadJobEntry>{};
  return read_entries(c, st::select_dead_letters_after(c.dialect(), limit, cursor, ns));
}

Result<std::vector<DeadJobEntry>> dead_letters_by_task(SqlConn c, std::string_view task_name, std::int64_t limit,
                                                       std::int64_t offset, const std::optional<std::string>& ns) {
  if (limit < 1) return std::vector<DeadJobEntry>{};
  // A negative offset counts as 0, so -5 starts at the first entry.
  return read_entries(c, st::select_dead_letters_by_task(c.dialect(), task_name, limit, std::max<std::int64_t>(offset, 0), ns));
}

// These are summaries without a payload; retry_dead reads the full record again by id.
Result<std::vector<DeadJobEntry>> dead_letters_for_auto_retry(SqlConn c, const st::AutoRetryScan& scan) {
  return read_entries(c, st::select_dead_letters_for_auto_retry(c.dialect(), scan));
}

Result<std::vector<SubscriptionDeadCount>> count_dead_by_subscription(SqlConn c) {
  KESTAL_TRY_ASSIGN(auto rows, c.query(st::count_dead_letters_by_subscription(c.dialect())));
  return read_all<SubscriptionDeadCount>(rows, [](const db::Row& r) -> Result<SubscriptionDeadCount> {
    RowReader rd;
    // Read by position, so the order must match both the statement's columns and the struct's
    // fields; the first column may be null.
    SubscriptionDeadCount s{rd(r.opt_text(0)), rd(r.text(1)), rd(r.i64(2))};
    if (rd.failed()) return std::unexpected(rd.error());
    return s;
  });
}

}  // namespace kestal::storage::sql_common
