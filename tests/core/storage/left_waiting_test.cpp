// Jobs left waiting on a job that ended without success, their cascade's
// record lost (cut part way, its row or keys then gone): the workers'
// maintenance finds them, a page a pass, and ends them as the cascade would
// have, with its status and text, on every store.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "../../../core/src/storage/redis/cascades.hpp"
#include "assert_ok.hpp"
#include "attempt_fixtures.hpp"
#include "kestal/common/clock.hpp"
#include "kestal/db/stop_check.hpp"
#include "kestal/storage/sql_common/bulk_steps.hpp"

namespace kestal {
namespace {

namespace sc = storage::sql_common;
namespace redis_store = storage::redis;

// For its life, every cascade stops after its first step or two: on SQLite
// and PostgreSQL a step of one job, and the next step refused; on Redis
// steps of two units of work, and the caller stopped (db::StopCheck) after
// the first it makes itself. A call so cut leaves its cascade's record.
class CascadesCutShort {
 public:
  CascadesCutShort() : saved_(redis_store::cascade_tuning()) {
    sc::set_bulk_step_hooks({.step_jobs = 1, .before_step = [](std::string_view what) -> Result<void> {
                               if (what == "cascade") return std::unexpected(CoreError::other("cut"));
                               return {};
                             }});
    redis_store::cascade_tuning().step = 2;
    redis_store::cascade_tuning().after_step = [this] { stop_.stop = true; };
  }
  ~CascadesCutShort() {
    sc::set_bulk_step_hooks({});
    redis_store::cascade_tuning() = saved_;
  }
  CascadesCutShort(const CascadesCutShort&) = delete;
  CascadesCutShort& operator=(const CascadesCutShort&) = delete;

 private:
  struct Stop : db::StopCheck {
    std::atomic<bool> stop{false};
    bool stop_requested() override { return stop.load(); }
  };
  redis_store::CascadeTuning saved_;
  Stop stop_;
  db::ScopedStopCheck scope_{&stop_};
};

class LeftWaitingTest : public testing::AttemptTest {
 protected:
  Job waiting_on(const std::string& parent) {
    NewJob n;
    n.queue = "w";
    n.task_name = "w";
    n.payload = Bytes{'p'};
    n.timeout_ms = 60000;
    n.depends_on = {parent};
    auto j = storage().insert_job(n);
    EXPECT_TRUE(j) << j.error().message();
    return j ? *j : Job{};
  }
  // Every record of a cascade under way, gone.
  void lose_cascade_records() {
    if (auto* space = redis_space()) {
      for (const auto& k : space->raw().strings({"KEYS", space->prefix() + "cascade*"})) space->raw().cmd({"DEL", k});
      return;
    }
    exec("DELETE FROM job_cascades");
  }
  std::int64_t cascade_records() {
    if (auto* space = redis_space())
      return static_cast<std::int64_t>(space->raw().strings({"KEYS", space->prefix() + "cascade*"}).size());
    return testing::count_rows(db(), "job_cascades");
  }
  std::size_t pending(const std::vector<Job>& jobs) {
    std::size_t n = 0;
    for (const auto& j : jobs) n += find(j.id)->status == JobStatus::Pending ? 1 : 0;
    return n;
  }
};

TEST_P(LeftWaitingTest, TheMaintenanceEndsJobsLeftWaitingOnAnEndedJobAsTheirCascadeWould) {
  struct Case {
    std::string name;
    std::string reason;
    bool root_runs;
    std::function<void(Storage&, const Job& root, const Attempt&)> end;
  };
  const std::vector<Case> cases = {
      {"cancel_job", "dependency cancelled", false,
       [](Storage& s, const Job& r, const Attempt&) { (void)s.cancel_job(r.id, std::nullopt); }},
      {"dead letter", "dependency failed", true,
       [](Storage& s, const Job& r, const Attempt& a) {
         ASSERT_OK(s.fail_attempt(FailedAttempt{r.id, a.number, "final", ToDeadLetters{r, std::nullopt}},
                                  std::nullopt, a));
       }},
      {"purge_queue", "dependency cancelled", false,
       [](Storage& s, const Job& r, const Attempt&) { (void)s.purge_queue(r.queue); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Job root = testing::make_job(JobStatus::Pending, std::nullopt);
    root.queue = "root-" + c.name;
    Attempt attempt;
    if (c.root_runs)
      attempt = running(root);
    else
      put(root);
    // Five jobs wait on the root, and one on each of the first three of them.
    std::vector<Job> waiting;
    for (int i = 0; i < 5; ++i) waiting.push_back(waiting_on(root.id));
    for (int i = 0; i < 3; ++i) waiting.push_back(waiting_on(waiting[static_cast<std::size_t>(i)].id));
    {
      CascadesCutShort cut;
      c.end(storage(), root, attempt);
    }
    ASSERT_NE(find(root.id)->status, JobStatus::Pending);
    ASSERT_GE(cascade_records(), 1) << "the cascade was not cut";
    lose_cascade_records();
    ASSERT_GT(pending(waiting), 0u) << "the cascade was done before its record was lost";

    for (int pass = 0; pass < 100 && pending(waiting) > 0; ++pass)
      ASSERT_OK(storage().finish_cut_cascades(now_ms(), std::chrono::milliseconds(50)));
    for (const auto& j : waiting) {
      const auto now = find(j.id);
      EXPECT_EQ(now->status, JobStatus::Cancelled) << j.id;
      EXPECT_EQ(now->error, c.reason + ": " + root.id) << j.id;
    }
    EXPECT_EQ(cascade_records(), 0);
  }
}

KESTAL_ALL_BACKENDS(LeftWaitingTest);

}  // namespace
}  // namespace kestal
