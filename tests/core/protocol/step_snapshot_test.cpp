/*
 * Tests the step snapshot, a block of bytes that holds the stored steps of one job. It starts with
 * a JSON array on a single line, one entry per step, and after the newline come the results joined
 * without separators in entry order. Each entry's result_len tells the decoder how many bytes to
 * take, so the lengths must use up the rest exactly. The helpers build matching JSON entries and
 * step values, which the decoding tests compare; the encoding tests check the exact bytes and read
 * them back.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "assert_ok.hpp"
#include "kestal/protocol/step_snapshot.hpp"

namespace kestal::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The length is passed as text so that a case can write null as well as a number. The key is
// inserted without escaping, so it must not contain quotes or backslashes.
std::string entry(std::string_view key, std::string_view result_len, int seq = 0) {
  return "{\"seq\":" + std::to_string(seq) + ",\"step_key\":\"" + std::string(key) +
         "\",\"kind\":\"run\",\"result_len\":" + std::string(result_len) + ",\"wake_at\":null,\"created_at\":5}";
}

// The created_at of 5 matches what entry() writes. The job id is not part of the snapshot; on
// decoding it comes from the first argument, so the tests pass "job-1" there.
StoredStep step(std::int32_t seq, std::string key, std::optional<Bytes> result, StepKind kind = StepKind::Run,
                std::optional<std::int64_t> wake_at = std::nullopt) {
  return StoredStep{seq, std::move(key), kind, std::move(result), wake_at, 5, "job-1"};
}

TEST(StepSnapshotDecodeTest, AcceptedSnapshots) {
  struct Case {
    std::string name;
    std::string snapshot;
    std::vector<StoredStep> expected;
  };
  // In the third case the lengths 3 and 2 cut "xyzuv" into "xyz" and "uv". A length of 0 gives an
  // empty result, while null or an absent key gives no result at all, and the two must stay
  // distinct. After the first newline the data is raw, so further newlines count as result bytes.
  const std::vector<Case> cases = {
      {"no steps", "[]\n", {}},
      {"carriage return before the newline", "[] \r\n", {}},
      {"results split by their lengths", "[" + entry("a", "3") + "," + entry("b", "2", 1) + "]\nxyzuv",
       {step(0, "a", bytes_of("xyz")), step(1, "b", bytes_of("uv"))}},
      {"empty result versus none", "[" + entry("a", "0") + "," + entry("b", "null", 1) + "]\n",
       {step(0, "a", Bytes{}), step(1, "b", std::nullopt)}},
      {"absent result_len",
       "[{\"created_at\":5,\"kind\":\"sleep\",\"step_key\":\"s\",\"seq\":2,\"wake_at\":9,\"extra\":1}]\n",
       {step(2, "s", std::nullopt, StepKind::Sleep, 9)}},
      {"newlines inside the results", "[" + entry("a", "3") + "]\n\n\n\n", {step(0, "a", bytes_of("\n\n\n"))}},
      {"positional entry", "[[0,\"a\",\"run\",1,null,5]]\nz", {step(0, "a", bytes_of("z"))}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode_step_snapshot("job-1", c.snapshot);
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.expected);
  }
}

TEST(StepSnapshotDecodeTest, RefusedSnapshots) {
  struct Case {
    std::string name;
    std::string snapshot;
    std::string error;  // exact, or a prefix when it ends with ": "
  };
  const std::string unreadable = "the step snapshot for job job-1 has an unreadable metadata line: ";
  // In the truncated case step a takes three of the four bytes in "xyzu", which leaves 1 of the 2
  // that the second step needs. With one byte claimed out of "xy", the 1 left over is an error
  // too. The split at the first newline happens before the JSON is parsed, so "[\n]\n" leaves only
  // "[" to read.
  const std::vector<Case> cases = {
      {"empty", "", "the step snapshot for job job-1 has no metadata line"},
      {"no newline", "[]", "the step snapshot for job job-1 has no metadata line"},
      {"leftover byte", "[]\nx", "the step snapshot for job job-1 carries 1 byte(s) no step claims"},
      {"truncated result", "[" + entry("a", "3") + "," + entry("second", "2", 1) + "]\nxyzu",
       "the step snapshot for job job-1 is truncated at step second (1 of 2 bytes)"},
      {"more left than claimed", "[" + entry("a", "1") + "]\nxy",
       "the step snapshot for job job-1 carries 1 byte(s) no step claims"},
      {"object instead of array", "{}\n", unreadable + "invalid type: map, expected a sequence"},
      {"characters after the array", "[] x\n", unreadable + "trailing characters"},
      {"only the first newline ends the line", "[\n]\n", unreadable},
      {"missing created_at",
       "[{\"seq\":0,\"step_key\":\"a\",\"kind\":\"run\",\"result_len\":null,\"wake_at\":null}]\n",
       unreadable + "missing field `created_at`"},
      {"unknown kind", "[{\"seq\":0,\"step_key\":\"a\",\"kind\":\"nap\",\"created_at\":1}]\n",
       unreadable + "unknown variant `nap`, expected `run` or `sleep`"},
      {"duplicate key", "[{\"seq\":0,\"seq\":1,\"step_key\":\"a\",\"kind\":\"run\",\"created_at\":1}]\n",
       unreadable + "duplicate field `seq`"},
      {"short positional entry", "[[0,\"a\",\"run\"]]\n",
       unreadable + "invalid length 3, expected struct SnapshotEntry with 6 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode_step_snapshot("job-1", c.snapshot);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), CoreError::Kind::Other);
    const std::string msg = got.error().message();
    // JSON errors are compared by prefix because a position follows them, and that position must
    // be present. The other messages have to match in full.
    if (c.error.ends_with(": ") || c.error.starts_with(unreadable)) {
      EXPECT_EQ(msg.substr(0, c.error.size()), c.error) << msg;
      EXPECT_NE(msg.find(" at line "), std::string::npos) << msg;
    } else {
      EXPECT_EQ(msg, c.error);
    }
  }
}

TEST(StepSnapshotEncodeTest, WritesEntriesThenResults) {
  // Covers the three states a result can have: bytes, none and empty.
  const std::vector<StoredStep> steps = {step(0, "a", bytes_of("xyz")), step(1, "nap", std::nullopt, StepKind::Sleep, 99),
                                         step(2, "b", Bytes{})};
  auto encoded = encode_step_snapshot(steps);
  ASSERT_OK(encoded);
  const std::string& snapshot = *encoded;
  // Only step a adds bytes after the newline. The sleep step writes a null length and step b
  // writes 0, which is what lets the decoder tell them apart.
  EXPECT_EQ(snapshot,
            "[{\"seq\":0,\"step_key\":\"a\",\"kind\":\"run\",\"result_len\":3,\"wake_at\":null,\"created_at\":5},"
            "{\"seq\":1,\"step_key\":\"nap\",\"kind\":\"sleep\",\"result_len\":null,\"wake_at\":99,\"created_at\":5},"
            "{\"seq\":2,\"step_key\":\"b\",\"kind\":\"run\",\"result_len\":0,\"wake_at\":null,\"created_at\":5}]\nxyz");
  auto back = decode_step_snapshot("job-1", snapshot);
  ASSERT_OK(back);
  EXPECT_EQ(*back, steps);
  // With no steps the array and its newline are still written, since the decoder refuses input
  // that has no metadata line.
  EXPECT_EQ(encode_step_snapshot({}), std::string("[]\n"));
}

TEST(StepSnapshotEncodeTest, KeysThatAreNotUtf8AreRefused) {
  // With or without a result, such a snapshot would read back as fewer steps
  // than the job committed.
  for (const auto& result : {std::optional<Bytes>(bytes_of("r")), std::optional<Bytes>()}) {
    // The byte 0xFF never occurs in valid UTF-8. The valid step in front shows that the error
    // names the offending step, and the job id in the text has to come from the steps, as the
    // encoder is given nothing else.
    const std::vector<StoredStep> steps = {step(0, "ok", std::nullopt), step(1, "bad\xff", result)};
    auto encoded = encode_step_snapshot(steps);
    ASSERT_FALSE(encoded);
    EXPECT_EQ(encoded.error().message(),
              "the step snapshot for job job-1 cannot be written: the key of step 1 is not valid UTF-8");
  }
}

}  // namespace
}  // namespace kestal::protocol
