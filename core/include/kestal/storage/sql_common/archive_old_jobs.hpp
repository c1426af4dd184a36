// Archiving, in bulk, finished jobs left in the live table, on either SQL backend.
#pragma once

#include <cstdint>

#include "kestal/model/error.hpp"
#include "kestal/storage/sql_common/sql_conn.hpp"

namespace kestal::storage::sql_common {

// Moves the jobs that finished (Complete, Failed, Dead or Cancelled) before
// `cutoff` from jobs to archived_jobs in one write transaction and returns how
// many rows it copied. A job whose id is already archived leaves the live table
// without being counted, its archived row unchanged. Exactly the rows copied
// are deleted: a job that finishes meanwhile is moved whole or not at all.
Result<std::uint64_t> archive_old_jobs(SqlConn c, std::int64_t cutoff);

}  // namespace kestal::storage::sql_common
