/*
 * Checks how executor header lines turn into ExecutorMessage values and back. One table pairs
 * accepted text with the value expected, another pairs refused text with the start of its error
 * message. The encoding table fixes the exact text written and then decodes that text again, which
 * holds both directions to one form. The remaining tests cover error positions, the job id and
 * lease accessors, and the builder for task log frames, whose payload must agree with the length
 * in its header.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestal/protocol/executor_message.hpp"

namespace kestal::protocol {
namespace {

using M = ExecutorMessage;

// Depth 2 gives [[]]. The depth must not be negative, because it is converted to an unsigned
// length.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// expected is compared as a whole value, so a wrongly filled optional field fails a case just as a
// wrong tag does.
struct DecodeOk {
  std::string name;
  std::string header;
  ExecutorMessage expected;
};

TEST(ExecutorHeaderDecodeTest, AcceptedHeaders) {
  // An absent or null result_len decodes to none, while 0 decodes to a present zero. An unlisted
  // key may repeat, and another variant's key may hold a value of the wrong type, since neither is
  // read as a field. The nesting row puts 126 arrays inside the object, 127 levels in total, which
  // still pass; the refused table holds one level more. In the array form the tag comes first and
  // a trailing lease may be left out.
  const std::vector<DecodeOk> cases = {
      {"tag last, unknown nested member", R"({"free_slots":2,"extra":[[1],{"a":[]}],"type":"heartbeat"})",
       M{M::Heartbeat{2}}},
      {"largest u32", R"({"type":"heartbeat","free_slots":4294967295})", M{M::Heartbeat{4294967295u}}},
      {"unlisted key given twice", R"({"type":"heartbeat","zz":1,"free_slots":1,"zz":"x"})",
       M{M::Heartbeat{1}}},
      {"another variant's key is skipped", R"({"type":"progress","job_id":"j","progress":-5,"free_slots":"x"})",
       M{M::Progress{"j", -5, std::nullopt}}},
      {"null lease is none", R"({"type":"progress","job_id":"j","progress":0,"lease":null})",
       M{M::Progress{"j", 0, std::nullopt}}},
      {"hello without capabilities or token",
       R"({"type":"hello","executor_id":"e","sdk":"python","version":"2.0.0","tasks":["a"],"slots":2,"protocol_version":1})",
       M{M::Hello{"e", "python", "2.0.0", {"a"}, 2, 1, {}, std::nullopt}}},
      {"hello with capabilities and token",
       R"({"type":"hello","executor_id":"e","sdk":"s","version":"v","tasks":[],"slots":0,"protocol_version":2,"capabilities":["steps","lease","x"],"token":"t"})",
       M{M::Hello{"e", "s", "v", {}, 0, 2, {"steps", "lease", "x"}, "t"}}},
      {"success without result_len", R"({"type":"success","job_id":"j","task_name":"t","wall_time_ns":5})",
       M{M::Success{"j", std::nullopt, "t", 5, std::nullopt}}},
      {"success with null result_len",
       R"({"type":"success","job_id":"j","result_len":null,"task_name":"t","wall_time_ns":5})",
       M{M::Success{"j", std::nullopt, "t", 5, std::nullopt}}},
      {"success with empty result",
       R"({"type":"success","job_id":"j","result_len":0,"task_name":"t","wall_time_ns":-1,"lease":"L"})",
       M{M::Success{"j", 0, "t", -1, "L"}}},
      {"task log", R"({"type":"task_log","job_id":"j","task_name":"t","level":"INFO","message":"m","extra_len":3})",
       M{M::TaskLog{"j", "t", "INFO", "m", 3, std::nullopt}}},
      {"failure",
       R"({"type":"failure","job_id":"j","error":"boom","retry_count":1,"max_retries":3,"task_name":"t","wall_time_ns":9,"should_retry":true,"timed_out":false})",
       M{M::Failure{"j", "boom", 1, 3, "t", 9, true, false, std::nullopt}}},
      {"declined job",
       R"({"type":"failure","job_id":"j","error":"e","retry_count":0,"max_retries":3,"task_name":"t","wall_time_ns":0,"should_retry":true,"timed_out":false,"lease":"L","declined":true})",
       M{M::Failure{"j", "e", 0, 3, "t", 0, true, false, "L", true}}},
      {"cancelled", R"({"type":"cancelled","job_id":"j","task_name":"t","wall_time_ns":1,"lease":"L"})",
       M{M::Cancelled{"j", "t", 1, "L"}}},
      {"sleep step commit",
       R"({"type":"step_commit","job_id":"j","seq":2,"step_key":"k","kind":"sleep","wake_at":99,"payload_len":0})",
       M{M::StepCommit{"j", 2, "k", StepKind::Sleep, 99, 0, std::nullopt}}},
      {"kind in object form", R"({"type":"step_commit","job_id":"j","seq":0,"step_key":"k","kind":{"run":null},"payload_len":4})",
       M{M::StepCommit{"j", 0, "k", StepKind::Run, std::nullopt, 4, std::nullopt}}},
      {"slept", R"({"type":"slept","job_id":"j","task_name":"t","wake_at":-3,"wall_time_ns":7})",
       M{M::Slept{"j", "t", -3, 7, std::nullopt}}},
      {"whitespace and line end", " {\"type\" : \"heartbeat\",\t\"free_slots\":1} \t\r\n", M{M::Heartbeat{1}}},
      {"deepest nesting in a skipped member", R"({"type":"heartbeat","free_slots":1,"deep":)" + nested(126) + "}",
       M{M::Heartbeat{1}}},
      {"positional form", R"(["heartbeat",3])", M{M::Heartbeat{3}}},
      {"positional form without trailing lease", R"(["progress","j",5])", M{M::Progress{"j", 5, std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode_executor_header(c.header);
    // Must stop here on failure, because the next line dereferences the result. It leaves the
    // whole test, so the rows after a refused one are not run.
    ASSERT_TRUE(got.has_value()) << got.error().render();
    EXPECT_EQ(*got, c.expected);
  }
}

struct DecodeErr {
  std::string name;
  std::string header;
  std::string error;  // the reader's message, before its position
};

// A header with two faults yields one message, so this table holds the order of the checks as well
// as the limits on single fields.
TEST(ExecutorHeaderDecodeTest, RefusedHeaders) {
  // Ends in a comma: each row adds slots, protocol_version and the closing brace, and its fault
  // lies in that added part.
  const std::string hello_head = R"({"type":"hello","executor_id":"e","sdk":"s","version":"v","tasks":[],)";
  // Leaves out should_retry and timed_out, which have no default. The row that adds just an
  // unlisted x lacks both, and the message names should_retry, the earlier of the two.
  const std::string failure_head =
      R"({"type":"failure","job_id":"j","error":"e","retry_count":0,"max_retries":0,"task_name":"t","wall_time_ns":0,)";
  const std::string commit_head = R"({"type":"step_commit","job_id":"j","seq":1,"step_key":"k",)";
  // Rows with two faults fix the order of checks. An unknown tag is reported before a syntax error
  // further on. With a known tag, the syntax error in x wins over the string given for free_slots,
  // and a missing field wins over text after the object. The range rows sit one step outside:
  // 4294967295 is the largest u32, so 4294967296 is refused. A float is refused even when whole,
  // and 1e0 is shown as 1.0. Positional lengths leave out the tag, so an array holding just the
  // tag has length 0.
  const std::vector<DecodeErr> cases = {
      {"empty object", "{}", "missing field `type`"},
      {"heartbeat without its field", R"({"type":"heartbeat"})", "missing field `free_slots`"},
      {"tags match with case", R"({"type":"Heartbeat","free_slots":1})",
       "unknown variant `Heartbeat`, expected one of `hello`, `heartbeat`, `progress`, `task_log`, `success`, "
       "`failure`, `cancelled`, `step_commit`, `slept`"},
      {"numeric tag", R"({"type":7,"free_slots":1})", "invalid type: integer `7`, expected variant identifier"},
      {"second tag", R"({"type":"heartbeat","free_slots":1,"type":"heartbeat"})", "duplicate field `type`"},
      {"field given twice", R"({"type":"heartbeat","free_slots":1,"free_slots":2})", "duplicate field `free_slots`"},
      {"negative u32", hello_head + R"("slots":-1,"protocol_version":1})",
       "invalid value: integer `-1`, expected u32"},
      {"u32 overflow", R"({"type":"heartbeat","free_slots":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"past 64 bits", R"({"type":"heartbeat","free_slots":18446744073709551616})",
       "invalid value: integer `18446744073709551616`, expected u32"},
      {"whole float for an integer", hello_head + R"("slots":1.0,"protocol_version":1})",
       "invalid type: floating point `1.0`, expected u32"},
      {"exponent for an integer", R"({"type":"heartbeat","free_slots":1e0})",
       "invalid type: floating point `1.0`, expected u32"},
      {"i32 overflow", R"({"type":"progress","job_id":"j","progress":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {"i32 underflow", R"({"type":"progress","job_id":"j","progress":-2147483649})",
       "invalid value: integer `-2147483649`, expected i32"},
      {"null capabilities", hello_head + R"("slots":1,"protocol_version":1,"capabilities":null})",
       "invalid type: null, expected a sequence"},
      {"null required text", R"({"type":"progress","job_id":null,"progress":1})",
       "invalid type: null, expected a string"},
      {"number for text", R"({"type":"cancelled","job_id":1,"task_name":"t","wall_time_ns":1})",
       "invalid type: integer `1`, expected a string"},
      {"string for a flag", failure_head + R"("should_retry":"yes","timed_out":false})",
       "invalid type: string \"yes\", expected a boolean"},
      {"sleep commit needs payload_len", commit_head + R"("kind":"sleep","wake_at":5})",
       "missing field `payload_len`"},
      {"flags have no default", failure_head + R"("should_retry":false})", "missing field `timed_out`"},
      {"first missing field in table order", failure_head + "\"x\":1}", "missing field `should_retry`"},
      {"kind matches with case", commit_head + R"("kind":"Sleep","payload_len":0})",
       "unknown variant `Sleep`, expected `run` or `sleep`"},
      {"numeric kind", commit_head + R"("kind":1,"payload_len":0})",
       "invalid type: integer `1`, expected variant identifier"},
      {"trailing characters", R"({"type":"heartbeat","free_slots":1} x)", "trailing characters"},
      {"missing field before trailing characters", R"({"type":"heartbeat"} x)", "missing field `free_slots`"},
      {"unknown tag hides a later syntax error", R"({"type":"nope","x":})",
       "unknown variant `nope`, expected one of `hello`, `heartbeat`, `progress`, `task_log`, `success`, "
       "`failure`, `cancelled`, `step_commit`, `slept`"},
      {"syntax error hides field errors", R"({"type":"heartbeat","free_slots":"1","x":tru})", "expected ident"},
      {"not an object", "5", "invalid type: integer `5`, expected internally tagged enum ExecutorMessage"},
      {"string header", R"("heartbeat")",
       "invalid type: string \"heartbeat\", expected internally tagged enum ExecutorMessage"},
      {"too deep", R"({"type":"heartbeat","free_slots":1,"deep":)" + nested(127) + "}", "recursion limit exceeded"},
      {"positional form too short", R"(["heartbeat"])",
       "invalid length 0, expected struct variant ExecutorMessage::Heartbeat with 1 elements"},
      {"positional form too long", R"(["progress","j",5,"L",1])",
       "invalid length 4, expected struct variant ExecutorMessage::Progress with 3 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode_executor_header(c.header);
    ASSERT_FALSE(got.has_value()) << c.header;
    const std::string rendered = got.error().render();
    // Compares as many characters as the row gives, which leaves the position out. A rendered text
    // shorter than that fails the comparison.
    EXPECT_EQ(rendered.substr(0, c.error.size()), c.error) << rendered;
    EXPECT_NE(rendered.find(" at line 1 column "), std::string::npos) << rendered;
  }
}

TEST(ExecutorHeaderDecodeTest, EmptyLineIsRefused) {
  auto got = decode_executor_header("\n");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().render(), "EOF while parsing a value at line 2 column 0");
}

// A missing field is known once the object is closed, so the position is that of the closing
// brace: the object is 20 characters long, and the two blanks after it do not move the column.
TEST(ExecutorHeaderDecodeTest, FieldErrorsStandAfterTheObject) {
  auto got = decode_executor_header(R"({"type":"heartbeat"}  )");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().render(), "missing field `free_slots` at line 1 column 20");
}

// payload_len is the count of raw bytes that follow the header. It comes from the length field of
// the variant, and is 0 when there is none or it is unset.
struct EncodeCase {
  std::string name;
  ExecutorMessage msg;
  std::string header;
  std::uint64_t payload_len;
};

TEST(ExecutorHeaderEncodeTest, WireForms) {
  const std::vector<EncodeCase> cases = {
      {"hello without token", M{M::Hello{"e", "python", "2.0.0", {"a", "b"}, 4, 1, {}, std::nullopt}},
       R"({"type":"hello","executor_id":"e","sdk":"python","version":"2.0.0","tasks":["a","b"],"slots":4,"protocol_version":1,"capabilities":[]})",
       0},
      {"hello with token", M{M::Hello{"e", "s", "v", {}, 1, 1, {"steps"}, "tok"}},
       R"({"type":"hello","executor_id":"e","sdk":"s","version":"v","tasks":[],"slots":1,"protocol_version":1,"capabilities":["steps"],"token":"tok"})",
       0},
      {"heartbeat", M{M::Heartbeat{3}}, R"({"type":"heartbeat","free_slots":3})", 0},
      {"progress with lease", M{M::Progress{"j", -1, "L"}},
       R"({"type":"progress","job_id":"j","progress":-1,"lease":"L"})", 0},
      {"task log without extra", M{M::TaskLog{"j", "t", "INFO", "m", std::nullopt, std::nullopt}},
       R"({"type":"task_log","job_id":"j","task_name":"t","level":"INFO","message":"m","extra_len":null})", 0},
      {"task log with extra", M{M::TaskLog{"j", "t", "INFO", "m", 7, std::nullopt}},
       R"({"type":"task_log","job_id":"j","task_name":"t","level":"INFO","message":"m","extra_len":7})", 7},
      {"success without result", M{M::Success{"j", std::nullopt, "t", 10, std::nullopt}},
       R"({"type":"success","job_id":"j","result_len":null,"task_name":"t","wall_time_ns":10})", 0},
      {"success with empty result", M{M::Success{"j", 0, "t", 10, "L"}},
       R"({"type":"success","job_id":"j","result_len":0,"task_name":"t","wall_time_ns":10,"lease":"L"})", 0},
      {"failure", M{M::Failure{"j", "e", 1, 2, "t", 3, false, true, std::nullopt}},
       R"({"type":"failure","job_id":"j","error":"e","retry_count":1,"max_retries":2,"task_name":"t","wall_time_ns":3,"should_retry":false,"timed_out":true})",
       0},
      {"cancelled", M{M::Cancelled{"j", "t", 3, std::nullopt}},
       R"({"type":"cancelled","job_id":"j","task_name":"t","wall_time_ns":3})", 0},
      {"run step", M{M::StepCommit{"j", 2, "k", StepKind::Run, std::nullopt, 0, std::nullopt}},
       R"({"type":"step_commit","job_id":"j","seq":2,"step_key":"k","kind":"run","payload_len":0})", 0},
      {"sleep step", M{M::StepCommit{"j", 2, "k", StepKind::Sleep, 1700000000000, 5, "L"}},
       R"({"type":"step_commit","job_id":"j","seq":2,"step_key":"k","kind":"sleep","wake_at":1700000000000,"payload_len":5,"lease":"L"})",
       5},
      {"slept", M{M::Slept{"j", "t", -9223372036854775807 - 1, 9223372036854775807, std::nullopt}},
       R"({"type":"slept","job_id":"j","task_name":"t","wake_at":-9223372036854775808,"wall_time_ns":9223372036854775807})",
       0},
      {"escapes", M{M::TaskLog{"j", "t", "W", "a\"b\\c\nd\x01\xc3\xa9", std::nullopt, std::nullopt}},
       "{\"type\":\"task_log\",\"job_id\":\"j\",\"task_name\":\"t\",\"level\":\"W\",\"message\":\"a\\\"b\\\\c\\nd\\u0001\xc3\xa9\",\"extra_len\":null}",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_executor_header(c.msg), c.header);
    // No result and an empty result both give 0 here. The header is what tells them apart, with
    // null against 0.
    EXPECT_EQ(c.msg.payload_len(), c.payload_len);
    // Decodes the expected text and not the encoder's output, so a wrong encoding does not also
    // upset the decoding check.
    auto back = decode_executor_header(c.header);
    ASSERT_TRUE(back) << back.error().render();
    EXPECT_EQ(*back, c.msg);
  }
}

// Both accessors return pointers. Null means that the variant has no such field, which differs
// from a lease field that is there but unset.
TEST(ExecutorMessageTest, JobIdentityAndLease) {
  EXPECT_EQ(M{M::Heartbeat{1}}.job_id(), nullptr);
  EXPECT_EQ(M{M::Hello{}}.lease(), nullptr);
  const M slept{M::Slept{"job-1", "t", 0, 0, "L"}};
  ASSERT_NE(slept.job_id(), nullptr);
  EXPECT_EQ(*slept.job_id(), "job-1");
  EXPECT_EQ(*slept.lease(), std::optional<std::string>("L"));
  EXPECT_EQ(slept.type_name(), "slept");
}

// The builder returns the message together with the payload to send and derives extra_len from
// that payload, so the two agree when the frame is written. Empty bytes and no bytes give the same
// empty payload but different headers, 0 and null.
TEST(TaskLogFrameTest, ExtraLengthFollowsTheExtraBytes) {
  auto [with_empty, empty_payload] = build_task_log_frame("j", "t", "INFO", "m", Bytes{});
  EXPECT_EQ(std::get<M::TaskLog>(with_empty.value).extra_len, std::optional<std::uint64_t>(0));
  EXPECT_TRUE(empty_payload.empty());

  auto [without, no_payload] = build_task_log_frame("j", "t", "INFO", "m", std::nullopt);
  EXPECT_EQ(std::get<M::TaskLog>(without.value).extra_len, std::nullopt);
  EXPECT_TRUE(no_payload.empty());
  EXPECT_NE(encode_executor_header(without).find("\"extra_len\":null"), std::string::npos);

  auto [with_bytes, payload] = build_task_log_frame("j", "t", "INFO", "m", Bytes{1, 2, 3});
  EXPECT_EQ(with_bytes.payload_len(), 3u);
  EXPECT_EQ(payload, (Bytes{1, 2, 3}));
  // The pointer is not null because a task log has a lease field; the builder leaves that field
  // unset.
  EXPECT_EQ(*with_bytes.lease(), std::nullopt);
}

}  // namespace
}  // namespace kestal::protocol
