// What the bulk cancellations and the dependent cascade leave behind, through
// the Storage seam on every backend: which jobs end, with which status, error
// and completion time, and the counts the calls return.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "assert_ok.hpp"
#include "attempt_fixtures.hpp"

namespace kestal {
namespace {

using testing::make_job;

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One way of ending the roots. The bulk ones end P1..P4 (every Pending job of
// the round's queue and task, each expiring at 500); the others end P1 alone.
struct RootEnd {
  std::string name;
  bool bulk;
  bool root_running;                     // P1 is Running when it ends
  std::optional<std::string> root_error;  // none: the error P1 held stays
  std::string reason;
  std::optional<std::int64_t> at;        // the completion time, when the call takes one
  std::function<Result<std::uint64_t>(Storage&, const Job& p1, const Attempt&)> run;
};

std::vector<RootEnd> root_ends() {
  return {
      {"purge_queue", true, false, "purged", "dependency cancelled", std::nullopt,
       [](Storage& s, const Job& p1, const Attempt&) { return s.purge_queue(p1.queue); }},
      {"revoke_task", true, false, "revoked", "dependency cancelled", std::nullopt,
       [](Storage& s, const Job& p1, const Attempt&) { return s.revoke_task(p1.task_name); }},
      {"expire_pending_jobs", true, false, "expired", "dependency cancelled", 1000,
       [](Storage& s, const Job&, const Attempt&) { return s.expire_pending_jobs(1000); }},
      {"cancel_job", false, false, std::nullopt, "dependency cancelled", std::nullopt,
       [](Storage& s, const Job& p1, const Attempt&) -> Result<std::uint64_t> {
         KESTAL_TRY_ASSIGN(bool done, s.cancel_job(p1.id, std::nullopt));
         return done ? 1u : 0u;
       }},
      {"mark_cancelled", false, true, "cancelled by request", "dependency cancelled", std::nullopt,
       [](Storage& s, const Job& p1, const Attempt& a) -> Result<std::uint64_t> {
         KESTAL_TRY(s.mark_cancelled(p1.id, std::nullopt, a));
         return 1u;
       }},
      {"dead_letter", false, true, "final", "dependency failed", std::nullopt,
       [](Storage& s, const Job& p1, const Attempt& a) -> Result<std::uint64_t> {
         KESTAL_TRY(s.fail_attempt(FailedAttempt{p1.id, a.number, "final", ToDeadLetters{p1, std::nullopt}},
                                   std::nullopt, a));
         return 1u;
       }},
  };
}

// The round's jobs, by letter, and the edges between them (waiting job, jobs
// it waits for). P1..P4 are the Pending jobs of the round's queue and task;
// P3 and F are in a namespace of their own.
struct Planned {
  std::string letter;
  JobStatus status;
  bool in_round_queue;
  bool in_namespace;
  std::vector<std::string> waits_for;
};

const std::vector<Planned>& plan() {
  static const std::vector<Planned> jobs = {
      {"P1", JobStatus::Pending, true, false, {}},
      {"P2", JobStatus::Pending, true, false, {"P1"}},  // a job of the batch waiting on another
      {"P3", JobStatus::Pending, true, true, {}},
      {"P4", JobStatus::Pending, true, false, {}},      // due much later
      {"B", JobStatus::Pending, false, false, {"P1"}},  // three levels down from P1
      {"C", JobStatus::Pending, false, false, {"B"}},
      {"D", JobStatus::Pending, false, false, {"C"}},
      {"M", JobStatus::Running, false, false, {"P1"}},  // the walk goes through a Running job
      {"E", JobStatus::Pending, false, false, {"M"}},
      {"S", JobStatus::Pending, false, false, {"P1", "P2"}},  // shared by two roots
      {"F", JobStatus::Pending, false, true, {"P3"}},
      {"R", JobStatus::Running, true, false, {}},       // of the queue, but not Pending
      {"G", JobStatus::Pending, false, false, {"R"}},
      {"X", JobStatus::Failed, true, false, {}},
      {"H", JobStatus::Pending, false, false, {"X"}},
      {"K", JobStatus::Pending, false, true, {}},       // reached by nothing
  };
  return jobs;
}

class BulkCancellationTest : public testing::AttemptTest {};

TEST_P(BulkCancellationTest, EveryEndLeavesTheSameRowsAndCounts) {
  int round = 0;
  for (const auto& end : root_ends()) {
    SCOPED_TRACE(end.name);
    const std::string tag = std::to_string(round++);
    std::map<std::string, Job> jobs;
    Attempt root_attempt;
    for (const auto& p : plan()) {
      Job j = make_job(JobStatus::Pending, p.in_namespace ? std::optional<std::string>("ns-" + tag) : std::nullopt);
      j.queue = p.in_round_queue ? "q-" + tag : "q-" + tag + "-" + p.letter;
      j.task_name = p.in_round_queue ? "t-" + tag : "t-" + tag + "-" + p.letter;
      if (p.letter.starts_with("P")) j.expires_at = 500;
      if (p.letter == "P4") j.scheduled_at = wall_ms() + 3'600'000;
      if (p.letter == "P1" && end.root_running) {
        root_attempt = running(j);
      } else {
        put(j);
        if (p.status != JobStatus::Pending) set_status(j, p.status);
      }
      jobs.emplace(p.letter, j);
    }
    for (const auto& p : plan())
      for (const auto& d : p.waits_for) depend(jobs[p.letter].id, jobs[d].id);

    const std::int64_t before = wall_ms();
    auto n = end.run(storage(), jobs["P1"], root_attempt);
    const std::int64_t after = wall_ms();
    ASSERT_OK(n);

    // What each job becomes: the roots end with the call's own text (the
    // batch's P2 too, though it waits on P1), the Pending jobs their walks
    // reach with the cascade's text naming the root whose walk took them.
    std::map<std::string, std::vector<std::string>> cascaded_by;  // letter -> roots that may have taken it
    std::vector<std::string> roots{"P1"};
    if (end.bulk) {
      roots = {"P1", "P2", "P3", "P4"};
      for (const auto& l : {"B", "C", "D", "E"}) cascaded_by[l] = {"P1"};
      cascaded_by["S"] = {"P1", "P2"};  // the first of the two in the batch's order
      cascaded_by["F"] = {"P3"};
    } else {
      for (const auto& l : {"P2", "B", "C", "D", "E", "S"}) cascaded_by[l] = {"P1"};
    }
    EXPECT_EQ(*n, roots.size());

    auto p1 = find(jobs["P1"].id);
    ASSERT_TRUE(p1 && p1->completed_at);
    const std::int64_t at = *p1->completed_at;
    if (end.at) {
      EXPECT_EQ(at, *end.at);
    } else {
      EXPECT_GE(at, before);
      EXPECT_LE(at, after);
    }
    for (const auto& p : plan()) {
      SCOPED_TRACE(p.letter);
      const Job& was = jobs[p.letter];
      auto now = find(was.id);
      ASSERT_TRUE(now);
      const bool root = std::find(roots.begin(), roots.end(), p.letter) != roots.end();
      auto by = cascaded_by.find(p.letter);
      if (!root && by == cascaded_by.end()) {
        EXPECT_TRUE(live(was.id));
        EXPECT_EQ(now->status, p.status);
        EXPECT_FALSE(now->completed_at);
        continue;
      }
      EXPECT_FALSE(live(was.id));
      EXPECT_EQ(now->completed_at, at);
      if (root) {
        EXPECT_EQ(now->status, p.letter == "P1" && end.name == "dead_letter" ? JobStatus::Dead : JobStatus::Cancelled);
        EXPECT_EQ(now->error, end.root_error || p.letter != "P1" ? end.root_error : was.error);
        continue;
      }
      EXPECT_EQ(now->status, JobStatus::Cancelled);
      std::vector<std::string> texts;
      for (const auto& r : by->second) texts.push_back(end.reason + ": " + jobs[r].id);
      ASSERT_TRUE(now->error);
      EXPECT_NE(std::find(texts.begin(), texts.end(), *now->error), texts.end()) << *now->error;
    }
  }
}

KESTAL_ALL_BACKENDS(BulkCancellationTest);

}  // namespace
}  // namespace kestal
