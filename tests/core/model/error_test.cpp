/*
 * Pins the wording of errors and how a failure is translated into them. Each CoreError factory is
 * checked for the message it builds, and step_ack_error for the kind and text it picks from a
 * StepAckFailure. The failure names are followed through writing and reading back. The last two
 * tests pass a cause to stopped_part_way and check that its kind or marks survive while the
 * message gains a note on the jobs already cancelled.
 */
#include <gtest/gtest.h>

#include "kestal/model/error.hpp"
#include "kestal/model/step_ack_failure.hpp"
#include "kestal/storage/bulk_progress.hpp"

namespace kestal {
namespace {

struct DisplayCase {
  CoreError error;
  std::string expected;
};

TEST(CoreErrorTest, DisplayForms) {
  // The kind usually supplies a prefix and the argument the rest, but permanent and other errors
  // give their text unchanged. Numbers are printed in their own type: position -1 keeps its sign,
  // and 18446744073709551615, the largest unsigned 64-bit value, must not turn negative. For
  // contract_too_low the required contract comes first and the one this build speaks second.
  const std::vector<DisplayCase> cases = {
      {CoreError::storage("disk I/O error"), "storage error: disk I/O error"},
      {CoreError::pool("timed out waiting for connection"),
       "connection pool error: timed out waiting for connection"},
      {CoreError::redis("ERR x"), "redis error: ERR x"},
      {CoreError::json("expected value at line 1 column 1"),
       "json error: expected value at line 1 column 1"},
      {CoreError::json("bare"), "json error: bare"},
      {CoreError::job_not_found("j1"), "job not found: j1"},
      {CoreError::task_not_registered("t"), "task not registered: t"},
      {CoreError::serialization("s"), "serialization error: s"},
      {CoreError::worker("w"), "worker error: w"},
      {CoreError::scheduler("s"), "scheduler error: s"},
      {CoreError::rate_limited("r"), "rate limit exceeded for: r"},
      {CoreError::queue_full("q", 10, 10), "queue 'q' is full: 10 pending >= max_pending 10"},
      {CoreError::timeout("j"), "job timed out: j"},
      {CoreError::config("bad"), "config error: bad"},
      {CoreError::dependency_not_found("d"), "dependency not found: d"},
      {CoreError::lock_not_acquired("l"), "lock not acquired: l"},
      {CoreError::setting_contended("k"), "setting 'k' was changed by another writer on every attempt"},
      {CoreError::contract_too_low(3, 2),
       "storage requires contract 3, but this build speaks contract 2:          upgrade this process, "
       "or lower the floor from one that is already current"},
      {CoreError::claim_lost("j"), "execution claim lost for job j"},
      {CoreError::step_divergence("j", -1, "a", "b"),
       "step divergence on job j at position -1: expected a, found b"},
      {CoreError::step_limit_exceeded("s", "step count", 18446744073709551615ull, 1000),
       "step 's' exceeds the step count limit: 18446744073709551615 > 1000"},
      {CoreError::permanent("as is"), "as is"},
      {CoreError::other("'quoted' text"), "'quoted' text"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.expected);
}

TEST(CoreErrorTest, StepSequenceChangedIsMultiLine) {
  // After the job and the position come the recorded and the running sequence, then the two names
  // at that position. The values "b" and "c" appear in the "step 3 was b, now c" line.
  auto e = CoreError::step_sequence_changed({"job", 3, "a, b", "a, c", "b", "c"});
  EXPECT_EQ(e.kind(), CoreError::Kind::StepSequenceChanged);
  EXPECT_EQ(e.message(),
            "step sequence changed for job job at position 3\n  recorded: a, b\n  running:  a, c\n"
            "  step 3 was b, now c\nA memoized result would answer a different question than the "
            "step asking for it. Drain or dead-letter this task's in-flight jobs before deploying a "
            "change to its step sequence.");
}

TEST(CoreErrorTest, StepAckError) {
  const std::string detail = "lost it";
  // A superseded commit means that the claim is gone, so the given detail is dropped and the
  // message names only the job.
  auto superseded = step_ack_error("j9", &detail, StepAckFailure::Superseded);
  EXPECT_EQ(superseded.kind(), CoreError::Kind::ClaimLost);
  EXPECT_EQ(superseded.message(), "execution claim lost for job j9");

  // The detail is passed by pointer and may be null. The message then falls back to a fixed
  // sentence with the job id, so the error is never blank.
  auto retry = step_ack_error("j9", nullptr, StepAckFailure::Retryable);
  EXPECT_EQ(retry.kind(), CoreError::Kind::Other);
  EXPECT_EQ(retry.message(), "a step commit for job j9 was refused without saying why");

  // A permanent error adds no prefix, so the detail is the whole message.
  auto perm = step_ack_error("j9", &detail, StepAckFailure::Permanent);
  EXPECT_EQ(perm.kind(), CoreError::Kind::Permanent);
  EXPECT_EQ(perm.message(), "lost it");
}

TEST(CoreErrorTest, StepAckFailureNames) {
  const std::vector<std::pair<StepAckFailure, std::string>> table = {
      {StepAckFailure::Retryable, "retryable"},
      {StepAckFailure::Permanent, "permanent"},
      {StepAckFailure::Superseded, "superseded"},
  };
  for (const auto& [failure, name] : table) {
    EXPECT_EQ(step_ack_failure_name(failure), name);
    auto back = step_ack_failure_from_name(name);
    ASSERT_TRUE(back) << name;
    EXPECT_EQ(*back, failure);
    std::string out;
    write_value(out, failure);
    json::Reader r(out);
    // The target starts as Retryable, so the rows for the other two values pass only if the read
    // really sets it.
    StepAckFailure read = StepAckFailure::Retryable;
    ASSERT_TRUE(read_value(r, read)) << out;
    EXPECT_EQ(read, failure);
  }
  // Names must match exactly: a capital letter, a shortened name and an empty one are refused, and
  // the message quotes the input as it was given.
  for (const std::string bad : {"Permanent", "retry", ""}) {
    auto refused = step_ack_failure_from_name(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().render(),
              "unknown variant `" + bad + "`, expected one of `retryable`, `permanent`, `superseded`");
  }
  // Read from a document, the same message also carries a position. Column 7 is the end of "fatal"
  // with its two quotes.
  json::Reader r(R"("fatal")");
  StepAckFailure f{};
  auto refused = read_value(r, f);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().render(),
            "unknown variant `fatal`, expected one of `retryable`, `permanent`, `superseded` at line 1 column 7");
}

// What a bulk cancellation that stopped part way says: the cause's kind,
// words and marks, then what it had done. A variant with no text of its own
// is left as it is, and so is a cause when nothing had been done.
TEST(CoreErrorTest, StoppedPartWayKeepsTheCauseAndSaysWhatWasDone) {
  auto lost = CoreError::storage("server closed the connection unexpectedly");
  lost.mark_transient();
  // The note goes after the cause's own text, and the transient mark must survive because callers
  // read it from the new error, not from the cause.
  const auto e = storage::stopped_part_way("purge_queue", 15000, lost);
  EXPECT_EQ(e.kind(), CoreError::Kind::Storage);
  EXPECT_TRUE(e.transient());
  EXPECT_EQ(e.message(),
            "storage error: server closed the connection unexpectedly; purge_queue had cancelled 15000 jobs "
            "before that; calling it again cancels the rest");

  auto foreign = CoreError::redis("WRONGTYPE").mark_wrong_type_key("k:jobs");
  const auto one = storage::stopped_part_way("revoke_task", 1, foreign);
  // A count of one takes the singular "1 job".
  EXPECT_EQ(one.message(),
            "redis error: WRONGTYPE; revoke_task had cancelled 1 job before that; calling it again cancels the rest");
  // The pointer is checked first because the next line reads through it.
  ASSERT_NE(one.wrong_type_key(), nullptr);
  EXPECT_EQ(*one.wrong_type_key(), "k:jobs");

  // With nothing cancelled and no lost answer there is nothing to add, so the cause's message
  // stays as it is.
  EXPECT_EQ(storage::stopped_part_way("purge_queue", 0, lost).message(), lost.message());
  // The queue_full message is built from a name and two numbers and has no free text to extend, so
  // the three cancelled jobs go unmentioned.
  const auto full = CoreError::queue_full("q", 10, 10);
  EXPECT_EQ(storage::stopped_part_way("purge_queue", 3, full).message(), full.message());
}

// When the last write's answer was lost, that write may have cancelled jobs
// too: the count is a lower bound and says so, and a call that had counted
// none says that it may have cancelled some rather than nothing at all.
TEST(CoreErrorTest, StoppedPartWayAfterALostAnswerGivesALowerBound) {
  auto cause = CoreError::redis("reading the server's answer timed out after 1000 ms");
  // Both marks are set: transient alone, as in the test above, gives an exact count, while a lost
  // answer turns it into a lower bound.
  cause.mark_transient().mark_answer_lost();
  // Zero is worded as "may have cancelled jobs", unlike a plain zero, which adds nothing. One and
  // 4176 say "at least", in the singular and the plural.
  const struct {
    std::uint64_t cancelled;
    const char* said;
  } cases[] = {
      {0, "; cancel_job may have cancelled jobs before that; calling it again cancels the rest"},
      {1, "; cancel_job had cancelled at least 1 job before that; calling it again cancels the rest"},
      {4176, "; cancel_job had cancelled at least 4176 jobs before that; calling it again cancels the rest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cancelled);
    const auto e = storage::stopped_part_way("cancel_job", c.cancelled, cause);
    // The cause's full message must come first and unaltered, with the note appended directly to
    // it.
    EXPECT_EQ(e.message(), cause.message() + c.said);
    EXPECT_TRUE(e.answer_lost());
    EXPECT_TRUE(e.transient());
  }
}

}  // namespace
}  // namespace kestal
