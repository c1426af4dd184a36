// Run states, node statuses, workflow errors and page bounds.
#include <gtest/gtest.h>

#include <limits>

#include "kestal/workflow/error.hpp"
#include "kestal/workflow/records.hpp"
#include "kestal/workflow/store.hpp"

namespace kestal::workflow {
namespace {

using S = WorkflowState;
using N = WorkflowNodeStatus;

// Runs one table through the number, name, parse and terminal checks, so a state's whole contract
// sits in its row.
TEST(WorkflowStates, NamesAndTerminalSet) {
  struct Case {
    S state;
    const char* name;
    bool terminal;
  };
  const std::vector<Case> cases = {
      {S::Pending, "pending", false},           {S::Running, "running", false},
      {S::Paused, "paused", false},             {S::Completed, "completed", true},
      {S::CompletedWithFailures, "completed_with_failures", true},
      {S::Failed, "failed", true},              {S::Cancelled, "cancelled", true},
      {S::Compensating, "compensating", false}, {S::Compensated, "compensated", true},
      {S::CompensationFailed, "compensation_failed", true},
  };
  // This counts rows, not enumerators: a new state needs its own row and a higher number here.
  ASSERT_EQ(cases.size(), 10U);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // The row index must equal the enumerator's value, so rows stay in enum order; Cancelled, for
    // example, is row 6 and must have the value 6.
    EXPECT_EQ(static_cast<std::size_t>(c.state), i);
    EXPECT_EQ(state_name(c.state), c.name);
    // The parser returns an optional, so an unrecognised name compares unequal here instead of
    // passing as some default state.
    EXPECT_EQ(parse_state(c.name), c.state);
    EXPECT_EQ(is_terminal(c.state), c.terminal);
  }
}

// Terminal and fan-out final are separate sets: Compensated and CompensationFailed are terminal
// but not fan-out final, while each fan-out final row is also terminal.
TEST(WorkflowNodeStatuses, NamesTerminalSetAndFanOutFinalSet) {
  struct Case {
    N status;
    const char* name;
    bool terminal;
    bool fan_out_final;
  };
  const std::vector<Case> cases = {
      {N::Pending, "pending", false, false},
      {N::Running, "running", false, false},
      {N::Completed, "completed", true, true},
      {N::Failed, "failed", true, true},
      {N::Skipped, "skipped", true, true},
      {N::WaitingApproval, "waiting_approval", false, false},
      {N::CacheHit, "cache_hit", true, true},
      {N::Compensating, "compensating", false, false},
      {N::Compensated, "compensated", true, false},
      {N::CompensationFailed, "compensation_failed", true, false},
  };
  ASSERT_EQ(cases.size(), 10U);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // Values are specific to this enum: "completed" is 2 here but 3 among the run states, so a
    // number can't be carried from one to the other.
    EXPECT_EQ(static_cast<std::size_t>(c.status), i);
    EXPECT_EQ(status_name(c.status), c.name);
    EXPECT_EQ(parse_status(c.name), c.status);
    EXPECT_EQ(is_terminal(c.status), c.terminal);
    EXPECT_EQ(is_fan_out_final(c.status), c.fan_out_final);
  }
}

// Two readers meet the same bad text: the parse functions report it as nullopt, the stored ones
// turn it into Pending.
TEST(WorkflowStates, ParsingIsExactAndStoredTextsFallBackToPending) {
  // Near misses in case, in surrounding spaces and in the last letter show that nothing is
  // trimmed, folded or matched by prefix.
  for (const char* text : {"", "Pending", "PENDING", " pending", "pending ", "done", "completed_with_failure"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_state(text), std::nullopt);
    EXPECT_EQ(parse_status(text), std::nullopt);
    EXPECT_EQ(stored_state(text), S::Pending);
    EXPECT_EQ(stored_status(text), N::Pending);
  }
  // Without these known names, stored readers that returned Pending for everything would still
  // pass the loop above.
  EXPECT_EQ(stored_state("paused"), S::Paused);
  EXPECT_EQ(stored_status("cache_hit"), N::CacheHit);
  // A state name is no status name and the other way round.
  EXPECT_EQ(parse_status("cancelled"), std::nullopt);
  EXPECT_EQ(parse_state("skipped"), std::nullopt);
}

TEST(WorkflowErrors, MessagesAndCoreForm) {
  struct Case {
    WorkflowError error;
    const char* message;
  };
  // The bytes \xe2\x86\x92 are the UTF-8 arrow, escaped so the expected text doesn't depend on the
  // source encoding. NodeNotFound takes the run id first, though its message names the node first.
  const std::vector<Case> cases = {
      {WorkflowError::DefinitionNotFound{"etl"}, "workflow definition not found: etl"},
      {WorkflowError::RunNotFound{"r1"}, "workflow run not found: r1"},
      {WorkflowError::NodeNotFound{"r1", "fetch"}, "node 'fetch' not found in workflow run r1"},
      {WorkflowError::InvalidTransition{S::Completed, S::Running},
       "invalid workflow state transition: completed \xe2\x86\x92 running"},
      {WorkflowError::InvalidDag{"cycle"}, "invalid workflow DAG: cycle"},
      {WorkflowError::DefinitionExists{"etl", 3}, "workflow definition already exists: etl v3"},
      {WorkflowError::InvalidStepMetadata{"invalid JSON: x"}, "invalid step_metadata: invalid JSON: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.message(), c.message);
    const CoreError core = c.error.core();
    // Conversion gives each of these errors the same kind, so the message is what still tells them
    // apart.
    EXPECT_EQ(core.kind(), CoreError::Kind::Other);
    EXPECT_EQ(core.message(), c.message);
  }
}

TEST(PageBounds, NegativeBoundsAreEmptyAndTheEndSaturates) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::int64_t limit, offset;
    // The end is taken from the clamped values: limit 10 at offset -5 becomes 10 at 0 and ends at
    // 10, not 5.
    std::int64_t want_limit, want_offset, want_end;
  };
  const std::vector<Case> cases = {
      {50, 0, 50, 0, 50},
      {-1, 0, 0, 0, 0},           // never "no limit"
      {kMin, kMin, 0, 0, 0},
      {10, -5, 10, 0, 10},
      {kMax, 1, kMax, 1, kMax},  // the end saturates
      {kMax, kMax, kMax, kMax, kMax},
      {1, kMax, 1, kMax, kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.limit << " / " << c.offset);
    const PageBounds p = page_bounds(c.limit, c.offset);
    EXPECT_EQ(p.limit, c.want_limit);
    EXPECT_EQ(p.offset, c.want_offset);
    // Adding kMax and 1 directly would overflow a signed integer, which is undefined in C++; the
    // end must stay at kMax instead.
    EXPECT_EQ(p.end(), c.want_end);
  }
}

}  // namespace
}  // namespace kestal::workflow
