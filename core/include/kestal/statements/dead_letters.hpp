// Statements over `dead_letter`: jobs that left `jobs` for good without
// succeeding (final failure, spent retry budget, shed by admission control).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/model/error.hpp"
#include "kestal/model/history_documents.hpp"
#include "kestal/sql/sql.hpp"

namespace kestal::statements {

// The 21 columns in table (and insert) order.
inline constexpr std::array<std::string_view, 21> kDeadLetterColumns = {
    "id",           "original_job_id", "queue",      "task_name",     "payload",         "error",
    "retry_count",  "failed_at",       "metadata",   "notes",         "priority",        "max_retries",
    "timeout_ms",   "result_ttl_ms",   "namespace",  "dlq_retry_count", "topic",         "subscription_name",
    "shed",         "origin_job_id",   "job_metadata"};

// One new dead letter: the entry and the topic pair of the job's notes.
struct DeadLetterRow {
  DeadJobEntry entry;
  std::optional<std::string> topic;
  std::optional<std::string> subscription_name;
};

// The 21 insert values; the optional ones (error, metadata, notes,
// result_ttl_ms, namespace, topic, subscription_name, origin_job_id,
// job_metadata) are absent when the row has nothing for them.
std::vector<sql::Cell> dead_letter_values(const DeadLetterRow& row);
Result<sql::Statement> insert_dead_letter(sql::Dialect d, const DeadLetterRow& row);

// 18 columns: all but topic, subscription_name and shed (read_dead_letter_record).
std::vector<sql::Expr> dead_letter_record_columns();
// 16 columns: the record columns without payload and job_metadata.
std::vector<sql::Expr> dead_letter_summary_columns();

// Record columns, LIMIT 1.
sql::Statement select_dead_letter_by_id(sql::Dialect d, std::string_view id);
sql::Statement delete_dead_letter_by_id(sql::Dialect d, std::string_view id);
// Every entry of the task, in every namespace.
sql::Statement delete_dead_letters_for_task(sql::Dialect d, std::string_view task_name);
// One entry by id; with a namespace only an entry of that namespace.
sql::Statement delete_dead_letters_filtered(sql::Dialect d, std::string_view id, const std::optional<std::string>& ns);
sql::Statement delete_dead_letters_by_ids(sql::Dialect d, std::vector<std::string> ids);

// Purge batches (ids, no order) and their dry-run counts. The own-TTL test is
// written (result_ttl_ms < (now - failed_at)) so that no stored TTL can make
// the arithmetic overflow; failed_at is a clock reading, never negative.
sql::Statement select_dead_letter_ids_before(sql::Dialect d, std::int64_t cutoff, std::int64_t limit);
sql::Statement select_dead_letter_ids_expired_no_ttl(sql::Dialect d, std::int64_t cutoff, std::int64_t limit);
sql::Statement select_dead_letter_ids_ttl_expired(sql::Dialect d, std::int64_t now, std::int64_t limit);
sql::Statement count_dead_letters_expired_no_ttl(sql::Dialect d, std::int64_t cutoff);
sql::Statement count_dead_letters_ttl_expired(sql::Dialect d, std::int64_t now);
// (topic, subscription_name, count) of the entries with a subscription.
sql::Statement count_dead_letters_by_subscription(sql::Dialect d);

// Listings, summary columns. Negative limits and offsets are bound as 0.
struct DeadLetterCursor {
  std::int64_t failed_at = 0;
  std::string id;
};
// failed_at DESC, id DESC; without a namespace every namespace is listed.
sql::Statement select_dead_letters_page(sql::Dialect d, std::int64_t limit, std::int64_t offset,
                                        const std::optional<std::string>& ns);
// failed_at DESC, id DESC, strictly after the cursor; the cursor first, then the namespace.
sql::Statement select_dead_letters_after(sql::Dialect d, std::int64_t limit,
                                         const std::optional<DeadLetterCursor>& cursor,
                                         const std::optional<std::string>& ns);
// A task's entries, failed_at DESC, id DESC.
sql::Statement select_dead_letters_by_task(sql::Dialect d, std::string_view task_name, std::int64_t limit,
                                           std::int64_t offset, const std::optional<std::string>& ns);

// Candidates of the automatic retry: failed at or before the cutoff, retried
// fewer than `max_retries` times, in one of the queues, not shed, in exactly
// the namespace (none: only entries without one), and not failed by admission
// control (error starting "codel:" or "rate_limit:"); oldest first.
struct AutoRetryScan {
  std::int64_t cutoff = 0;
  std::int32_t max_retries = 0;
  std::optional<std::string> ns;
  std::vector<std::string> queues;
  std::int64_t limit = 0;
};
inline constexpr std::int64_t kAutoRetryBatch = 50;
sql::Statement select_dead_letters_for_auto_retry(sql::Dialect d, const AutoRetryScan& scan);

}  // namespace kestal::statements
