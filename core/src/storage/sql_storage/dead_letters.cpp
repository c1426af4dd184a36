// Dead-lettering and the dead-letter operations of SqlStorage.
#include "sql_storage.hpp"

#include "kestal/common/clock.hpp"
#include "kestal/storage/sql_common/dead_letters.hpp"
#include "kestal/storage/sql_common/finish.hpp"

namespace kestal::storage {

using sql_common::SqlConn;

// The clock is read before a connection is asked for, so the move is stamped with the time of the
// call, however long the connection takes to come. Error, metadata, the shed flag and the optional
// fence travel down as one DeadLetterMove, which outlives the lambda that refers to it.
Result<void> SqlStorage::move_to_dead_letter(const Job& job, std::string_view error,
                                             const std::optional<std::string>& metadata, bool shed,
                                             const std::optional<Attempt>& attempt) {
  const auto now = now_ms();
  sql_common::DeadLetterMove move{std::string(error), metadata, shed, std::nullopt};
  // With an attempt given, the fence is built from the job's own id and namespace, so no separate
  // namespace argument can disagree with the job. Without one the fence stays nullopt, and the
  // move is passed down unfenced.
  if (attempt) move.fence = sql_common::fence_of(job.id, *attempt, job.namespace_);
  return with_conn([&](SqlConn c) -> Result<void> {
    // Only failure is passed on; whatever the helper yields on success is dropped.
    KESTAL_TRY(sql_common::move_to_dead_letter(c, job, move, now));
    return {};
  });
}

Result<std::string> SqlStorage::retry_dead(std::string_view entry_id, const std::optional<std::string>& ns) {
  const auto now = now_ms();
  return with_conn([&](SqlConn c) -> Result<std::string> {
    KESTAL_TRY_ASSIGN(auto job, sql_common::retry_dead(c, entry_id, ns, now));
    // Only the id of the job the helper returns leaves this call. The explicit move matters
    // because a member of a local is not moved implicitly on return, so the string would be
    // copied.
    return std::move(job.id);
  });
}

Result<bool> SqlStorage::delete_dead(std::string_view entry_id, const std::optional<std::string>& ns) {
  return with_conn([&](SqlConn c) { return sql_common::delete_dead(c, entry_id, ns); });
}

// Takes no namespace, unlike delete_dead, so a caller cannot narrow the purge to one through this
// call.
Result<std::uint64_t> SqlStorage::purge_dead_by_task(std::string_view task_name) {
  return with_conn([&](SqlConn c) { return sql_common::purge_dead_by_task(c, task_name); });
}

Result<std::vector<DeadJobEntry>> SqlStorage::dead_letters(std::int64_t limit, std::int64_t offset,
                                                           const std::optional<std::string>& ns) {
  return with_conn([&](SqlConn c) { return sql_common::dead_letters(c, limit, offset, ns); });
}

Result<std::vector<DeadJobEntry>> SqlStorage::dead_letters_after(std::int64_t limit,
                                                                 const std::optional<KeysetCursor>& cursor,
                                                                 const std::optional<std::string>& ns) {
  // A limit of 0 or -1 is answered with an empty list before a connection is taken. In a LIMIT
  // clause SQLite would read a negative number as no bound at all, while PostgreSQL would reject
  // it.
  if (limit < 1) return std::vector<DeadJobEntry>{};
  std::optional<statements::DeadLetterCursor> keyset;
  // The caller's cursor is rebuilt as the statement layer's own type from its value and id.
  // Without a cursor the optional stays empty, and the helper gets no position to continue after.
  if (cursor) keyset = statements::DeadLetterCursor{cursor->value, cursor->id};
  return with_conn([&](SqlConn c) { return sql_common::dead_letters_after(c, limit, keyset, ns); });
}

Result<std::vector<DeadJobEntry>> SqlStorage::dead_letters_by_task(std::string_view task_name, std::int64_t limit,
                                                                   std::int64_t offset,
                                                                   const std::optional<std::string>& ns) {
  // Same early answer as in dead_letters_after; the offset is not looked at here.
  if (limit < 1) return std::vector<DeadJobEntry>{};
  return with_conn([&](SqlConn c) { return sql_common::dead_letters_by_task(c, task_name, limit, offset, ns); });
}

Result<std::vector<DeadJobEntry>> SqlStorage::dead_letters_for_auto_retry(std::int64_t cutoff,
                                                                          std::int32_t max_dlq_retries,
                                                                          const std::optional<std::string>& ns,
                                                                          std::span<const std::string> queues,
                                                                          std::int64_t limit) {
  // The fields are filled by position, so a reordering of AutoRetryScan must be matched here. The
  // span of queues is copied into a vector the scan owns, and an empty span is passed on as an
  // empty vector, not answered early.
  const statements::AutoRetryScan scan{cutoff, max_dlq_retries, ns,
                                       std::vector<std::string>(queues.begin(), queues.end()), limit};
  return with_conn([&](SqlConn c) { return sql_common::dead_letters_for_auto_retry(c, scan); });
}

}  // namespace kestal::storage
