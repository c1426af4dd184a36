// A job enqueued with depends_on while its dependency ends, the ending made
// by another client at the same moment, on every store and through every
// enqueue path (one job, a batch, unique, a unique batch, debounced). Each
// enqueue is either refused as one that names an ended dependency, or its
// jobs are stored and then treated as every dependent is: cancelled by the
// ending's cascade, with its text, or claimable once the dependency
// completed. No dependent may be left Pending on a dependency that ended.
#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "job_store_fixtures.hpp"
#include "kestal/common/clock.hpp"

namespace kestal {
namespace {

using testing::JobStoreTest;
using testing::request;

// Rounds per ending; each round races one enqueue against one ending. The
// trees built with a sanitizer, whose every call costs ten times as much,
// race fewer: they look for faults of memory and threads, and a dependent
// left waiting shows in a few dozen rounds.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kRounds = 150;
#else
constexpr int kRounds = 1000;
#endif
const std::string kEnding = "ending";
const std::string kDependents = "dependents";
constexpr std::string_view kRefusal = "dependency not found: dependency not found or already dead/cancelled";

enum class Ending {
  Cancel,          // cancel_job of the Pending dependency
  CancelUpstream,  // cancel_job of the job the Pending dependency waits on
  Purge,           // purge_queue of the dependency's queue
  Revoke,          // revoke_task of the dependency's task
  Expire,          // expire_pending_jobs just past the dependency's expiry
  MarkCancelled,   // a Running dependency whose cancellation took effect
  Dead,            // a Running dependency moved to the dead letters
  Complete,        // a Running dependency that completed
};

bool ends_running(Ending e) { return e == Ending::MarkCancelled || e == Ending::Dead || e == Ending::Complete; }

// Spins for `us` microseconds: a start offset that moves one side of a round
// against the other, so that the rounds cover every interleaving.
void spin(int us) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
  while (std::chrono::steady_clock::now() < until) {
  }
}

class DependencyRaceTest : public JobStoreTest {
 protected:
  // The jobs of one ending: per round the job the enqueue names, and the job
  // the ending ends (the same but for CancelUpstream).
  struct Targets {
    std::vector<std::string> named;
    std::vector<Job> ended;
    std::int64_t expiry_base = 0;
  };

  Targets prepare(Ending ending) {
    Targets t;
    t.expiry_base = now_ms() + 3'600'000;
    std::vector<NewJob> reqs;
    for (int i = 0; i < kRounds; ++i) {
      NewJob r = request(ending == Ending::Purge ? kEnding + "-" + std::to_string(i) : kEnding);
      if (ending == Ending::Revoke) r.task_name = "ending-task-" + std::to_string(i);
      if (ending == Ending::Expire) r.expires_at = t.expiry_base + 10 * i;
      reqs.push_back(std::move(r));
    }
    auto roots = storage().enqueue_batch(reqs);
    EXPECT_TRUE(roots) << roots.error().message();
    if (!roots) return t;
    t.ended = *roots;
    if (ending == Ending::CancelUpstream) {
      std::vector<NewJob> waiting;
      for (const Job& root : *roots) {
        NewJob r = request("middle");
        r.depends_on = {root.id};
        waiting.push_back(std::move(r));
      }
      auto middle = storage().enqueue_batch(waiting);
      EXPECT_TRUE(middle) << middle.error().message();
      if (!middle) return t;
      t.named = testing::ids_of(*middle);
      return t;
    }
    t.named = testing::ids_of(*roots);
    if (ends_running(ending)) {
      // The claim hands the jobs back Running, as a worker holds them.
      std::set<std::string> wanted(t.named.begin(), t.named.end());
      t.ended.clear();
      for (int tries = 0; tries < 10 && t.ended.size() < wanted.size(); ++tries) {
        auto got = storage().claim_batch(std::vector<std::string>{kEnding}, now_ms(), std::nullopt, kRounds, {});
        EXPECT_TRUE(got) << got.error().message();
        if (!got) return t;
        t.ended.insert(t.ended.end(), got->begin(), got->end());
      }
      EXPECT_EQ(t.ended.size(), wanted.size());
      // Claims come in queue order: the rounds follow it.
      t.named = testing::ids_of(t.ended);
    }
    return t;
  }

  // Ends the dependency of round i; "" when it ended as asked, else why not.
  static std::string end(Storage& s, Ending ending, const Targets& t, int i) {
    const Job& job = t.ended[static_cast<std::size_t>(i)];
    auto count_of = [](const Result<std::uint64_t>& n) -> std::string {
      if (!n) return n.error().message();
      return *n == 1 ? "" : "cancelled " + std::to_string(*n) + " jobs, not 1";
    };
    switch (ending) {
      case Ending::Cancel:
      case Ending::CancelUpstream: {
        auto r = s.cancel_job(job.id, std::nullopt);
        if (!r) return r.error().message();
        return *r ? "" : "not cancelled";
      }
      case Ending::Purge: return count_of(s.purge_queue(job.queue));
      case Ending::Revoke: return count_of(s.revoke_task(job.task_name));
      case Ending::Expire: return count_of(s.expire_pending_jobs(*job.expires_at + 1));
      case Ending::MarkCancelled: {
        auto r = s.mark_cancelled(job.id, std::nullopt, std::nullopt);
        return r ? "" : r.error().message();
      }
      case Ending::Dead: {
        auto r = s.move_to_dead_letter(job, "boom", std::nullopt, false, std::nullopt);
        return r ? "" : r.error().message();
      }
      case Ending::Complete: {
        auto r = s.complete_job(job.id, Bytes{1}, std::nullopt, std::nullopt);
        return r ? "" : r.error().message();
      }
    }
    return "no such ending";
  }

  // Enqueues the dependents of round i through one of the enqueue paths;
  // their ids, or the error.
  static Result<std::vector<std::string>> enqueue(Storage& s, const std::string& queue, const std::string& dependency,
                                                  int i) {
    auto dependent = [&](const std::string& tag) {
      NewJob r = request(queue);
      r.depends_on = {dependency};
      if (!tag.empty()) r.unique_key = tag + std::to_string(i);
      return r;
    };
    switch (i % 5) {
      case 0: {
        auto j = s.insert_job(dependent(""));
        if (!j) return std::unexpected(j.error());
        return std::vector<std::string>{j->id};
      }
      case 1: {
        auto j = s.enqueue_batch(std::vector<NewJob>{dependent(""), dependent("")});
        if (!j) return std::unexpected(j.error());
        return testing::ids_of(*j);
      }
      case 2: {
        auto j = s.enqueue_unique(dependent("unique-"));
        if (!j) return std::unexpected(j.error());
        return std::vector<std::string>{j->job.id};
      }
      case 3: {
        auto j = s.enqueue_unique_batch(std::vector<NewJob>{dependent("first-"), dependent("second-")});
        if (!j) return std::unexpected(j.error());
        return testing::ids_of(*j);
      }
      default: {
        NewJob r = dependent("");
        r.debounce_key = "debounce-" + std::to_string(i);
        DebounceOptions o;
        o.window_ms = 1;
        o.max_wait_ms = 1;
        auto j = s.enqueue_debounced(r, o);
        if (!j) return std::unexpected(j.error());
        return std::vector<std::string>{j->id};
      }
    }
  }

  // The error a cascade from the ended job gives its dependents.
  static std::string cascade_text(Ending ending, const Job& ended) {
    return std::string(ending == Ending::Dead ? "dependency failed: " : "dependency cancelled: ") + ended.id;
  }

  // kRounds rounds of the ending against enqueues from another client; then
  // no dependent waits on an ended dependency.
  void race(Ending ending);
};

void DependencyRaceTest::race(Ending ending) {
  auto other = open_again();
  ASSERT_TRUE(other) << other.error().message();
  const Targets t = prepare(ending);
  ASSERT_EQ(t.named.size(), static_cast<std::size_t>(kRounds));
  ASSERT_EQ(t.ended.size(), static_cast<std::size_t>(kRounds));

  std::barrier sync(2);
  std::vector<std::string> ending_errors;
  std::thread ender([&] {
    for (int i = 0; i < kRounds; ++i) {
      sync.arrive_and_wait();
      if (i % 2 == 1) spin(i * 37 % 200);
      if (auto why = end(**other, ending, t, i); !why.empty()) ending_errors.push_back(why);
    }
  });
  std::vector<std::pair<int, std::string>> accepted;  // round, dependent
  std::vector<std::string> enqueue_errors;
  int refused = 0;
  for (int i = 0; i < kRounds; ++i) {
    sync.arrive_and_wait();
    if (i % 2 == 0) spin(i * 37 % 200);
    auto got = enqueue(storage(), kDependents, t.named[static_cast<std::size_t>(i)], i);
    if (got) {
      for (auto& id : *got) accepted.emplace_back(i, std::move(id));
    } else if (got.error().kind() == CoreError::Kind::DependencyNotFound && got.error().message() == kRefusal) {
      ++refused;
    } else {
      enqueue_errors.push_back(got.error().message());
    }
  }
  ender.join();
  ASSERT_EQ(ending_errors, std::vector<std::string>{});
  ASSERT_EQ(enqueue_errors, std::vector<std::string>{});

  if (ending == Ending::Complete) {
    // Every accepted dependent runs: a claim takes each one once.
    std::set<std::string> want, claimed;
    for (const auto& a : accepted) want.insert(a.second);
    for (int tries = 0; tries < 50 && claimed.size() < want.size(); ++tries) {
      auto got = storage().claim_batch(std::vector<std::string>{kDependents}, now_ms() + 60'000, std::nullopt,
                                       500, {});
      ASSERT_TRUE(got) << got.error().message();
      if (got->empty()) break;
      for (const Job& j : *got) claimed.insert(j.id);
    }
    EXPECT_EQ(claimed, want) << refused << " refused";
    return;
  }
  std::vector<std::string> stranded, wrong;
  for (const auto& [round, id] : accepted) {
    auto j = storage().get_job(id, std::nullopt);
    ASSERT_TRUE(j) << j.error().message();
    ASSERT_TRUE(*j) << "dependent " << id << " is gone";
    const std::string want = cascade_text(ending, t.ended[static_cast<std::size_t>(round)]);
    if ((*j)->status == JobStatus::Pending) {
      stranded.push_back(id);
    } else if ((*j)->status != JobStatus::Cancelled || (*j)->error != want) {
      wrong.push_back(id + " " + std::string(job_status_name((*j)->status)) + " \"" + (*j)->error.value_or("") +
                      "\", not \"" + want + "\"");
    }
  }
  EXPECT_EQ(stranded.size(), 0u) << stranded.size() << " of " << accepted.size()
                                 << " accepted dependents left Pending, the first " << stranded.front();
  EXPECT_EQ(wrong, std::vector<std::string>{});
  auto pending = storage().stats_by_queue(kDependents, std::nullopt);
  ASSERT_TRUE(pending) << pending.error().message();
  EXPECT_EQ(pending->pending, 0);
}

TEST_P(DependencyRaceTest, EnqueueRacingCancel) { race(Ending::Cancel); }
TEST_P(DependencyRaceTest, EnqueueRacingCancelOfWhatItsDependencyWaitsOn) { race(Ending::CancelUpstream); }
TEST_P(DependencyRaceTest, EnqueueRacingPurge) { race(Ending::Purge); }
TEST_P(DependencyRaceTest, EnqueueRacingRevoke) { race(Ending::Revoke); }
TEST_P(DependencyRaceTest, EnqueueRacingExpiry) { race(Ending::Expire); }
TEST_P(DependencyRaceTest, EnqueueRacingCancelOfARunningJob) { race(Ending::MarkCancelled); }
TEST_P(DependencyRaceTest, EnqueueRacingDeadLetter) { race(Ending::Dead); }
TEST_P(DependencyRaceTest, EnqueueRacingCompletion) { race(Ending::Complete); }

KESTAL_ALL_BACKENDS(DependencyRaceTest);

}  // namespace
}  // namespace kestal
