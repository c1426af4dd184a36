/*
 * Runs StepAttempt against a store kept in memory, with its state shared between store and test.
 * Opening an attempt loads the recorded steps; later begins and sleeps are answered from them, and
 * commits go through the limit checks before they reach the store. Tests therefore fill in the
 * recorded steps before opening, then read back the writes, deadlines and namespaces the store was
 * given. Writes are not added to the recorded steps, so what an attempt counts comes from its own
 * bookkeeping.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "assert_ok.hpp"
#include "kestal/common/log.hpp"
#include "kestal/step/origin.hpp"
#include "kestal/step/session.hpp"

namespace kestal {
namespace {

using Bytes8 = std::vector<std::uint8_t>;

// What a memory store saw and holds; shared with the test after the session
// takes the store over.
struct StoreState {
  bool supports = true;
  // Handed out by load_steps and searched by commit_sleep_step. A change made after opening is
  // thus seen by sleep commits but not by the sequence already loaded.
  std::vector<StoredStep> steps;
  std::optional<CoreError> load_error;
  // Fails both kinds of commit before the write is noted, so a failed write leaves writes empty.
  std::optional<CoreError> write_error;
  bool report_held = false;  // answer "already held" to run writes
  std::vector<StepWrite> writes;
  // What the attempt asked for, even where the store answers with an older deadline.
  std::vector<std::int64_t> proposed_deadlines;
  // Gets one entry per store call, failed ones included, so an empty list proves that the store
  // was asked for nothing.
  std::vector<std::optional<std::string>> namespaces;
};

// Ignores the limits it is passed, so a limit refusal seen in these tests comes from the attempt
// and not from the store.
class MemoryStepStore final : public StepStore {
 public:
  explicit MemoryStepStore(std::shared_ptr<StoreState> s) : s_(std::move(s)) {}
  bool supports_steps() override { return s_->supports; }
  Result<std::vector<StoredStep>> load_steps(std::string_view, const std::optional<std::string>& ns) override {
    s_->namespaces.push_back(ns);
    if (s_->load_error) return std::unexpected(*s_->load_error);
    return s_->steps;
  }
  // Returns whether the step was already held, as set by the test; the write is noted either way.
  Result<bool> commit_step(const StepWrite& w, const StepLimits&, const std::optional<std::string>& ns) override {
    s_->namespaces.push_back(ns);
    if (s_->write_error) return std::unexpected(*s_->write_error);
    s_->writes.push_back(w);
    return s_->report_held;
  }
  // The answer pairs "already held" with the deadline that counts. A recorded deadline beats the
  // proposed one: with 2000 on record and 50000 proposed, the reply is true and 2000.
  Result<SleepCommit> commit_sleep_step(const StepWrite& w, std::int64_t deadline, const StepLimits&,
                                        const std::optional<std::string>& ns) override {
    s_->namespaces.push_back(ns);
    if (s_->write_error) return std::unexpected(*s_->write_error);
    s_->writes.push_back(w);
    s_->proposed_deadlines.push_back(deadline);
    // storage keeps the deadline it already holds for this sleep
    for (const auto& st : s_->steps)
      if (st.step_key == w.step_key && st.wake_at) return SleepCommit{true, *st.wake_at};
    return SleepCommit{false, deadline};
  }

 private:
  std::shared_ptr<StoreState> s_;
};

// The sequence number is taken as given and not checked, which lets a test build records with
// holes. The job id has to agree with job().
StoredStep stored(std::int32_t seq, std::string key, StepKind kind, std::optional<std::string> result = std::nullopt,
                  std::optional<std::int64_t> wake_at = std::nullopt) {
  StoredStep s;
  s.seq = seq;
  s.step_key = std::move(key);
  s.kind = kind;
  if (result) s.result = Bytes8(result->begin(), result->end());
  s.wake_at = wake_at;
  s.job_id = "j1";
  return s;
}

Job job(std::optional<std::string> metadata = std::nullopt) {
  Job j;
  j.id = "j1";
  j.namespace_ = "ns";
  j.metadata = std::move(metadata);
  return j;
}

// Opening hands a new store to the attempt, while the shared pointer keeps the state reachable
// from the test.
struct Fixture {
  std::shared_ptr<StoreState> state = std::make_shared<StoreState>();
  Result<StepAttempt> open(const StepLimits& limits = {}, const Job& j = job()) {
    return StepAttempt::open(std::make_unique<MemoryStepStore>(state), j, limits);
  }
};

// Each loaded step must carry its own index as its sequence number. For {0, 1, 3} index 2 holds 3;
// for {0, 0} index 1 holds 0, so a duplicate is reported as a hole too.
TEST(StepAttemptTest, OpenChecksTheStoreAndTheRecordedPositions) {
  struct Case {
    std::vector<std::int32_t> seqs;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{0, 1, 2}, ""},
      {{0, 1, 3}, "config error: job j1 has a hole in its step sequence: position 2 holds seq 3"},
      {{0, 0}, "config error: job j1 has a hole in its step sequence: position 1 holds seq 0"},
      {{1}, "config error: job j1 has a hole in its step sequence: position 0 holds seq 1"},
      {{-1}, "config error: job j1 has a hole in its step sequence: position 0 holds seq -1"},
  };
  for (const auto& c : cases) {
    // A fresh fixture per row, because the recorded steps would otherwise pile up from one row to
    // the next.
    Fixture f;
    for (std::size_t i = 0; i < c.seqs.size(); ++i)
      f.state->steps.push_back(stored(c.seqs[i], "s" + std::to_string(i) + "#0", StepKind::Run));
    auto opened = f.open();
    if (c.error.empty()) {
      ASSERT_OK(opened);
      EXPECT_EQ(opened->sequence().step_count(), c.seqs.size());
    } else {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error().message(), c.error);
    }
  }

  Fixture unsupported;
  unsupported.state->supports = false;
  auto refused = unsupported.open();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "config error: job j1 uses durable steps, which this storage backend does not implement");
  EXPECT_TRUE(unsupported.state->namespaces.empty());  // nothing was loaded

  Fixture failing;
  failing.state->load_error = CoreError::storage("boom");
  auto failed = failing.open();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "storage error: boom");
  // One entry shows that the load was tried once, under the job's own namespace.
  EXPECT_EQ(failing.state->namespaces, (std::vector<std::optional<std::string>>{"ns"}));
}

TEST(StepAttemptTest, RunStepsAreCheckedWrittenAndCounted) {
  Fixture f;
  f.state->steps = {stored(0, "a#0", StepKind::Run, "0123456789"), stored(1, "b#0", StepKind::Run, std::string(20, 'x')),
                    stored(2, "sleep#0", StepKind::Sleep, std::nullopt, 5)};
  auto session = f.open();
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->sequence().step_count(), 3U);
  EXPECT_EQ(session->sequence().total_bytes(), 30U);
  EXPECT_EQ(session->run_key(), "j1");
  // The recorded steps are replayed first, since an unkeyed new step would diverge while any of
  // them is left.
  ASSERT_TRUE(session->begin_run("a", std::nullopt).has_value());
  ASSERT_TRUE(session->begin_run("b", std::nullopt).has_value());
  // The last two arguments are the proposed deadline and the current time. The recorded deadline 5
  // is reached at time 5.
  ASSERT_TRUE(session->sleep(std::nullopt, std::nullopt, 5, 5).value().elapsed);

  auto begun = session->begin_run("c", std::nullopt);
  ASSERT_TRUE(begun.has_value());
  const RunStep step = std::get<RunStep>(*begun);
  EXPECT_EQ(step.position, 3U);
  // Makes the store claim it already has the step. The commit still succeeds and passes that
  // answer on.
  f.state->report_held = true;
  auto held = session->commit_run(step, Bytes8{1, 2, 3, 4});
  ASSERT_OK(held);
  EXPECT_TRUE(*held);
  // counted even though storage already held it
  EXPECT_EQ(session->sequence().step_count(), 4U);
  // 30 recorded bytes plus the 4 just committed; the sleep adds none.
  EXPECT_EQ(session->sequence().total_bytes(), 34U);
  ASSERT_EQ(f.state->writes.size(), 1U);
  // The write carries the position handed out by begin_run, 3, which follows the recorded 0 to 2.
  EXPECT_EQ(f.state->writes[0], (StepWrite{"j1", "c#0", Bytes8{1, 2, 3, 4}, 3, StepKind::Run}));
  EXPECT_EQ(f.state->namespaces.back(), "ns");
  EXPECT_FALSE(session->sequence().pending().has_value());
}

// The first two rows expect no write although their store would accept one, so the limits are
// checked before the store is called. In the last row the limits pass and the store's own error
// comes back unchanged.
TEST(StepAttemptTest, RefusedRunStepsLeaveTheSessionAsItWas) {
  struct Case {
    const char* what;
    StepLimits limits;
    std::size_t result_len;
    std::optional<CoreError> write_error;
    std::string error;
    std::size_t writes;
  };
  const std::vector<Case> cases = {
      {"step bytes", StepLimits{}, 262145, std::nullopt, "step 'c#0' exceeds the step bytes limit: 262145 > 262144", 0},
      {"step count", StepLimits{262144, 4194304, 1}, 1, std::nullopt, "step 'c#0' exceeds the step count limit: 2 > 1", 0},
      {"claim lost", StepLimits{}, 1, CoreError::claim_lost("j1"), "execution claim lost for job j1", 0},
  };
  for (const auto& c : cases) {
    Fixture f;
    // One recorded step with a 1 byte result, so both count and total must still read 1 after the
    // refusal. It also makes the new step number 2 against the count limit of 1.
    f.state->steps = {stored(0, "a#0", StepKind::Run, "r")};
    f.state->write_error = c.write_error;
    auto session = f.open(c.limits);
    ASSERT_TRUE(session.has_value());
    ASSERT_TRUE(session->begin_run("a", std::nullopt).has_value());
    const RunStep step = std::get<RunStep>(session->begin_run("c", std::nullopt).value());
    auto got = session->commit_run(step, Bytes8(c.result_len, 7));
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(got.error().message(), c.error) << c.what;
    EXPECT_EQ(f.state->writes.size(), c.writes) << c.what;
    EXPECT_EQ(session->sequence().step_count(), 1U) << c.what;
    EXPECT_EQ(session->sequence().total_bytes(), 1U) << c.what;
    // the step stays pending, so the attempt cannot go past it
    ASSERT_TRUE(session->sequence().pending().has_value()) << c.what;
    // text() leaves out the "config error: " prefix that message() puts in front.
    auto next = session->begin_run("d", std::nullopt);
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error().text(), "step 'd#0' of job j1 started while step 'c#0' is still uncommitted");
  }
}

TEST(StepAttemptTest, SleepsReplayOrCommitWithStoragesDeadline) {
  Fixture f;
  f.state->steps = {stored(0, "sleep#0", StepKind::Sleep, std::nullopt, 1000),
                    stored(1, "nap#0", StepKind::Sleep, std::nullopt, 2000)};
  // a step count limit that a new step would break: a re-commit is not checked
  auto session = f.open(StepLimits{262144, 4194304, 2});
  ASSERT_TRUE(session.has_value());

  // At time 1000 the recorded deadline of 1000 has passed, so the proposed 9999 is ignored and
  // nothing is written.
  auto over = session->sleep(std::nullopt, std::nullopt, 9999, 1000);
  ASSERT_TRUE(over.has_value());
  EXPECT_TRUE(over->elapsed);
  EXPECT_EQ(over->deadline, 1000);
  EXPECT_EQ(over->step_key, "sleep#0");
  EXPECT_TRUE(f.state->writes.empty());

  // At 1500 the recorded 2000 is still ahead, so the sleep is written again at its old position 1
  // and the store's deadline is returned. Taking the proposed 50000 instead would push the wake
  // time back on every retry.
  auto again = session->sleep("nap", std::nullopt, 50000, 1500);
  ASSERT_OK(again);
  EXPECT_FALSE(again->elapsed);
  EXPECT_EQ(again->deadline, 2000);  // the first attempt's deadline, not the one proposed now
  EXPECT_EQ(f.state->proposed_deadlines, (std::vector<std::int64_t>{50000}));
  ASSERT_EQ(f.state->writes.size(), 1U);
  EXPECT_EQ(f.state->writes[0], (StepWrite{"j1", "nap#0", std::nullopt, 1, StepKind::Sleep}));
  // A re-commit adds nothing to the count, as the step was in it since loading.
  EXPECT_EQ(session->sequence().step_count(), 2U);

  // Not in the record, so it is a new step and does meet the limit: 2 + 1 > 2. It is refused
  // before any write.
  auto refused = session->sleep("later", std::nullopt, 60000, 1500);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "step 'later#0' exceeds the step count limit: 3 > 2");
  EXPECT_EQ(f.state->writes.size(), 1U);
}

TEST(StepAttemptTest, NewSleepIsCountedUnlessStorageHeldIt) {
  Fixture f;
  auto session = f.open();
  ASSERT_TRUE(session.has_value());
  auto first = session->sleep(std::nullopt, std::nullopt, 700, 100);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->elapsed);
  EXPECT_EQ(first->deadline, 700);
  EXPECT_EQ(first->step_key, "sleep#0");
  EXPECT_EQ(session->sequence().step_count(), 1U);

  // a second process already recorded this sleep: storage answers with its deadline
  Fixture g;
  auto other = g.open();
  ASSERT_TRUE(other.has_value());
  // Set after opening on purpose: the sequence has loaded nothing and treats the sleep as new,
  // while the store finds it at commit. Set earlier, it would be loaded and counted, and the final
  // count would be 1.
  g.state->steps = {stored(0, "sleep#0", StepKind::Sleep, std::nullopt, 650)};
  auto held = other->sleep(std::nullopt, std::nullopt, 700, 100);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->deadline, 650);
  // Unlike a run step, a sleep the store already held is not counted.
  EXPECT_EQ(other->sequence().step_count(), 0U);
}

TEST(StepAttemptTest, FinishWarnsAboutUnreplayedSteps) {
  struct Captured {
    std::vector<std::string> targets;
    std::vector<std::string> messages;
  };
  auto captured = std::make_shared<Captured>();
  // The sink holds its own reference to the captured lists and copies each record's target and
  // message into them.
  set_log_sink([captured](const LogRecord& r) {
    captured->targets.emplace_back(r.target);
    captured->messages.emplace_back(r.message);
  });

  Fixture all;
  all.state->steps = {stored(0, "fetch#0", StepKind::Run)};
  auto complete = all.open();
  ASSERT_TRUE(complete.has_value());
  ASSERT_TRUE(complete->begin_run("fetch", std::nullopt).has_value());
  // With every recorded step replayed, finish() logs nothing.
  complete->finish();
  EXPECT_TRUE(captured->messages.empty());

  Fixture some;
  some.state->steps = {stored(0, "fetch#0", StepKind::Run), stored(1, "save#0", StepKind::Run)};
  auto partial = some.open();
  ASSERT_TRUE(partial.has_value());
  ASSERT_TRUE(partial->begin_run("fetch", std::nullopt).has_value());
  // The key matters: an unkeyed mail would diverge from save#0 at position 1, whereas a keyed step
  // may be new while save#0 is still waiting.
  const RunStep extra = std::get<RunStep>(partial->begin_run("mail", "x").value());
  ASSERT_TRUE(partial->commit_run(extra, {}).has_value());
  partial->finish();
  // Removed before the size check, because a failing ASSERT leaves the test at once and the sink
  // would stay installed for later tests.
  set_log_sink(nullptr);
  ASSERT_EQ(captured->messages.size(), 1U);
  EXPECT_EQ(captured->targets[0], "kestal_core::step::session");
  EXPECT_EQ(captured->messages[0],
            "job j1 has 1 recorded step(s) its code no longer runs: [save#0]. Recorded: [fetch#0, save#0]; "
            "this attempt ran: [fetch#0, mail:x].");
}

// The origin counts when the metadata is an object holding a non-empty string under
// "__origin_job_id". Otherwise, including for metadata that does not parse, the job's own id is
// used and no error is raised.
TEST(OriginJobIdTest, RunKeyFromMetadata) {
  struct Case {
    std::optional<std::string> metadata;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "j1"},
      {R"({"__origin_job_id":"first"})", "first"},
      {R"({"__origin_job_id":""})", "j1"},
      {R"({"__origin_job_id":5})", "j1"},
      {R"({"__origin_job_id":null})", "j1"},
      {R"({"other":"x"})", "j1"},
      {R"(["__origin_job_id","first"])", "j1"},
      {"not json", "j1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(origin_job_id(job(c.metadata)), c.expected) << c.metadata.value_or("<none>");
    Fixture f;
    auto session = f.open(StepLimits{}, job(c.metadata));
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(session->run_key(), c.expected);
  }
}

// An empty string counts as absent both as argument and as existing value: "" passed over "kept"
// leaves "kept", and an existing "" falls through to "j2". A value that is not an object, such as
// [], is replaced by one.
TEST(OriginJobIdTest, SetPrefersPassedThenExistingThenJobId) {
  struct Case {
    std::string object;
    std::optional<std::string> origin;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"{}", "o", "o"},
      {R"({"__origin_job_id":"kept"})", std::nullopt, "kept"},
      {R"({"__origin_job_id":"kept"})", "", "kept"},
      {R"({"__origin_job_id":"kept"})", "o", "o"},
      {R"({"__origin_job_id":""})", std::nullopt, "j2"},
      {R"({"__origin_job_id":3})", std::nullopt, "j2"},
      {"{}", std::nullopt, "j2"},
      {"[]", std::nullopt, "j2"},
  };
  for (const auto& c : cases) {
    auto object = json::Value::parse(c.object);
    ASSERT_TRUE(object.has_value()) << c.object;
    set_origin_job_id(*object, c.origin, "j2");
    ASSERT_TRUE(object->is_object());
    const json::Value* origin = object->find("__origin_job_id");
    ASSERT_NE(origin, nullptr) << c.object;
    ASSERT_NE(origin->as_string(), nullptr) << c.object;
    EXPECT_EQ(*origin->as_string(), c.expected) << c.object;
  }
  auto with_other = json::Value::parse(R"({"keep":1})");
  ASSERT_TRUE(with_other.has_value());
  set_origin_job_id(*with_other, std::nullopt, "j2");
  // Other members survive the change.
  EXPECT_EQ(with_other->dump(), R"({"__origin_job_id":"j2","keep":1})");
}

}  // namespace
}  // namespace kestal
