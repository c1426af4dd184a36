// Shared set-up of the claim, dependency, purge and dead-letter tests: jobs
// written straight into a migrated database of either dialect.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "assert_ok.hpp"
#include "job_factory.hpp"
#include "kestal/common/uuid.hpp"
#include "kestal/statements/archive.hpp"
#include "kestal/statements/jobs_inserts.hpp"
#include "sql_conn_fixtures.hpp"

namespace kestal::testing {

// A job with a fresh id; adjust the fields, then store it with put_live or put_archived.
inline Job make_job(JobStatus status = JobStatus::Pending, std::optional<std::string> ns = std::nullopt) {
  Job j = stored_job(new_uuid(), "default", 1000);
  j.status = status;
  j.namespace_ = std::move(ns);
  return j;
}

// Writes `j` into `jobs` as it is (status included).
inline Result<void> put_live(storage::sql_common::SqlConn c, const Job& j) {
  auto row = statements::new_job_row(j, std::nullopt);
  auto n = c.execute(statements::insert_job(c.dialect(), row));
  if (!n) return std::unexpected(n.error());
  return {};
}

inline Result<void> put_archived(storage::sql_common::SqlConn c, const Job& j) {
  auto n = c.execute(statements::insert_archived_job(c.dialect(), j));
  if (!n) return std::unexpected(n.error());
  return {};
}

// COUNT(*) of a table, optionally under a condition written in raw SQL.
inline std::int64_t count_rows(storage::sql_common::SqlConn c, const std::string& table, const std::string& where = "") {
  sql::Statement st{"SELECT COUNT(*) FROM " + table + (where.empty() ? "" : " WHERE " + where), {}, false};
  auto rows = c.query(st);
  if (!rows || rows->empty()) {
    ADD_FAILURE() << "count of " << table << " failed" << (rows ? "" : ": " + rows.error().message());
    return -1;
  }
  return rows->rows[0].i64(0).value_or(-1);
}

}  // namespace kestal::testing
