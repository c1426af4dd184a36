/*
 * Replays scripted calls against a StepSequence built from recorded steps and compares each answer
 * as a line of text. Beginning a step answers from the record, hands out a position for a new
 * step, or reports that the code has diverged from the record. A new step stays pending until it
 * is committed with its own key and position. The sequence keeps its state between calls, so the
 * order of actions within a scenario is part of what is tested.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kestal/step/sequence.hpp"

namespace kestal {
namespace {

// Without a result the field stays unset, and a replay of such a step renders as an empty string,
// as in "memoized save#0 ''".
StoredStep run_step(std::int32_t seq, std::string key, std::optional<std::string> result = std::nullopt) {
  StoredStep s;
  s.seq = seq;
  s.step_key = std::move(key);
  s.kind = StepKind::Run;
  if (result) s.result = std::vector<std::uint8_t>(result->begin(), result->end());
  s.job_id = "j1";
  return s;
}

// wake_at has no default, so a sleep recorded without a deadline has to be asked for with nullopt.
StoredStep sleep_step(std::int32_t seq, std::string key, std::optional<std::int64_t> wake_at) {
  StoredStep s;
  s.seq = seq;
  s.step_key = std::move(key);
  s.kind = StepKind::Sleep;
  s.wake_at = wake_at;
  s.job_id = "j1";
  return s;
}

// One call on the sequence and what it must answer, rendered as text.
struct Action {
  enum class Op { Run, Sleep, Commit } op;
  // The bare step name when a step begins, but the full key, such as "fetch#1", when one is
  // committed. Empty for a sleep without a name, which is keyed "sleep#0", "sleep#1" and so on.
  std::optional<std::string> name;
  std::optional<std::string> key;
  std::int64_t now_or_position = 0;  // now for Sleep, position for Commit
  // Also steers play(): under Op::Sleep, text starting with "commit-sleep " turns the action into
  // a commit of a sleep step instead of a begin.
  std::string expected;
};

Action run(std::string name, std::optional<std::string> key, std::string expected) {
  return {Action::Op::Run, std::move(name), std::move(key), 0, std::move(expected)};
}
Action nap(std::optional<std::string> name, std::optional<std::string> key, std::int64_t now, std::string expected) {
  return {Action::Op::Sleep, std::move(name), std::move(key), now, std::move(expected)};
}
// A sleep commit travels as Op::Sleep with the "commit-sleep " prefix on its expected text,
// because Op::Commit in play() commits run steps. The position shares the field that holds the
// time for a sleep begin.
Action commit(std::string key, std::int64_t position, std::string expected, bool sleep = false) {
  return {sleep ? Action::Op::Sleep : Action::Op::Commit, std::move(key), std::nullopt, position,
          sleep ? "commit-sleep " + expected : std::move(expected)};
}

// A divergence carries structured details, which are rendered field by field so that a scenario
// can pin the position and both key windows. Other errors go by message(), which includes the
// kind, as in "config error: ".
std::string render_error(const CoreError& e) {
  if (const auto* d = e.sequence_detail())
    return fmt::format("changed @{} recorded [{}] running [{}] was {} now {}", d->position, d->recorded, d->running,
                       d->was, d->now);
  return "error: " + e.message();
}

// A memoized answer carries the recorded result, so the caller need not run the step again; a
// RunStep carries the position to commit at.
std::string render(const Result<RunBegin>& r) {
  if (!r) return render_error(r.error());
  if (const auto* m = std::get_if<Memoized>(&*r))
    return fmt::format("memoized {} '{}'", m->step_key, std::string(m->result.begin(), m->result.end()));
  const auto& n = std::get<RunStep>(*r);
  return fmt::format("run {} @{}", n.step_key, n.position);
}

// A recorded sleep with deadline 1000 is elapsed at time 1000 but gives a recommit at 999, so the
// deadline itself counts as reached. A recommit keeps the recorded position; a sleep that is not
// in the record gets a new one.
std::string render(const Result<SleepBegin>& r) {
  if (!r) return render_error(r.error());
  if (const auto* e = std::get_if<Elapsed>(&*r)) return fmt::format("elapsed {} {}", e->step_key, e->wake_at);
  if (const auto* n = std::get_if<NewSleep>(&*r)) return fmt::format("new-sleep {} @{}", n->step_key, n->position);
  const auto& c = std::get<ReCommit>(*r);
  return fmt::format("recommit {} @{}", c.step_key, c.position);
}

struct Scenario {
  const char* name;
  std::vector<StoredStep> recorded;
  std::vector<Action> actions;
};

void play(const Scenario& s) {
  // One sequence serves all actions of the scenario, so pending steps, used keys and occurrence
  // numbers carry over from one action to the next.
  StepSequence seq("j1", s.recorded);
  for (std::size_t i = 0; i < s.actions.size(); ++i) {
    const Action& a = s.actions[i];
    std::string got;
    // The view points into the action's own string, which outlives the call.
    const auto key = a.key ? std::optional<std::string_view>(*a.key) : std::nullopt;
    switch (a.op) {
      // The name is dereferenced unchecked, so a Run action must have one; run() sees to that by
      // taking a plain string.
      case Action::Op::Run: got = render(seq.begin_run(*a.name, key)); break;
      case Action::Op::Sleep:
        if (a.expected.starts_with("commit-sleep ")) {
          auto c = seq.commit(*a.name, static_cast<std::uint32_t>(a.now_or_position), StepKind::Sleep);
          got = "commit-sleep " + (c ? std::string("ok") : render_error(c.error()));
        } else {
          const auto name = a.name ? std::optional<std::string_view>(*a.name) : std::nullopt;
          got = render(seq.begin_sleep(name, key, a.now_or_position));
        }
        break;
      case Action::Op::Commit: {
        auto c = seq.commit(*a.name, static_cast<std::uint32_t>(a.now_or_position), StepKind::Run);
        got = c ? "ok" : render_error(c.error());
        break;
      }
    }
    // Does not stop at a mismatch, so one wrong answer can make later actions of the same scenario
    // fail too. Look at the lowest action index first.
    EXPECT_EQ(got, a.expected) << s.name << ", action " << i;
  }
}

// An unkeyed step must match the first recorded step not yet replayed, while a keyed step is found
// anywhere in the record. With [pay:1, fetch#0], asking for fetch first diverges at position 0,
// but pay with key "1" followed by fetch replays both. A keyed step missing from the record is new
// even while recorded steps remain.
TEST(StepSequenceTest, ReplayAndDivergence) {
  // Occurrence numbers run per name and skip keyed uses: f:x, f#0, g:y, then f#1. A refused or
  // diverging begin does not advance the number, so b is still b#0 on its second try. Committing
  // clears the pending step but does not move the next position: fetch#1 and mail#0 are both
  // handed 2, because raising the count is a separate step.
  const std::vector<Scenario> scenarios = {
      {"replay in order, then new",
       {run_step(0, "fetch#0", "F"), run_step(1, "save#0")},
       {run("fetch", std::nullopt, "memoized fetch#0 'F'"), run("save", std::nullopt, "memoized save#0 ''"),
        run("fetch", std::nullopt, "run fetch#1 @2"), commit("fetch#1", 2, "ok"),
        run("mail", std::nullopt, "run mail#0 @2")}},
      {"asking for the second step first",
       {run_step(0, "fetch#0"), run_step(1, "save#0")},
       {run("save", std::nullopt, "changed @0 recorded [fetch#0, save#0] running [save#0] was 'fetch#0' now 'save#0'"),
        // the key stays used, and the failed step did not raise its counter
        run("save", std::nullopt,
            "error: config error: step key 'save#0' was used twice in one attempt of job j1; give each keyed step a key of its own")}},
      {"same key, other kind",
       {run_step(0, "fetch#0")},
       {nap("fetch", std::nullopt, 0,
            "changed @0 recorded [fetch#0] running [fetch#0] was 'fetch#0' as a run step now 'fetch#0' as a sleep step")}},
      {"keyed step in the way of an unkeyed one",
       {run_step(0, "pay:1", "P"), run_step(1, "fetch#0", "F")},
       {run("fetch", std::nullopt, "changed @0 recorded [pay:1, fetch#0] running [fetch#0] was 'pay:1' now 'fetch#0'")}},
      {"keyed replay first, then unkeyed",
       {run_step(0, "pay:1", "P"), run_step(1, "fetch#0", "F")},
       {run("pay", "1", "memoized pay:1 'P'"), run("fetch", std::nullopt, "memoized fetch#0 'F'")}},
      {"keyed replays in any order",
       {run_step(0, "a:1", "A"), run_step(1, "b:2", "B"), run_step(2, "c#0", "C")},
       {run("b", "2", "memoized b:2 'B'"), run("a", "1", "memoized a:1 'A'"), run("c", std::nullopt, "memoized c#0 'C'")}},
      {"keyed replay of the wrong kind",
       {sleep_step(0, "pay:1", 10)},
       {run("pay", "1", "changed @0 recorded [pay:1] running [pay:1] was 'pay:1' as a sleep step now 'pay:1' as a run step")}},
      {"unknown keyed step is new while recorded steps remain",
       {run_step(0, "fetch#0"), run_step(1, "save#0")},
       {run("other", "k", "run other:k @2"), commit("other:k", 2, "ok"), run("fetch", std::nullopt, "memoized fetch#0 ''")}},
      {"one step at a time",
       {},
       {run("a", std::nullopt, "run a#0 @0"),
        run("b", std::nullopt, "error: config error: step 'b#0' of job j1 started while step 'a#0' is still uncommitted"),
        commit("a#0", 1, "error: config error: step 'a#0' of job j1 was committed out of turn"),
        commit("b#0", 0, "error: config error: step 'b#0' of job j1 was committed out of turn"),
        commit("a#0", 0, "ok"),
        commit("a#0", 0, "error: config error: step 'a#0' of job j1 was committed out of turn"),
        // the refused begin of b did not number b
        run("b", std::nullopt, "run b#0 @0")}},
      {"keys and occurrence numbers",
       {},
       {run("f", "x", "run f:x @0"), commit("f:x", 0, "ok"),
        run("f", "x", "error: config error: step key 'f:x' was used twice in one attempt of job j1; give each keyed step a key of its own"),
        run("f", std::nullopt, "run f#0 @0"), commit("f#0", 0, "ok"), run("g", "y", "run g:y @0"), commit("g:y", 0, "ok"),
        run("f", std::nullopt, "run f#1 @0"), commit("f#1", 0, "ok"),
        run("bad:name", std::nullopt, "error: config error: step name 'bad:name' contains ':', which separates a name from its key")}},
      {"sleeps: unnamed keys, recommit and elapsed",
       {sleep_step(0, "sleep#0", 1000), sleep_step(1, "sleep#1", 1000), sleep_step(2, "nap:a", 500)},
       {nap(std::nullopt, std::nullopt, 999, "recommit sleep#0 @0"), commit("sleep#0", 0, "ok", true),
        nap(std::nullopt, std::nullopt, 1000, "elapsed sleep#1 1000"),
        nap("nap", "a", 400, "recommit nap:a @2"), commit("nap:a", 2, "ok", true),
        nap(std::nullopt, std::nullopt, 0, "new-sleep sleep#2 @3")}},
      {"recorded sleep without a deadline",
       {sleep_step(0, "sleep#0", std::nullopt)},
       {nap(std::nullopt, std::nullopt, 5,
            "error: step divergence on job j1 at position 0: expected a sleep step with a deadline, found 'sleep#0' with none")}},
  };
  for (const auto& s : scenarios) play(s);
}

TEST(StepSequenceTest, CountsAndConsumedFlags) {
  StepSequence seq("j1", {run_step(0, "a#0", "0123456789"), sleep_step(1, "sleep#0", 5), run_step(2, "b#0", "01234567890123456789")});
  EXPECT_EQ(seq.step_count(), 3U);
  // The total covers recorded results from the start, before anything is replayed: 10 + 20 bytes,
  // with nothing for the sleep.
  EXPECT_EQ(seq.total_bytes(), 30U);
  ASSERT_TRUE(seq.begin_run("a", std::nullopt).has_value());
  EXPECT_TRUE(seq.consumed(0));
  EXPECT_FALSE(seq.consumed(1));
  // a divergence leaves the recorded step unconsumed
  EXPECT_FALSE(seq.begin_run("zzz", std::nullopt).has_value());
  EXPECT_FALSE(seq.consumed(1));
  // The diverging key is listed too, since the list holds what the code asked for and not just
  // what matched.
  EXPECT_EQ(seq.ran_keys(), (std::vector<std::string>{"a#0", "zzz#0"}));
  // A divergence hands out no position, so there is nothing to commit.
  EXPECT_FALSE(seq.pending().has_value());
}

// With different keys, a 48 character preview is enough to tell them apart. With the same key and
// another kind, the two sides differ in the kind alone, and the whole key is given.
TEST(StepSequenceTest, DivergenceShowsPreviewsButKindMismatchShowsWholeKeys) {
  const std::string long_name(60, 'n');
  const std::string long_key = long_name + "#0";
  const std::string preview = std::string(48, 'n') + "\u2026";
  {
    // The recorded key is 62 characters long, so its preview loses the "#0" as well.
    StepSequence seq("j1", {run_step(0, long_key)});
    auto r = seq.begin_run("other", std::nullopt);
    ASSERT_FALSE(r.has_value());
    const auto* d = r.error().sequence_detail();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->was, "'" + preview + "'");
    EXPECT_EQ(d->recorded, preview);
  }
  {
    StepSequence seq("j1", {run_step(0, long_key)});
    // The name alone derives long_key, as the first use of a name gets "#0". The keys therefore
    // match, and the mismatch is in the kind.
    auto r = seq.begin_sleep(long_name, std::nullopt, 0);
    ASSERT_FALSE(r.has_value());
    const auto* d = r.error().sequence_detail();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->was, "'" + long_key + "' as a run step");
    EXPECT_EQ(d->now, "'" + long_key + "' as a sleep step");
  }
}

// The window shows up to five keys on each side of the index. For index 10 of 20 that is k5 to
// k15, leaving 5 earlier and 4 more. At 13 it ends at k18 with 1 more; at 14 it reaches k19 and
// the trailing count disappears.
TEST(StepSequenceTest, WindowAroundAnIndex) {
  std::vector<std::string> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back(fmt::format("k{}", i));
  struct Case {
    std::vector<std::string> keys;
    std::size_t index;
    std::string expected;
  };
  // Near the front the start is held at 0, so index 0 shows k0 to k5. Index 7 of three keys starts
  // at 7 - 5 = 2 and shows just "c". Long keys inside the window are cut to their preview.
  const std::vector<Case> cases = {
      {{}, 0, "(none)"},
      {twenty, 10, "\u2026(5 earlier), k5, k6, k7, k8, k9, k10, k11, k12, k13, k14, k15, \u2026(4 more)"},
      {{"a", "b", "c"}, 0, "a, b, c"},
      {twenty, 0, "k0, k1, k2, k3, k4, k5, \u2026(14 more)"},
      {twenty, 19, "\u2026(14 earlier), k14, k15, k16, k17, k18, k19"},
      {twenty, 5, "k0, k1, k2, k3, k4, k5, k6, k7, k8, k9, k10, \u2026(9 more)"},
      {twenty, 13, "\u2026(8 earlier), k8, k9, k10, k11, k12, k13, k14, k15, k16, k17, k18, \u2026(1 more)"},
      {twenty, 14, "\u2026(9 earlier), k9, k10, k11, k12, k13, k14, k15, k16, k17, k18, k19"},
      // an index past the end shows the tail it reaches
      {{"a", "b", "c"}, 7, "\u2026(2 earlier), c"},
      {{std::string(50, 'x')}, 0, std::string(48, 'x') + "\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_step_window(c.keys, c.index), c.expected) << c.index;
}

}  // namespace
}  // namespace kestal
