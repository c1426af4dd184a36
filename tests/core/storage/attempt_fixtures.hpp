// Set-up of the attempt-lifecycle suites over the Storage seam: jobs written
// straight into the store's database (the seam has no way to make a Running
// job at a chosen attempt), claims taken through the seam.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "backend_fixtures.hpp"
#include "storage_fixtures.hpp"
#include "kestal/storage/sql_common/dependencies.hpp"

namespace kestal::testing {

class AttemptTest : public BackendTest {
 public:
  void SetUp() override {
    BackendTest::SetUp();
    if (HasFatalFailure() || IsSkipped() || is_redis()) return;
    auto c = raw_conn();
    ASSERT_TRUE(c) << c.error().message();
    held_.emplace(std::move(*c));
  }
  void TearDown() override {
    held_.reset();
    BackendTest::TearDown();
  }

  storage::sql_common::SqlConn db() { return kestal::testing::sql_conn(*held_); }

  // Runs a raw statement; "{}" in it stands for `id`.
  void exec(const std::string& sql, const std::string& id) {
    exec(fmt::format(fmt::runtime(sql), id));
  }
  void exec(const std::string& sql) {
    auto n = db().execute(sql::Statement{sql, {}, false});
    ASSERT_TRUE(n) << sql << ": " << n.error().message();
  }

  Job pending(std::optional<std::string> ns = std::nullopt) {
    Job j = make_job(JobStatus::Pending, std::move(ns));
    EXPECT_TRUE(put_live(db(), j));
    return j;
  }

  // A Running job at `retry_count`, its claim taken through the seam by
  // `owner`; the attempt that holds it.
  Attempt running(Job& j, std::int32_t retry_count = 2, const std::string& owner = "w1") {
    EXPECT_TRUE(put_live(db(), j));
    exec("UPDATE jobs SET status = 1, started_at = 900, retry_count = " + std::to_string(retry_count) +
         " WHERE id = '" + j.id + "'");
    j.status = JobStatus::Running;
    j.retry_count = retry_count;
    j.started_at = 900;
    auto epoch = storage().claim_execution(j.id, owner);
    EXPECT_TRUE(epoch && *epoch) << "the claim is taken";
    return Attempt{owner, retry_count, epoch && *epoch ? **epoch : std::optional<std::int64_t>()};
  }

  void depend(const std::string& child, const std::string& parent) {
    auto r = storage::sql_common::insert_dependencies(db(), child, std::vector<std::string>{parent});
    ASSERT_TRUE(r) << r.error().message();
  }

  // The job live or archived (none when gone from both).
  std::optional<Job> find(const std::string& id) {
    auto j = storage().get_job(id, std::nullopt);
    EXPECT_TRUE(j) << j.error().message();
    return j ? *j : std::nullopt;
  }
  bool live(const std::string& id) { return count_rows(db(), "jobs", "id = '" + id + "'") == 1; }
  std::int64_t claims(const std::string& id) { return count_rows(db(), "execution_claims", "job_id = '" + id + "'"); }

 private:
  std::optional<AnyConn> held_;
};

}  // namespace kestal::testing
