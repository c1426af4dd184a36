// Statements over the durable steps of jobs (`job_steps`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/model/error.hpp"
#include "kestal/sql/sql.hpp"

namespace kestal::statements {

// One row of `job_steps`, columns in table order.
struct JobStepRow {
  std::string id;
  std::string job_id;
  std::optional<std::string> namespace_;
  std::string step_key;
  std::int32_t seq = 0;
  std::string kind;  // "run" or "sleep"
  std::optional<sql::Bytes> result;
  std::int32_t result_len = 0;
  std::optional<std::int64_t> wake_at;
  std::int64_t created_at = 0;

  bool operator==(const JobStepRow&) const = default;
};

const std::vector<std::string>& job_step_columns();

// Absent namespace, result or wake_at: DEFAULT on PostgreSQL, column left out on SQLite.
Result<sql::Statement> insert_job_step(sql::Dialect d, const JobStepRow& row);
// COUNT(*) of the job's rows.
sql::Statement count_job_steps(sql::Dialect d, std::string_view job_id);
// sum(result_len), LIMIT 1; NULL for a job without rows.
sql::Statement sum_job_step_bytes(sql::Dialect d, std::string_view job_id);
// step_key, kind, result at one position, LIMIT 1.
sql::Statement select_step_at_seq(sql::Dialect d, std::string_view job_id, std::int32_t seq);
// step_key, kind, wake_at at one position, LIMIT 1.
sql::Statement select_sleep_step_at_seq(sql::Dialect d, std::string_view job_id, std::int32_t seq);
// seq of a key, LIMIT 1.
sql::Statement select_step_seq_by_key(sql::Dialect d, std::string_view job_id, std::string_view step_key);
sql::Statement delete_job_steps_for_job(sql::Dialect d, std::string_view job_id);
// The steps of any of `job_ids` (a list test; not cacheable on SQLite).
sql::Statement delete_job_steps_for_jobs(sql::Dialect d, std::vector<std::string> job_ids);
// Every row of the job in position order; a namespace adds namespace = $2.
sql::Statement select_job_steps_page(sql::Dialect d, std::string_view job_id,
                                     const std::optional<std::string>& namespace_);

}  // namespace kestal::statements
