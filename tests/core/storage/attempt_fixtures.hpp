// Set-up of the attempt-lifecycle suites over the Storage seam: jobs written
// straight into the store's database (the seam has no way to make a Running
// job at a chosen attempt), claims taken through the seam. On Redis a job is
// enqueued through the seam (it takes the store's id) and its document then
// rewritten; raw SQL (db(), exec()) is for the SQL backends only.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "backend_fixtures.hpp"
#include "redis_attempts.hpp"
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

  // Stores `j` as it is (status included).
  void put(Job& j) {
    auto* space = redis_space();
    if (!space) {
      EXPECT_TRUE(put_live(db(), j));
      return;
    }
    NewJob n;
    n.queue = j.queue;
    n.task_name = j.task_name;
    n.payload = j.payload;
    n.metadata = j.metadata;
    n.notes = j.notes;
    n.namespace_ = j.namespace_;
    n.expires_at = j.expires_at;
    n.result_ttl_ms = j.result_ttl_ms;
    n.scheduled_at = j.scheduled_at;
    n.timeout_ms = j.timeout_ms;
    n.priority = j.priority;
    n.max_retries = j.max_retries;
    auto stored = storage().insert_job(n);
    ASSERT_TRUE(stored) << stored.error().message();
    const JobStatus status = j.status;
    j = *stored;
    if (status != j.status) set_status(j, status);
  }
  // Sets the stored status of `j` (the rows or documents only, no side effects).
  void set_status(Job& j, JobStatus status) {
    if (auto* space = redis_space())
      redis_update_job(*space, j.id, [&](Job& doc) { doc.status = status; });
    else
      exec("UPDATE jobs SET status = " + std::to_string(static_cast<int>(status)) + " WHERE id = '{}'", j.id);
    j.status = status;
  }

  Job pending(std::optional<std::string> ns = std::nullopt) {
    Job j = make_job(JobStatus::Pending, std::move(ns));
    put(j);
    return j;
  }

  // A Running job at `retry_count`, its claim taken through the seam by
  // `owner`; the attempt that holds it.
  Attempt running(Job& j, std::int32_t retry_count = 2, const std::string& owner = "w1") {
    put(j);
    if (auto* space = redis_space()) {
      redis_update_job(*space, j.id, [&](Job& doc) {
        doc.status = JobStatus::Running;
        doc.started_at = 900;
        doc.retry_count = retry_count;
      });
    } else {
      exec("UPDATE jobs SET status = 1, started_at = 900, retry_count = " + std::to_string(retry_count) +
           " WHERE id = '" + j.id + "'");
    }
    j.status = JobStatus::Running;
    j.retry_count = retry_count;
    j.started_at = 900;
    auto epoch = storage().claim_execution(j.id, owner);
    EXPECT_TRUE(epoch && *epoch) << "the claim is taken";
    return Attempt{owner, retry_count, epoch && *epoch ? **epoch : std::optional<std::int64_t>()};
  }

  // Records that `child` waits on `parent` (either may be missing: a cycle
  // is written edge by edge).
  void depend(const std::string& child, const std::string& parent) {
    if (auto* space = redis_space()) {
      const storage::redis::Keys k(space->prefix());
      space->raw().cmd({"SADD", k.depends_on(child), parent});
      space->raw().cmd({"SADD", k.dependents(parent), child});
      return;
    }
    auto r = storage::sql_common::insert_dependencies(db(), child, std::vector<std::string>{parent});
    ASSERT_TRUE(r) << r.error().message();
  }

  // The job live or archived (none when gone from both).
  std::optional<Job> find(const std::string& id) {
    auto j = storage().get_job(id, std::nullopt);
    EXPECT_TRUE(j) << j.error().message();
    return j ? *j : std::nullopt;
  }
  bool live(const std::string& id) {
    if (auto* space = redis_space())
      return space->raw().integer({"EXISTS", storage::redis::Keys(space->prefix()).job(id)}) == 1;
    return count_rows(db(), "jobs", "id = '" + id + "'") == 1;
  }
  std::int64_t claims(const std::string& id) {
    if (auto* space = redis_space()) return redis_claim(*space, id) ? 1 : 0;
    return count_rows(db(), "execution_claims", "job_id = '" + id + "'");
  }
  // The dead-letter entries in every namespace.
  std::int64_t dead_entries() {
    auto page = storage().dead_letters(100000, 0, std::nullopt);
    EXPECT_TRUE(page) << page.error().message();
    return page ? static_cast<std::int64_t>(page->size()) : -1;
  }

 private:
  std::optional<AnyConn> held_;
};

}  // namespace kestal::testing
