/*
 * Pins the JSON text of the step documents exactly, and the errors they give for bad input.
 * Snapshot entries and whole snapshots are written to a string and compared in full, and entries
 * are read back through a json::Reader. A StepDoc is parsed straight from text and carries its
 * result as base64 inside the JSON, while a snapshot puts the raw result bytes after it.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kestal/model/step_documents.hpp"
#include "refused_documents.hpp"

namespace kestal {
namespace {

TEST(SnapshotEntryTest, WritesKindsAndOptionalValues) {
  std::string out;
  SnapshotEntry run{0, "fetch#0", StepKind::Run, 5, std::nullopt, 1700};
  run.serialize(out);
  EXPECT_EQ(out, R"({"seq":0,"step_key":"fetch#0","kind":"run","result_len":5,"wake_at":null,"created_at":1700})");
  out.clear();
  SnapshotEntry sleep{1, "sleep#0", StepKind::Sleep, std::nullopt, 99000, 1800};
  sleep.serialize(out);
  EXPECT_EQ(out, R"({"seq":1,"step_key":"sleep#0","kind":"sleep","result_len":null,"wake_at":99000,"created_at":1800})");
  out.clear();
  write_snapshot_entries({}, out);
  EXPECT_EQ(out, "[]");
}

TEST(StepSnapshotTest, FramesEntriesThenResultsInOrder) {
  // The written result_len comes from the bytes given: 5 for hello, null without a result, 0 for
  // the empty one despite its 999, and 3 for the last.
  const std::vector<SnapshotStep> steps = {
      {{0, "a#0", StepKind::Run, std::nullopt, std::nullopt, 1}, json::Bytes{'h', 'e', 'l', 'l', 'o'}},
      {{1, "s#0", StepKind::Sleep, std::nullopt, 50, 2}, std::nullopt},
      {{2, "b:k", StepKind::Run, 999, std::nullopt, 3}, json::Bytes{}},  // stale result_len is not trusted
      {{3, "c#0", StepKind::Run, std::nullopt, std::nullopt, 4}, json::Bytes{'\n', 0, 0xFF}},
  };
  std::string out;
  write_step_snapshot(steps, out);
  const std::string expected_head =
      R"([{"seq":0,"step_key":"a#0","kind":"run","result_len":5,"wake_at":null,"created_at":1},)"
      R"({"seq":1,"step_key":"s#0","kind":"sleep","result_len":null,"wake_at":50,"created_at":2},)"
      R"({"seq":2,"step_key":"b:k","kind":"run","result_len":0,"wake_at":null,"created_at":3},)"
      R"({"seq":3,"step_key":"c#0","kind":"run","result_len":3,"wake_at":null,"created_at":4}])"
      "\n";
  // The results follow the head's newline with nothing between them, so result_len alone divides
  // them. The explicit 8 counts hello (5), newline, NUL and 0xFF; without it the string would end
  // at the NUL.
  EXPECT_EQ(out, expected_head + std::string("hello\n\0\xFF", 8));
}

TEST(SnapshotEntryTest, ReadsObjectsAndArraysAndRefusesBadEntries) {
  struct Case {
    std::string text;
    std::optional<SnapshotEntry> expected;
    std::string error_prefix;
  };
  // Objects are matched by key in any order, with the unknown x skipped, and arrays by position.
  // An absent result_len or wake_at reads as empty, but an absent created_at is refused.
  // 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit value.
  const std::vector<Case> cases = {
      {R"({"created_at":3,"kind":"sleep","wake_at":9,"step_key":"s#0","seq":1,"result_len":null,"x":[]})",
       SnapshotEntry{1, "s#0", StepKind::Sleep, std::nullopt, 9, 3}, ""},
      {R"([2,"b:k","run",18446744073709551615,null,4])",
       SnapshotEntry{2, "b:k", StepKind::Run, 18446744073709551615ULL, std::nullopt, 4}, ""},
      {R"({"seq":0,"step_key":"a","kind":{"sleep":null},"created_at":1})",
       SnapshotEntry{0, "a", StepKind::Sleep, std::nullopt, std::nullopt, 1}, ""},
      {R"({"seq":0,"step_key":"a","kind":"Run","created_at":1})", std::nullopt, "unknown variant `Run`"},
      {R"({"seq":0,"step_key":"a","kind":1,"created_at":1})", std::nullopt,
       "invalid type: integer `1`, expected variant identifier"},
      {R"({"seq":0,"step_key":"a","kind":"run"})", std::nullopt, "missing field `created_at`"},
      {R"({"seq":0,"step_key":"a","kind":"run","result_len":-1,"created_at":1})", std::nullopt, "invalid value: "},
      {R"([0,"a","run",null,null])", std::nullopt, "invalid length 5, expected struct SnapshotEntry with 6 elements"},
      {"7", std::nullopt, "invalid type: integer `7`, expected struct SnapshotEntry"},
  };
  for (const auto& c : cases) {
    json::Reader r(c.text);
    // Fresh for each case, so that an optional left out of the text cannot show a value from the
    // case before.
    SnapshotEntry got;
    auto read = SnapshotEntry::read(r, got);
    if (c.expected) {
      ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error().render();
      EXPECT_EQ(got, *c.expected) << c.text;
    } else {
      ASSERT_FALSE(read.has_value()) << c.text;
      const std::string msg = read.error().render();
      EXPECT_EQ(msg.substr(0, c.error_prefix.size()), c.error_prefix) << c.text << " -> " << msg;
    }
  }
}

TEST(StepDocTest, ResultIsRequiredBase64OrNull) {
  struct Case {
    std::string text;
    std::optional<json::Bytes> result;
  };
  // The symbols of +/8= stand for 62, 63 and 60, whose bits give 0xFB 0xFF; + and / are the two
  // that the URL-safe alphabet replaces. A null result stays distinct from one of zero bytes.
  const std::vector<Case> cases = {
      {R"({"step_key":"a#0","kind":"run","result":null})", std::nullopt},
      {R"({"step_key":"a#0","kind":"run","result":""})", json::Bytes{}},
      {R"({"step_key":"a#0","kind":"run","result":"aGk="})", json::Bytes{0x68, 0x69}},
      {R"({"kind":"run","result":"+/8=","step_key":"a#0","extra":{"k":[1,2]}})", json::Bytes{0xFB, 0xFF}},
      {R"(["a#0","run","+/8=",null])", json::Bytes{0xFB, 0xFF}},
  };
  for (const auto& c : cases) {
    auto got = StepDoc::deserialize(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().render();
    EXPECT_EQ(got->result, c.result) << c.text;
    EXPECT_EQ(got->step_key, "a#0");
    EXPECT_FALSE(got->wake_at.has_value());
  }
  const StepDoc doc{"nap#0", "sleep", json::Bytes{0xFB, 0xFF}, 1234};
  std::string out;
  doc.serialize(out);
  EXPECT_EQ(out, R"({"step_key":"nap#0","kind":"sleep","result":"+/8=","wake_at":1234})");
  EXPECT_EQ(StepDoc::deserialize(out).value(), doc);
  // Stored kinds are read leniently: a capital Sleep becomes Run here, whereas SnapshotEntry::read
  // refuses a capital Run as an unknown variant.
  EXPECT_EQ(step_kind_from_stored("sleep"), StepKind::Sleep);
  EXPECT_EQ(step_kind_from_stored("Sleep"), StepKind::Run);
  EXPECT_EQ(step_kind_from_stored("anything"), StepKind::Run);
}

TEST(StepDocTest, RefusedDocumentsCarryThePosition) {
  // The base64 must be canonical. aGk lacks its padding; 61 and 42 are the codes of = and *, at
  // offsets counted from 0 within the string; the l in aGl= is 37, binary 100101, whose last two
  // bits belong to no byte and must be zero.
  const std::vector<testing::RefusedDocument> cases = {
      {R"({"step_key":"a#0","kind":"run"})", "missing field `result`"},
      {R"({"step_key":"a#0","kind":"run","result":"aGk"})", "Invalid input length: 3"},
      {R"({"step_key":"a#0","kind":"run","result":"aG=k"})", "Invalid symbol 61, offset 2."},
      {R"({"step_key":"a#0","kind":"run","result":"a*k="})", "Invalid symbol 42, offset 1."},
      {R"({"step_key":"a#0","kind":"run","result":"aGl="})", "Invalid last symbol "},
      {R"({"step_key":"a#0","kind":"run","result":5})", "invalid type: integer `5`"},
      {R"({"step_key":"a#0","kind":"run","result":nul})", ""},
      {R"({"step_key":"a#0","kind":"run","result":null,"result":null})", "duplicate field `result`"},
      {R"(["a#0","run",null])", "invalid length 3, expected struct StepDoc with 4 elements"},
      {R"(["a#0","run",null,null,1])", ""},
      {R"(true)", "invalid type: boolean `true`, expected struct StepDoc"},
  };
  testing::expect_refused<StepDoc>(cases);
}

}  // namespace
}  // namespace kestal
