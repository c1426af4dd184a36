// Replay history on either SQL backend: one record per replay of a job,
// linking the source job to the job the replay enqueued. The records of purged
// source jobs go with purge_job_related_rows (storage/sql_common/purge.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/model/error.hpp"
#include "kestal/model/metric_documents.hpp"
#include "kestal/storage/sql_common/job_errors.hpp"
#include "kestal/storage/sql_common/sql_conn.hpp"

namespace kestal::storage::sql_common {

struct NewReplay {
  std::string original_job_id;
  std::string replay_job_id;
  std::optional<Bytes> original_result;
  std::optional<Bytes> replay_result;
  std::optional<std::string> original_error;
  std::optional<std::string> replay_error;
};

// Stores the record with a new id and replayed_at = now; absent values are
// stored as NULL.
Result<void> record_replay_history(SqlConn c, const NewReplay& replay, std::int64_t now);
// The records whose source is `original_job_id`, newest first, at most
// min(limit, kMaxHistoryRowsPerRead); a negative limit reads nothing. No check
// that the job exists and no namespace: an unknown id has none.
Result<std::vector<ReplayHistoryEntry>> get_replay_history(SqlConn c, std::string_view original_job_id,
                                                           std::int64_t limit = kMaxHistoryRowsPerRead);

Result<ReplayHistoryEntry> read_replay_entry(const db::Row& r);

}  // namespace kestal::storage::sql_common
