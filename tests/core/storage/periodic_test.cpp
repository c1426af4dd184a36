// Periodic schedules on both SQL backends.
#include <gtest/gtest.h>

#include <barrier>
#include <string>
#include <thread>

#include "assert_ok.hpp"
#include "job_factory.hpp"
#include "kestal/storage/sql_common/periodic.hpp"
#include "sql_conn_fixtures.hpp"

namespace kestal::storage::sql_common {
namespace {

using kestal::testing::AnyConn;
using kestal::testing::sql_conn;

using kestal::testing::kNow;

// Adds nothing to DialectTest; the separate name lets KESTAL_BOTH_DIALECTS at the end run these
// tests on each backend.
class OpsPeriodic : public kestal::testing::DialectTest {};

// Leaves last_run, args, kwargs and timezone untouched, so comparing a stored entry with this one
// also shows whether old values were cleared.
PeriodicEntry entry(std::string name, std::int64_t next_run) {
  PeriodicEntry e;
  e.name = std::move(name);
  e.task_name = "report";
  e.cron_expr = "*/5 * * * *";
  e.queue = "default";
  e.enabled = true;
  e.next_run = next_run;
  return e;
}

// Scans the whole listing and returns a copy of the match. A failed listing is recorded as a test
// failure and then looks like a missing name.
std::optional<PeriodicEntry> find_periodic(SqlConn c, const std::string& name) {
  auto all = list_periodic(c);
  EXPECT_OK(all);
  if (all)
    for (auto& e : *all)
      if (e.name == name) return e;
  return std::nullopt;
}

TEST_P(OpsPeriodic, RegistrationRewritesTheRowWhole) {
  auto c = conn();
  ASSERT_OK(c);
  auto s = sql_conn(*c);
  auto full = entry("nightly", kNow);
  full.args = Bytes{1, 2, 3};
  // Set to an empty value, where entry() leaves the field alone; the comparison below expects it
  // back in exactly this form.
  full.kwargs = Bytes{};
  full.timezone = "Europe/Paris";
  ASSERT_TRUE(register_periodic(s, full));
  EXPECT_EQ(find_periodic(s, "nightly"), full);
  // These two writes change last_run, next_run and enabled, so the second registration has
  // something to overwrite.
  ASSERT_TRUE(update_periodic_schedule(s, "nightly", kNow, kNow + 300000));
  ASSERT_TRUE(set_periodic_enabled(s, "nightly", false).value_or(false));
  auto stored = find_periodic(s, "nightly");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->last_run, kNow);
  EXPECT_FALSE(stored->enabled);
  // Registering again without the optionals: enabled again, last_run and the
  // optionals cleared on both backends.
  auto bare = entry("nightly", kNow + 600000);
  ASSERT_TRUE(register_periodic(s, bare));
  EXPECT_EQ(find_periodic(s, "nightly"), bare);
}

TEST_P(OpsPeriodic, DueEnableAndDelete) {
  auto c = conn();
  ASSERT_OK(c);
  auto s = sql_conn(*c);
  ASSERT_TRUE(register_periodic(s, entry("at-now", kNow)));
  // The limit is inclusive: next_run equal to kNow is due, one more is not, and a disabled row is
  // left out however late it is.
  ASSERT_TRUE(register_periodic(s, entry("later", kNow + 1)));
  ASSERT_TRUE(register_periodic(s, entry("paused", kNow - 1000)));
  ASSERT_TRUE(set_periodic_enabled(s, "paused", false).value_or(false));
  auto due = due_periodic_tasks(s, kNow);
  ASSERT_OK(due);
  ASSERT_EQ(due->size(), 1u);
  EXPECT_EQ((*due)[0].name, "at-now");

  ASSERT_TRUE(set_periodic_enabled(s, "paused", true).value_or(false));
  EXPECT_EQ(find_periodic(s, "paused")->next_run, kNow - 1000);  // resuming keeps the schedule
  // The fallback is the opposite of the expected value, so an error fails the check instead of
  // passing as "no such row".
  EXPECT_EQ(set_periodic_enabled(s, "missing", false).value_or(true), false);
  EXPECT_EQ(delete_periodic(s, "later").value_or(false), true);
  EXPECT_EQ(delete_periodic(s, "later").value_or(true), false);
  // Unlike the enable and delete calls, rescheduling an unknown name counts as success.
  EXPECT_TRUE(update_periodic_schedule(s, "missing", 1, 2));
}

// Two schedulers that read the same due row: exactly one claims the run.
TEST_P(OpsPeriodic, ADueRunIsClaimedOnce) {
  auto c1 = conn();
  auto c2 = conn();
  ASSERT_TRUE(c1 && c2);
  constexpr int kRounds = 20;
  ASSERT_TRUE(register_periodic(sql_conn(*c1), entry("tick", 0)));
  int claimed[2] = {0, 0};
  std::string error;
  // Holds both threads at the start of each round, so they compete for the same due time and
  // neither runs ahead to claim rounds alone.
  std::barrier sync(2);
  auto run = [&](int who, AnyConn& a) {
    for (int i = 0; i < kRounds; ++i) {
      sync.arrive_and_wait();
      // Both read run i as due at i * 1000 and try to move it to the next one.
      auto got = claim_periodic_run(sql_conn(a), "tick", i * 1000, i * 1000, (i + 1) * 1000);
      // A failure is noted without leaving the loop, since the other thread would otherwise wait
      // at the barrier forever.
      if (!got)
        error = got.error().message();
      else
        claimed[who] += *got ? 1 : 0;
    }
  };
  std::thread t1(run, 0, std::ref(*c1));
  std::thread t2(run, 1, std::ref(*c2));
  t1.join();
  t2.join();
  ASSERT_TRUE(error.empty()) << error;
  EXPECT_EQ(claimed[0] + claimed[1], kRounds);
  auto e = find_periodic(sql_conn(*c1), "tick");
  ASSERT_TRUE(e);
  // The last round has i = 19, so it moves next_run to 20000 and records 19000 as last_run.
  EXPECT_EQ(e->next_run, kRounds * 1000);
  EXPECT_EQ(e->last_run, (kRounds - 1) * 1000);
  // A stale due time claims nothing.
  EXPECT_EQ(claim_periodic_run(sql_conn(*c1), "tick", 0, 0, 1000).value_or(true), false);
}

KESTAL_BOTH_DIALECTS(OpsPeriodic);

}  // namespace
}  // namespace kestal::storage::sql_common
