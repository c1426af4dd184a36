// Dead letters on either SQL backend: moving a job to the dead letters (with
// the cascade over its dependents), retrying an entry as a new job, deleting,
// listing and counting entries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/db/rows.hpp"
#include "kestal/model/error.hpp"
#include "kestal/model/history_documents.hpp"
#include "kestal/model/job.hpp"
#include "kestal/statements/dead_letters.hpp"
#include "kestal/storage/sql_common/claims.hpp"
#include "kestal/storage/sql_common/dependencies.hpp"
#include "kestal/storage/sql_common/sql_conn.hpp"

namespace kestal::storage::sql_common {

inline constexpr std::string_view kDlqRetryCountKey = "__dlq_retry_count";

// The "__dlq_retry_count" of job metadata: a JSON integer that fits 64 bits,
// clamped to 0 ..= INT32_MAX; 0 for anything else (no metadata, not JSON, not
// an object, nested deeper than json::Reader::kMaxDepth, no key, 2.5, "2").
// Of a repeated key the last counts.
std::int32_t dlq_retry_count_of(const std::optional<std::string>& metadata);
// The "__origin_job_id" string of job metadata, if any (read as above).
std::optional<std::string> origin_job_id_of(const std::optional<std::string>& metadata);

// How a job leaves for the dead letters.
struct DeadLetterMove {
  std::string error;
  // With a marker the entry's metadata is the marker and job_metadata the
  // job's metadata; without one metadata is the job's and job_metadata absent.
  std::optional<std::string> marker;
  bool shed = false;
  // The attempt that ends the job; when given, the fence is checked in the
  // moving transaction.
  std::optional<Fence> fence;
};

// The entry for `job` at `failed_at` (fresh id; topic pair from the notes).
statements::DeadLetterRow dead_letter_row(const Job& job, const DeadLetterMove& move, std::int64_t failed_at);

// Inside the caller's write transaction: the live row must exist (else
// JobNotFound) and be Running (else ClaimLost), and pass the fence when one is
// given (PostgreSQL holds the row FOR UPDATE from the first read). Then the
// entry is stored and the live row is archived as Dead (error, completed_at =
// now); the cascade that cancels the Pending jobs waiting on it with
// "dependency failed: <id>" is added to `held`, to run after the commit.
// Returns the stored entry.
Result<DeadJobEntry> move_to_dead_letter_in_tx(SqlConn tx, const Job& job, const DeadLetterMove& move,
                                               std::int64_t now, HeldCascades& held);
// The same in a write transaction of its own, then the cascade; on any
// failure of the transaction nothing is stored; a cascade that fails part way
// is logged and left to maintenance.
Result<DeadJobEntry> move_to_dead_letter(SqlConn c, const Job& job, const DeadLetterMove& move, std::int64_t now);

// The job a retry makes of an entry: a new Pending job created and due at
// `now`, with the entry's queue, task, payload, notes, namespace, priority,
// retries, timeout and TTL; its metadata (the job's own, as an object; {} when
// it is none or nests too deep to read) carries "__dlq_retry_count" = the
// entry's count + 1 (at most INT32_MAX) and "__origin_job_id", written compactly
// with keys sorted bytewise at every level.
Job job_from_dead_letter(const DeadJobEntry& entry, std::int64_t now);

// Retries an entry: reads it (JobNotFound when missing or, with a namespace,
// of another namespace), then in one transaction inserts the new job and
// deletes the entry; when the delete finds the entry gone (a concurrent retry
// or delete won) the insert is rolled back and JobNotFound is returned.
Result<Job> retry_dead(SqlConn c, std::string_view entry_id, const std::optional<std::string>& ns, std::int64_t now);

// Deletes one entry (with a namespace, only an entry of it); true when deleted.
Result<bool> delete_dead(SqlConn c, std::string_view entry_id, const std::optional<std::string>& ns);
// Deletes every entry of the task, in every namespace.
Result<std::uint64_t> purge_dead_by_task(SqlConn c, std::string_view task_name);

Result<DeadJobEntry> read_dead_letter_record(const db::Row& r);   // the 18 record columns
Result<DeadJobEntry> read_dead_letter_summary(const db::Row& r);  // the 16 summary columns
Result<std::optional<DeadJobEntry>> get_dead_letter(SqlConn c, std::string_view entry_id);

// Listings (summary entries: empty payload, no job_metadata).
Result<std::vector<DeadJobEntry>> dead_letters(SqlConn c, std::int64_t limit, std::int64_t offset,
                                               const std::optional<std::string>& ns);
// A limit below 1 answers empty without a query.
Result<std::vector<DeadJobEntry>> dead_letters_after(SqlConn c, std::int64_t limit,
                                                     const std::optional<statements::DeadLetterCursor>& cursor,
                                                     const std::optional<std::string>& ns);
// A limit below 1 answers empty without a query; a negative offset reads as 0.
Result<std::vector<DeadJobEntry>> dead_letters_by_task(SqlConn c, std::string_view task_name, std::int64_t limit,
                                                       std::int64_t offset, const std::optional<std::string>& ns);
Result<std::vector<DeadJobEntry>> dead_letters_for_auto_retry(SqlConn c, const statements::AutoRetryScan& scan);

struct SubscriptionDeadCount {
  std::optional<std::string> topic;
  std::string subscription_name;
  std::int64_t count = 0;
};
Result<std::vector<SubscriptionDeadCount>> count_dead_by_subscription(SqlConn c);

}  // namespace kestal::storage::sql_common
