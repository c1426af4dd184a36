// New rows of `jobs` and the removal of one row.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestal/model/error.hpp"
#include "kestal/model/job.hpp"
#include "kestal/sql/sql.hpp"

namespace kestal::statements {

// The 22 inserted columns, in insert order. started_at, completed_at, result,
// error and progress are never inserted (they start NULL).
inline constexpr std::array<std::string_view, 22> kJobInsertColumns = {
    "id", "queue", "task_name", "payload", "status", "priority", "created_at", "scheduled_at", "retry_count",
    "max_retries", "timeout_ms", "unique_key", "metadata", "notes", "cancel_requested", "expires_at",
    "result_ttl_ms", "namespace", "has_deps", "topic", "subscription_name", "debounce_key"};

// The values of one inserted row. The nine optional values are absent exactly
// when the job has nothing for them; an absent value is written DEFAULT on
// PostgreSQL and leaves its column out on SQLite (NULL either way).
struct NewJobRow {
  std::string id;
  std::string queue;
  std::string task_name;
  // The job's own payload, shared rather than copied (it may be tens of
  // megabytes); the statements built from the row share it too.
  SharedBytes payload;
  std::int32_t status = 0;
  std::int32_t priority = 0;
  std::int64_t created_at = 0;
  std::int64_t scheduled_at = 0;
  std::int32_t retry_count = 0;
  std::int32_t max_retries = 0;
  std::int64_t timeout_ms = 0;
  std::optional<std::string> unique_key;
  std::optional<std::string> metadata;
  std::optional<std::string> notes;
  std::int32_t cancel_requested = 0;
  std::optional<std::int64_t> expires_at;
  std::optional<std::int64_t> result_ttl_ms;
  std::optional<std::string> namespace_;
  bool has_deps = false;
  std::optional<std::string> topic;
  std::optional<std::string> subscription_name;
  std::optional<std::string> debounce_key;
};

// The row for `job`: its fields under the same names, the status as its code,
// cancel_requested 0 whatever the job holds, and topic and subscription_name
// from `topic_pair` (both or neither; see topic_subscription_of()).
// The row shares the job's payload; it is built from a job the caller keeps.
NewJobRow new_job_row(const Job& job, const std::optional<std::pair<std::string, std::string>>& topic_pair);
NewJobRow new_job_row(Job&& job, const std::optional<std::pair<std::string, std::string>>& topic_pair) = delete;

// The 22 values in kJobInsertColumns order (has_deps as a boolean; the
// connection binds it as bool on PostgreSQL and 0/1 on SQLite).
std::vector<sql::Cell> job_values(const NewJobRow& row);

// One row. PostgreSQL lists all 22 columns; SQLite only the present ones.
Result<sql::Statement> insert_job(sql::Dialect d, const NewJobRow& row);
// PostgreSQL: all rows in one statement, markers numbered across rows; no rows:
// SELECT 1 FROM "jobs" WHERE 1=0. (SQLite inserts row by row with insert_job.)
Result<sql::Statement> insert_jobs_batch(std::span<const NewJobRow> rows);

// One group of rows (1..kJobInsertGroup) in one statement, either dialect, of
// a fixed shape: all 22 columns, an absent value bound as a typed NULL (the
// columns have no other default). The text then depends only on the dialect
// and the row count, so it is rendered once per process and its prepared form
// is kept per connection (cacheable). An empty group is an error.
Result<sql::Statement> insert_job_group(sql::Dialect d, std::span<const NewJobRow> rows);
// PostgreSQL: the same group, stored but for the rows whose unique key an
// active job of their namespace holds, which are skipped without an error,
// the index of active unique keys arbitrating; it answers the ids of the rows
// stored. A row whose key another transaction is storing waits for that one
// to end, then is stored or skipped as its end says. A conflict on anything
// else (an id) still fails the statement.
Result<sql::Statement> insert_job_group_skipping_held(std::span<const NewJobRow> rows);

// A batch enqueue inserts its rows in groups of at most this many: one
// statement per group on PostgreSQL, one savepoint per group on SQLite.
inline constexpr std::size_t kJobInsertGroup = 50;
std::vector<std::span<const NewJobRow>> job_insert_groups(std::span<const NewJobRow> rows);

// Deletes one job; 0 rows when the id does not exist (not an error).
sql::Statement delete_job_by_id(sql::Dialect d, std::string_view id);
// Deletes the rows of any of `ids` (a list test; not cacheable on SQLite).
sql::Statement delete_jobs_by_ids(sql::Dialect d, std::vector<std::string> ids);

}  // namespace kestal::statements
