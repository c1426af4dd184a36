/*
 * Stores the steps of a job as a gapless sequence and detects when a rerun departs from it. A
 * commit first looks for a step at the same position: a matching one is answered from storage, and
 * a different one is a divergence error. Only when the position is free are the sequence and the
 * limits checked and a row inserted. These are separate statements, so the caller must run them in
 * one write transaction.
 */
#include "kestal/storage/sql_common/steps.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "kestal/model/step_documents.hpp"
#include "kestal/common/uuid.hpp"
#include "kestal/statements/steps.hpp"

namespace kestal::storage::sql_common {

namespace st = kestal::statements;

namespace {

// Positions beyond the column's range can never be the next free one.
std::int32_t seq_of(std::uint32_t position) {
  // Without the clamp 3000000000 would turn negative; with it the result is 2147483647.
  return static_cast<std::int32_t>(std::min<std::uint32_t>(position, std::numeric_limits<std::int32_t>::max()));
}

CoreError divergence(const StepWrite& w, std::string expected, std::string found) {
  return CoreError::step_divergence(w.job_id, seq_of(w.position), std::move(expected), std::move(found));
}

std::string step_label(std::string_view kind, std::string_view key) { return fmt::format("a {} step '{}'", kind, key); }

struct StoredCounts {
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
};

// With `with_bytes` false the second query is skipped and `bytes` stays 0.
Result<StoredCounts> stored_counts(SqlConn tx, std::string_view job_id, bool with_bytes) {
  StoredCounts out;
  KESTAL_TRY_ASSIGN(auto count_rows, tx.query(st::count_job_steps(tx.dialect(), job_id)));
  KESTAL_TRY_ASSIGN(out.count, db::count_or_zero(count_rows));
  if (with_bytes) {
    KESTAL_TRY_ASSIGN(auto byte_rows, tx.query(st::sum_job_step_bytes(tx.dialect(), job_id)));
    KESTAL_TRY_ASSIGN(out.bytes, db::count_or_zero(byte_rows));
  }
  return out;
}

// Positions are dense and keys unique within a job: a new step takes the next
// free position with a key the job has not used.
Result<void> check_sequence(SqlConn tx, const StepWrite& w, std::uint64_t count) {
  // The key is looked up before the position is compared, so a reused key is reported with the
  // place where it was committed.
  KESTAL_TRY_ASSIGN(auto rows, tx.query(st::select_step_seq_by_key(tx.dialect(), w.job_id, w.step_key)));
  if (const db::Row* r = first_row(rows)) {
    KESTAL_TRY_ASSIGN(auto seq, r->i64(0));
    return std::unexpected(
        divergence(w, "an unused step key", fmt::format("'{}', already committed at position {}", w.step_key, seq)));
  }
  // Positions start at 0, so the count is the next free one: with 3 stored steps only position 3
  // passes, and 2 or 5 diverges. The unclamped position is compared, so one cut down by seq_of
  // cannot match by accident.
  if (w.position != count)
    return std::unexpected(divergence(w, fmt::format("position {}", count), fmt::format("position {}", w.position)));
  return {};
}

Result<void> insert_step(SqlConn tx, const StepWrite& w, const std::optional<std::string>& namespace_,
                         std::optional<std::int64_t> wake_at, std::int64_t now) {
  // The size is stored in the row beside the result; a step without a result stores 0.
  const auto len = w.result ? w.result->size() : 0;
  const st::JobStepRow row{new_uuid_at(now), w.job_id, namespace_, w.step_key, seq_of(w.position),
                           std::string(step_kind_text(w.kind)), w.result, static_cast<std::int32_t>(len), wake_at,
                           now};
  KESTAL_TRY(tx.execute(st::insert_job_step(tx.dialect(), row)));
  return {};
}

// An absent result equals an empty one, so a step stored with null matches a rerun that returns
// zero bytes.
bool same_bytes(const std::optional<sql::Bytes>& stored, const std::optional<std::vector<std::uint8_t>>& mine) {
  static const sql::Bytes empty;
  return (stored ? *stored : empty) == (mine ? *mine : empty);
}

}  // namespace

// Returns true if the step was already stored and false if it is new. Repeating a commit with the
// same key, kind and bytes is therefore harmless and writes nothing.
Result<bool> commit_run_step(SqlConn tx, const StepWrite& w, const std::optional<std::string>& namespace_,
                             const StepLimits& limits, std::int64_t now) {
  const std::uint64_t len = w.result ? w.result->size() : 0;
  // Tested before the lookup, so an oversized result fails even when its step is already stored.
  if (len > limits.step_bytes_in_force())
    return std::unexpected(CoreError::step_limit_exceeded(w.step_key, "step bytes", len, limits.step_bytes_in_force()));

  KESTAL_TRY_ASSIGN(auto at, tx.query(st::select_step_at_seq(tx.dialect(), w.job_id, seq_of(w.position))));
  if (const db::Row* r = first_row(at)) {
    RowReader rd;
    auto key = rd(r->text(0));
    auto kind = rd(r->text(1));
    auto result = rd(r->opt_bytes(2));
    if (rd.failed()) return std::unexpected(rd.error());
    // The key and the kind must both match: a sleep stored under the same key is still a
    // divergence.
    if (key != w.step_key || step_kind_from_stored(kind) != StepKind::Run)
      return std::unexpected(divergence(w, step_label(kind, key), step_label("run", w.step_key)));
    // The stored result is the one that counts, so a rerun that produced other bytes is refused
    // and does not overwrite it.
    if (!same_bytes(result, w.result))
      return std::unexpected(
          divergence(w, fmt::format("the stored result of '{}'", key), "a different result for the same step"));
    return true;
  }

  KESTAL_TRY_ASSIGN(auto counts, stored_counts(tx, w.job_id, true));
  KESTAL_TRY(check_sequence(tx, w, counts.count));
  // The count and the total size are checked only for a new step, so finding a stored one does not
  // depend on them.
  KESTAL_TRY(check_run_step(counts.count, counts.bytes, len, w.step_key, limits));
  KESTAL_TRY(insert_step(tx, w, namespace_, std::nullopt, now));
  return false;
}

Result<SleepCommit> commit_sleep_step(SqlConn tx, const StepWrite& w, const std::optional<std::string>& namespace_,
                                      const StepLimits& limits, std::int64_t deadline, std::int64_t now) {
  KESTAL_TRY_ASSIGN(auto at, tx.query(st::select_sleep_step_at_seq(tx.dialect(), w.job_id, seq_of(w.position))));
  if (const db::Row* r = first_row(at)) {
    RowReader rd;
    auto key = rd(r->text(0));
    auto kind = rd(r->text(1));
    auto wake_at = rd(r->opt_i64(2));
    if (rd.failed()) return std::unexpected(rd.error());
    if (key != w.step_key || step_kind_from_stored(kind) != StepKind::Sleep)
      return std::unexpected(divergence(w, step_label(kind, key), fmt::format("a sleep step '{}'", w.step_key)));
    // A stored sleep without a deadline gives no time to wake at, so it is refused instead of
    // falling back to the caller's deadline.
    if (!wake_at)
      return std::unexpected(divergence(w, "a sleep step with a deadline", fmt::format("'{}' with none", key)));
    // The first deadline wins: if 5000 is stored and a rerun asks for 9000, the answer is 5000.
    // Otherwise each retry would lengthen the sleep.
    return SleepCommit{true, *wake_at};
  }

  KESTAL_TRY_ASSIGN(auto counts, stored_counts(tx, w.job_id, true));
  KESTAL_TRY(check_sequence(tx, w, counts.count));
  KESTAL_TRY(check_sleep_step(counts.count, counts.bytes, w.step_key, limits));
  // A copy is normalised, so the row is a sleep without a result whatever the caller put in `w`.
  StepWrite sleep = w;
  sleep.kind = StepKind::Sleep;
  sleep.result.reset();
  KESTAL_TRY(insert_step(tx, sleep, namespace_, deadline, now));
  return SleepCommit{false, deadline};
}

Result<std::vector<StoredStep>> load_steps(SqlConn c, std::string_view job_id,
                                           const std::optional<std::string>& namespace_) {
  KESTAL_TRY_ASSIGN(auto rows, c.query(st::select_job_steps_page(c.dialect(), job_id, namespace_)));
  // Positions follow the full row as insert_step lays it out; columns 0, 2 and 7 (id, namespace
  // and result size) are not needed here.
  return read_all<StoredStep>(rows, [](const db::Row& r) -> Result<StoredStep> {
    RowReader rd;
    StoredStep s;
    s.job_id = rd(r.text(1));
    s.step_key = rd(r.text(3));
    s.seq = rd(r.i32(4));
    s.kind = step_kind_from_stored(rd(r.text(5)));
    s.result = rd(r.opt_bytes(6));
    s.wake_at = rd(r.opt_i64(8));
    s.created_at = rd(r.i64(9));
    if (rd.failed()) return std::unexpected(rd.error());
    return s;
  });
}

// Returns how many steps were removed; 0 is a valid answer for a job that has none.
Result<std::uint64_t> delete_job_steps(SqlConn c, std::string_view job_id) {
  return affected(c.execute(st::delete_job_steps_for_job(c.dialect(), job_id)));
}

}  // namespace kestal::storage::sql_common
