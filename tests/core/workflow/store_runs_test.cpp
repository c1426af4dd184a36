// Run operations and listings of every workflow-store backend.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "store_backends.hpp"
#include "store_helpers.hpp"

namespace kestal::testing {
namespace {

using workflow::RunPosition;
using workflow::WorkflowRun;
using workflow::WorkflowState;
using workflow::WorkflowStore;

// Runs one set of checks on how a workflow store inserts, updates, finalizes and lists runs
// against the backends named by the macro at the end. Tests write runs through `store_`, a store
// without a namespace that SetUp opens, and read them back with get_run or a listing. Where
// backends differ, `traits()` selects the outcome to expect, so a difference is pinned down rather
// than skipped. Listing checks mostly compare ids in order, which makes the created_at passed to
// make_run part of the expectation.
class StoreRuns : public StoreConformanceTest {
 protected:
  void SetUp() override {
    StoreConformanceTest::SetUp();
    // A fatal failure or skip in the base SetUp returns only from that function, so without this
    // check the store would still be opened on an environment that was not set up.
    if (HasFatalFailure() || IsSkipped()) return;
    store_ = env().store(std::nullopt);
  }
  std::shared_ptr<WorkflowStore> store_;
};

// Keeps the listing's order and any duplicates, so comparing the result checks order and
// repetition as well as membership.
std::vector<std::string> ids_of(const std::vector<WorkflowRun>& runs) {
  std::vector<std::string> out;
  for (const auto& r : runs) out.push_back(r.id);
  return out;
}

TEST_P(StoreRuns, RunRoundTripsEveryField) {
  auto parent = make_run(10);
  WF_ASSERT_OK(store_->insert_run(parent));
  auto run = make_run(20);
  // The fields are given distinctive values because one left at its default would compare equal
  // even if the store dropped it.
  run.params = R"({"x":1})";
  run.state = WorkflowState::CompletedWithFailures;
  run.completed_at = 30;
  run.error = "some failed";
  run.parent_run_id = parent.id;
  run.parent_node_name = "sub";
  WF_ASSERT_OK(store_->insert_run(run));
  WF_ASSERT_OK_AND_ASSIGN(auto got, store_->get_run(run.id));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, run);
  // A missing id is a successful call with an empty optional, which callers must tell apart from a
  // store error.
  WF_ASSERT_OK_AND_ASSIGN(auto none, store_->get_run("no-such-run"));
  EXPECT_FALSE(none.has_value());
}

TEST_P(StoreRuns, StateAndCompletionUpdates) {
  auto run = make_run();
  // An error is present from the start, so reading "boom" later shows that the update replaces an
  // old text and does not only fill an empty one.
  run.error = "stale";
  WF_ASSERT_OK(store_->insert_run(run));

  WF_ASSERT_OK(store_->set_run_state(run.id, WorkflowState::Failed, "boom"));
  WF_ASSERT_OK_AND_ASSIGN(auto failed, store_->get_run(run.id));
  EXPECT_EQ(failed->state, WorkflowState::Failed);
  EXPECT_EQ(failed->error, "boom");

  // Without an error the stored one is cleared.
  WF_ASSERT_OK(store_->set_run_state(run.id, WorkflowState::Running, std::nullopt));
  // The completion time is accepted while the run is Running: this setter does not depend on the
  // state. The read below also shows that it leaves the state just written alone.
  WF_ASSERT_OK(store_->set_run_completed_at(run.id, 999));
  WF_ASSERT_OK_AND_ASSIGN(auto running, store_->get_run(run.id));
  EXPECT_EQ(running->state, WorkflowState::Running);
  EXPECT_EQ(running->error, std::nullopt);
  EXPECT_EQ(running->completed_at, 999);

  // A run that does not exist is no error.
  WF_ASSERT_OK(store_->set_run_state("no-such-run", WorkflowState::Cancelled, std::nullopt));
  WF_ASSERT_OK(store_->set_run_completed_at("no-such-run", 1));
}

// finalize_run is a conditional update: from Pending, Running or Paused it writes state, error and
// completion time and answers true; from the other states it answers false and changes none of the
// three. Compensating belongs to the second group, so a run in it cannot be closed this way.
TEST_P(StoreRuns, FinalizeClosesOnlyALiveRun) {
  struct Case {
    WorkflowState from;
    bool closes;
  };
  const Case cases[] = {
      {WorkflowState::Pending, true},         {WorkflowState::Running, true},
      {WorkflowState::Paused, true},          {WorkflowState::Completed, false},
      {WorkflowState::Failed, false},         {WorkflowState::Cancelled, false},
      {WorkflowState::Compensating, false},   {WorkflowState::Compensated, false},
      {WorkflowState::CompensationFailed, false}, {WorkflowState::CompletedWithFailures, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(workflow::state_name(c.from)));
    auto run = make_run();
    run.state = c.from;
    // Both values differ from the nullopt and 99 passed to finalize_run. This matters most for the
    // Completed case, where the state is Completed whether or not the call wrote anything, and
    // only the error and time tell the outcomes apart.
    run.error = "before";
    run.completed_at = 7;
    WF_ASSERT_OK(store_->insert_run(run));
    WF_ASSERT_OK_AND_ASSIGN(bool closed, store_->finalize_run(run.id, WorkflowState::Completed, std::nullopt, 99));
    EXPECT_EQ(closed, c.closes);
    WF_ASSERT_OK_AND_ASSIGN(auto got, store_->get_run(run.id));
    if (c.closes) {
      EXPECT_EQ(got->state, WorkflowState::Completed);
      EXPECT_EQ(got->error, std::nullopt);
      EXPECT_EQ(got->completed_at, 99);
    } else {
      EXPECT_EQ(got->state, c.from);
      EXPECT_EQ(got->error, "before");
      EXPECT_EQ(got->completed_at, 7);
    }
  }
  // An unknown id gives the same false as a run that is already closed, not an error.
  WF_ASSERT_OK_AND_ASSIGN(bool unknown, store_->finalize_run("no-such-run", WorkflowState::Failed, "x", 1));
  EXPECT_FALSE(unknown);
}

TEST_P(StoreRuns, UnknownStoredStateReadsAsPending) {
  auto run = make_run();
  // Starting from Running means that the Pending read below cannot be a leftover of the inserted
  // value.
  run.state = WorkflowState::Running;
  WF_ASSERT_OK(store_->insert_run(run));
  // Matching is exact: a capital letter or a trailing space already makes the text unknown, and
  // the read falls back to Pending instead of failing.
  for (const char* text : {"unknown", "Running", "paused "}) {
    SCOPED_TRACE(text);
    // The text is written beneath the store's interface, since set_run_state takes an enum value
    // and could not produce it.
    WF_ASSERT_OK(env().poke_run_state(run.id, text));
    WF_ASSERT_OK_AND_ASSIGN(auto got, store_->get_run(run.id));
    EXPECT_EQ(got->state, WorkflowState::Pending);
    // The listing is checked as well as get_run, so that one unreadable state neither fails the
    // page nor drops the run from it.
    WF_ASSERT_OK_AND_ASSIGN(auto listed, store_->list_runs(std::nullopt, std::nullopt, 10, 0));
    ASSERT_EQ(listed.size(), 1U);
    EXPECT_EQ(listed[0].state, WorkflowState::Pending);
  }
  // A known text written the same way is read as its own state, which shows that the Pending
  // results above come from the fallback and not from the way the text is written.
  WF_ASSERT_OK(env().poke_run_state(run.id, "paused"));
  WF_ASSERT_OK_AND_ASSIGN(auto paused, store_->get_run(run.id));
  EXPECT_EQ(paused->state, WorkflowState::Paused);
}

TEST_P(StoreRuns, SecondRunWithATakenId) {
  auto run = make_run();
  run.params = "first";
  WF_ASSERT_OK(store_->insert_run(run));
  // The copy keeps the id and changes only params, so the stored params reveal which of the two
  // inserts won.
  auto second = run;
  second.params = "second";
  auto again = store_->insert_run(second);
  WF_ASSERT_OK_AND_ASSIGN(auto stored, store_->get_run(run.id));
  ASSERT_TRUE(stored.has_value());
  // With a prefix set, the backend refuses the second insert with an error that begins with it and
  // keeps the first run. Without one, the second insert succeeds and overwrites the run.
  if (const auto& prefix = traits().duplicate_run_prefix) {
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(again.error().message().starts_with(*prefix)) << again.error().message();
    EXPECT_EQ(stored->params, "first");
  } else {
    WF_ASSERT_OK(again);
    EXPECT_EQ(stored->params, "second");
  }
}

// A name listing with a state filter: where the page is cut before the
// filter, runs of the other state take the page's places and it comes out
// short; otherwise it holds the matching runs.
TEST_P(StoreRuns, PageOfANameListingWithAStateFilter) {
  auto def = make_definition("paged", 1);
  WF_ASSERT_OK(store_->insert_definition(def));
  auto failed = make_run(100, def.id);
  failed.state = WorkflowState::Failed;
  // The non-matching run is the newer one and so comes first. With limit 1, a page cut before the
  // filter holds only this run and ends up empty; a page cut after it holds the failed run.
  auto pending = make_run(200, def.id);
  for (auto* r : {&failed, &pending}) WF_ASSERT_OK(store_->insert_run(*r));
  WF_ASSERT_OK_AND_ASSIGN(auto page, store_->list_runs("paged", WorkflowState::Failed, 1, 0));
  if (traits().pages_before_state_filter) {
    EXPECT_TRUE(page.empty());
  } else {
    EXPECT_EQ(ids_of(page), (std::vector<std::string>{failed.id}));
  }
  // A page wide enough for both holds the match either way.
  WF_ASSERT_OK_AND_ASSIGN(auto wide, store_->list_runs("paged", WorkflowState::Failed, 2, 0));
  EXPECT_EQ(ids_of(wide), (std::vector<std::string>{failed.id}));
  // A store with a namespace pages after filtering on every backend.
  auto in_a = env().store("a");
  auto a_def = make_definition("paged_a", 1);
  WF_ASSERT_OK(in_a->insert_definition(a_def));
  auto a_failed = make_run(100, a_def.id);
  a_failed.state = WorkflowState::Failed;
  auto a_pending = make_run(200, a_def.id);
  for (auto* r : {&a_failed, &a_pending}) WF_ASSERT_OK(in_a->insert_run(*r));
  WF_ASSERT_OK_AND_ASSIGN(auto a_page, in_a->list_runs("paged_a", WorkflowState::Failed, 1, 0));
  EXPECT_EQ(ids_of(a_page), (std::vector<std::string>{a_failed.id}));
}

TEST_P(StoreRuns, ListRunsFiltersAndPages) {
  auto v1 = make_definition("etl", 1);
  auto v2 = make_definition("etl", 2);
  auto other = make_definition("other", 1);
  for (auto* d : {&v1, &v2, &other}) WF_ASSERT_OK(store_->insert_definition(*d));
  // created_at 100.. 104; a: etl v1, b: etl v2 (failed), c: other, d: etl v2, e: etl v1 (failed)
  auto a = make_run(100, v1.id);
  auto b = make_run(101, v2.id);
  b.state = WorkflowState::Failed;
  auto c = make_run(102, other.id);
  auto d = make_run(103, v2.id);
  auto e = make_run(104, v1.id);
  e.state = WorkflowState::Failed;
  for (auto* r : {&a, &b, &c, &d, &e}) WF_ASSERT_OK(store_->insert_run(*r));

  // Case::def is a view, so the string it points into has to outlive the table of cases.
  const std::string etl = "etl";
  // When the name filter spans versions, "etl" matches the runs of v1 and v2: e, d, b, a.
  // Otherwise only those of v2 match: d, b. Adding the Failed filter leaves e, b or just b.
  const bool spans = traits().name_filter_spans_versions;
  struct Case {
    const char* name;
    std::optional<std::string_view> def;
    std::optional<WorkflowState> state;
    std::int64_t limit, offset;
    std::vector<std::string> expected;
  };
  // Rows are ordered by created_at descending, and offset counts from the newest: limit 2 with
  // offset 1 skips e and returns d, c. With the largest limit and offset 3, the sum of the two
  // would not fit in 64 bits, yet the last two runs, b and a, must come back.
  const std::vector<Case> cases = {
      {"all, newest first", std::nullopt, std::nullopt, 10, 0, {e.id, d.id, c.id, b.id, a.id}},
      {"one page", std::nullopt, std::nullopt, 2, 1, {d.id, c.id}},
      {"state", std::nullopt, WorkflowState::Failed, 10, 0, {e.id, b.id}},
      {"name", etl, std::nullopt, 10, 0,
       spans ? std::vector<std::string>{e.id, d.id, b.id, a.id} : std::vector<std::string>{d.id, b.id}},
      {"name and state", etl, WorkflowState::Failed, 10, 0,
       spans ? std::vector<std::string>{e.id, b.id} : std::vector<std::string>{b.id}},
      {"unknown name", std::string_view("nope"), std::nullopt, 10, 0, {}},
      // Page bounds: a negative limit is an empty page, never "no limit"; a
      // negative offset starts at the top; the largest values do not overflow.
      {"negative limit", std::nullopt, std::nullopt, -1, 0, {}},
      {"zero limit", std::nullopt, std::nullopt, 0, 0, {}},
      {"negative offset", std::nullopt, std::nullopt, 1, -5, {e.id}},
      {"largest limit", std::nullopt, std::nullopt, INT64_MAX, 3, {b.id, a.id}},
      {"largest offset", std::nullopt, std::nullopt, INT64_MAX, INT64_MAX, {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    WF_ASSERT_OK_AND_ASSIGN(auto runs, store_->list_runs(k.def, k.state, k.limit, k.offset));
    EXPECT_EQ(ids_of(runs), k.expected);
  }
}

TEST_P(StoreRuns, KeysetPagesNeverRepeatOrSkip) {
  // Three runs share created_at 200: ties go by id, descending.
  std::vector<WorkflowRun> runs = {make_run(100), make_run(200), make_run(200), make_run(200), make_run(300)};
  for (const auto& r : runs) WF_ASSERT_OK(store_->insert_run(r));
  std::vector<WorkflowRun> expected = runs;
  // The ids come from make_run, so the order of the ties is computed here instead of written down.
  // The comparison must match the store's: newest first, then the greater id.
  std::sort(expected.begin(), expected.end(), [](const WorkflowRun& x, const WorkflowRun& y) {
    return x.created_at != y.created_at ? x.created_at > y.created_at : x.id > y.id;
  });

  std::vector<std::string> seen;
  std::optional<RunPosition> after;
  // Pages of two over five runs hold 2, 2 and 1, then an empty one ends the loop. The first page
  // ends inside the ties at 200, so a position made of the time alone would skip or repeat runs.
  // The cap stops a listing that never advances, and the repeated ids then fail the comparison.
  for (int page = 0; page < 10; ++page) {
    WF_ASSERT_OK_AND_ASSIGN(auto got, store_->list_runs_after(std::nullopt, std::nullopt, 2, after));
    if (got.empty()) break;
    for (const auto& r : got) seen.push_back(r.id);
    after = RunPosition{got.back().created_at, got.back().id};
  }
  EXPECT_EQ(seen, ids_of(expected));

  // From the second of the three ties: the third tie and the oldest, never the position's own run.
  WF_ASSERT_OK_AND_ASSIGN(auto rest, store_->list_runs_after(std::nullopt, std::nullopt, 10,
                                                             RunPosition{expected[2].created_at, expected[2].id}));
  EXPECT_EQ(ids_of(rest), (std::vector<std::string>{expected[3].id, expected[4].id}));

  // Bounds as in list_runs.
  WF_ASSERT_OK_AND_ASSIGN(auto none, store_->list_runs_after(std::nullopt, std::nullopt, -3, std::nullopt));
  EXPECT_TRUE(none.empty());
  // The created_at of each run lies below the position's, so the time alone places all five after
  // it and the id part never decides.
  WF_ASSERT_OK_AND_ASSIGN(auto top, store_->list_runs_after(std::nullopt, std::nullopt, INT64_MAX,
                                                            RunPosition{INT64_MAX, ""}));
  EXPECT_EQ(top.size(), 5U);
}

TEST_P(StoreRuns, KeysetListingFiltersByStateAndName) {
  // One version and a limit above the number of runs keep the results independent of the traits
  // that the offset listing has to consult.
  auto def = make_definition("keyed", 1);
  WF_ASSERT_OK(store_->insert_definition(def));
  // Each filter alone matches a different pair, a and b by name, b and c by state, so only b
  // passes both. If either filter were ignored in the combined call, a second run would appear.
  auto a = make_run(1, def.id);
  auto b = make_run(2, def.id);
  b.state = WorkflowState::Cancelled;
  auto c = make_run(3);  // another definition
  c.state = WorkflowState::Cancelled;
  for (auto* r : {&a, &b, &c}) WF_ASSERT_OK(store_->insert_run(*r));
  WF_ASSERT_OK_AND_ASSIGN(auto by_state, store_->list_runs_after(std::nullopt, WorkflowState::Cancelled, 10, std::nullopt));
  EXPECT_EQ(ids_of(by_state), (std::vector<std::string>{c.id, b.id}));
  WF_ASSERT_OK_AND_ASSIGN(auto by_name, store_->list_runs_after("keyed", std::nullopt, 10, std::nullopt));
  EXPECT_EQ(ids_of(by_name), (std::vector<std::string>{b.id, a.id}));
  WF_ASSERT_OK_AND_ASSIGN(auto both, store_->list_runs_after("keyed", WorkflowState::Cancelled, 10, std::nullopt));
  EXPECT_EQ(ids_of(both), (std::vector<std::string>{b.id}));
}

TEST_P(StoreRuns, ChildRunsOfAParent) {
  auto parent = make_run(1);
  WF_ASSERT_OK(store_->insert_run(parent));
  auto child1 = make_run(2);
  child1.parent_run_id = parent.id;
  child1.parent_node_name = "sub1";
  auto child2 = make_run(3);
  child2.parent_run_id = parent.id;
  child2.parent_node_name = "sub2";
  auto unrelated = make_run(4);
  for (auto* r : {&child1, &child2, &unrelated}) WF_ASSERT_OK(store_->insert_run(*r));
  WF_ASSERT_OK_AND_ASSIGN(auto children, store_->list_child_runs(parent.id));
  // Both sides are sorted because the test does not fix an order for child runs; code that relies
  // on one gets no support from here.
  auto ids = ids_of(children);
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> expected{child1.id, child2.id};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ids, expected);
  // A run without children gives an empty list, not an error.
  WF_ASSERT_OK_AND_ASSIGN(auto none, store_->list_child_runs(unrelated.id));
  EXPECT_TRUE(none.empty());
}

// TEST_P only defines the test bodies; this supplies the backends they run on, so a test added to
// the suite needs no registration of its own.
KESTAL_ALL_STORE_BACKENDS(StoreRuns);

}  // namespace
}  // namespace kestal::testing
