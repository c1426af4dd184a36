/*
 * Pins the JSON header form of scheduler messages in both directions. Decoding is tested with
 * headers that must yield an exact message and with headers that must fail with a given error.
 * Encoding is tested against the exact text, and that text is then decoded again to show that
 * nothing was lost. The decoder accepts more spellings than the encoder writes, such as nulls,
 * unknown keys, any tag position and positional arrays. The job cases share one header prefix and
 * one matching message value, which have to change together.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestal/protocol/scheduler_message.hpp"

namespace kestal::protocol {
namespace {

using M = SchedulerMessage;

// Ends with a comma and without a closing brace, so each use must append at least one more field
// and the brace. It leaves out timeout_ms, which lets a case below show that this field is
// required. The key order is also the encoder's, because the encoding test compares whole strings
// built on this prefix.
const std::string kJobHead =
    R"({"type":"job","id":"j","task_name":"t","payload_len":3,"retry_count":1,"max_retries":2,"queue":"q",)";

// The message that the prefix above yields once a timeout_ms of 60000 is appended. The namespace,
// middleware list, metadata and lease are left empty, so a test sets just the ones it needs.
M::Job basic_job() { return M::Job{"j", "t", 3, 1, 2, "q", 60000, std::nullopt, {}, std::nullopt, std::nullopt}; }

struct DecodeOk {
  std::string name;
  std::string header;
  SchedulerMessage expected;
};

TEST(SchedulerHeaderDecodeTest, AcceptedHeaders) {
  M::Job with_all = basic_job();
  with_all.namespace_ = "ns";
  with_all.disabled_middleware = {"audit"};
  // Metadata is a string that happens to hold JSON, not a nested object, so its quotes appear
  // escaped inside the header.
  with_all.metadata = R"({"k":1})";
  with_all.lease = "L";
  // An optional field that is null reads the same as one that is absent, and a null list reads as
  // an empty one. Unknown keys are skipped even when they hold nested values, and shutdown ignores
  // known names with wrong types. A positional array puts the tag first and may stop after the
  // required fields: the job array has seven values after its tag and the remaining four take
  // their defaults. The job_steps length is the largest 64-bit unsigned value, so it must not pass
  // through a signed or floating type.
  const std::vector<DecodeOk> cases = {
      {"hello ack without capabilities", R"({"type":"hello_ack","scheduler_id":"s","protocol_version":1})",
       M{M::HelloAck{"s", 1, {}}}},
      {"hello ack with null capabilities", R"({"type":"hello_ack","scheduler_id":"s","protocol_version":1,"capabilities":null})",
       M{M::HelloAck{"s", 1, {}}}},
      {"job with the defaults", kJobHead + R"("timeout_ms":60000})", M{basic_job()}},
      {"job with nulls and an unknown key",
       kJobHead + R"("timeout_ms":60000,"namespace":null,"metadata":null,"lease":null,"disabled_middleware":null,"new_field":{"x":[1]}})",
       M{basic_job()}},
      {"job with everything, tag last",
       R"({"id":"j","task_name":"t","payload_len":3,"retry_count":1,"max_retries":2,"queue":"q","timeout_ms":60000,"namespace":"ns","disabled_middleware":["audit"],"metadata":"{\"k\":1}","lease":"L","type":"job"})",
       M{with_all}},
      {"job steps", R"({"type":"job_steps","job_id":"j","payload_len":18446744073709551615})",
       M{M::JobSteps{"j", 18446744073709551615ull}}},
      {"bare step ack", R"({"type":"step_ack","job_id":"j","seq":4,"ok":true})",
       M{M::StepAck{"j", 4, true, false, std::nullopt, std::nullopt, std::nullopt}}},
      {"refused step ack",
       R"({"type":"step_ack","job_id":"j","seq":4,"ok":false,"already":null,"wake_at":null,"error":"gone","failure":"superseded"})",
       M{M::StepAck{"j", 4, false, false, std::nullopt, "gone", StepAckFailure::Superseded}}},
      {"failure in object form", R"({"type":"step_ack","job_id":"j","seq":0,"ok":false,"failure":{"permanent":null}})",
       M{M::StepAck{"j", 0, false, false, std::nullopt, std::nullopt, StepAckFailure::Permanent}}},
      {"sleep ack", R"({"type":"step_ack","job_id":"j","seq":1,"ok":true,"already":true,"wake_at":5})",
       M{M::StepAck{"j", 1, true, true, 5, std::nullopt, std::nullopt}}},
      {"cancel", R"({"type":"cancel","job_id":"j"})", M{M::Cancel{"j"}}},
      {"shutdown with extra keys", R"({"type":"shutdown","job_id":1,"payload_len":"x"})", M{M::Shutdown{}}},
      {"positional job", R"(["job","j","t",3,1,2,"q",60000])", M{basic_job()}},
      {"positional shutdown", R"(["shutdown"])", M{M::Shutdown{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode_scheduler_header(c.header);
    // Stops the test here on a decode failure, since reading the message out of a failed result
    // would be invalid.
    ASSERT_TRUE(got.has_value()) << got.error().render();
    EXPECT_EQ(*got, c.expected);
  }
}

TEST(SchedulerHeaderDecodeTest, RefusedHeaders) {
  // When several required fields are absent, the first in declaration order is named, as with
  // task_name. A bad value is reported before later missing fields, as with the payload_len of -1.
  // The number 4294967296 is one more than a u32 can hold. Positional lengths do not count the
  // tag, so ["cancel","j","k"] has length 2 where 1 is expected.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"type":"job","id":"j"})", "missing field `task_name`"},
      {kJobHead + "\"namespace\":\"n\"}", "missing field `timeout_ms`"},
      {kJobHead + R"("timeout_ms":1,"queue":"again"})", "duplicate field `queue`"},
      {kJobHead + R"("timeout_ms":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {kJobHead + R"("timeout_ms":1,"disabled_middleware":"audit"})", "invalid type: string \"audit\", expected a sequence"},
      {kJobHead + R"("timeout_ms":1,"disabled_middleware":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"type":"job","id":"j","task_name":"t","payload_len":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"type":"hello_ack","scheduler_id":"s","protocol_version":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"type":"hello_ack","scheduler_id":"s","protocol_version":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"step_ack","job_id":"j","seq":1,"ok":false,"failure":"lost"})",
       "unknown variant `lost`, expected one of `retryable`, `permanent`, `superseded`"},
      {R"({"type":"step_ack","job_id":"j","seq":1,"ok":false,"failure":2})",
       "invalid type: integer `2`, expected variant identifier"},
      {R"({"type":"step_ack","job_id":"j","seq":1})", "missing field `ok`"},
      {R"({"type":"step_ack","job_id":"j","seq":1,"ok":null})", "invalid type: null, expected a boolean"},
      {R"({"type":"job_offer","payload_len":3})",
       "unknown variant `job_offer`, expected one of `hello_ack`, `job`, `job_steps`, `step_ack`, `cancel`, `shutdown`"},
      {R"({"type":"cancel"})", "missing field `job_id`"},
      {R"({"type":"cancel","job_id":"j"},)", "trailing characters"},
      {"null", "invalid type: null, expected internally tagged enum SchedulerMessage"},
      {R"({"job_id":"j"})", "missing field `type`"},
      {R"(["cancel"])", "invalid length 0, expected struct variant SchedulerMessage::Cancel with 1 elements"},
      {R"(["cancel","j","k"])", "invalid length 2, expected struct variant SchedulerMessage::Cancel with 1 elements"},
      {R"(["shutdown",1,2])", "invalid length 2, expected 0 elements in sequence"},
  };
  for (const auto& [header, error] : cases) {
    SCOPED_TRACE(header);
    auto got = decode_scheduler_header(header);
    ASSERT_FALSE(got.has_value());
    const std::string rendered = got.error().render();
    // Only the beginning is compared, because the rendered text goes on with a position. The next
    // check asks for that position without fixing its line and column.
    EXPECT_EQ(rendered.substr(0, error.size()), error) << rendered;
    EXPECT_NE(rendered.find(" at line "), std::string::npos) << rendered;
  }
}

TEST(SchedulerHeaderEncodeTest, WireForms) {
  M::Job leased = basic_job();
  leased.namespace_ = "ns";
  leased.disabled_middleware = {"a", "b"};
  leased.metadata = R"({"k":"v"})";
  leased.lease = "L";
  // Absent values are not all written alike. A job without namespace or metadata writes null for
  // them and an empty list for the middleware, but leaves the lease key out. A step ack always
  // writes "already", while wake_at, error and failure appear only when set.
  const std::vector<std::pair<SchedulerMessage, std::string>> cases = {
      {M{M::HelloAck{"prefork", 1, {}}}, R"({"type":"hello_ack","scheduler_id":"prefork","protocol_version":1,"capabilities":[]})"},
      {M{basic_job()},
       kJobHead + R"("timeout_ms":60000,"namespace":null,"disabled_middleware":[],"metadata":null})"},
      {M{leased},
       kJobHead + R"("timeout_ms":60000,"namespace":"ns","disabled_middleware":["a","b"],"metadata":"{\"k\":\"v\"}","lease":"L"})"},
      {M{M::JobSteps{"j", 12}}, R"({"type":"job_steps","job_id":"j","payload_len":12})"},
      {M{M::StepAck{"j", 3, true, false, std::nullopt, std::nullopt, std::nullopt}},
       R"({"type":"step_ack","job_id":"j","seq":3,"ok":true,"already":false})"},
      {M{M::StepAck{"j", 3, false, true, 77, "no", StepAckFailure::Retryable}},
       R"({"type":"step_ack","job_id":"j","seq":3,"ok":false,"already":true,"wake_at":77,"error":"no","failure":"retryable"})"},
      {M{M::Cancel{"j"}}, R"({"type":"cancel","job_id":"j"})"},
      {M{M::Shutdown{}}, R"({"type":"shutdown"})"},
  };
  for (const auto& [msg, header] : cases) {
    SCOPED_TRACE(header);
    EXPECT_EQ(encode_scheduler_header(msg), header);
    // The encoder adds no newline of its own. Appending one here shows that the decoder accepts a
    // header line with its terminator still attached.
    auto back = decode_scheduler_header(header + "\n");
    ASSERT_TRUE(back) << back.error().render();
    EXPECT_EQ(*back, msg);
  }
}

TEST(SchedulerMessageTest, PayloadLengthsAndTypes) {
  // The length comes from the message's own field for a job and for job steps; cancel has no such
  // field and reports 0.
  EXPECT_EQ(M{basic_job()}.payload_len(), 3u);
  EXPECT_EQ((M{M::JobSteps{"j", 9}}).payload_len(), 9u);
  EXPECT_EQ(M{M::Cancel{"j"}}.payload_len(), 0u);
  // These are the same six names that the decoder lists in its unknown variant error. The match is
  // exact: "Job" fails on case, and "hello" fails although it is the start of "hello_ack".
  for (std::string_view known : {"hello_ack", "job", "job_steps", "step_ack", "cancel", "shutdown"})
    EXPECT_TRUE(is_scheduler_message_type(known)) << known;
  for (std::string_view unknown : {"hello", "Job", "job_offer", ""})
    EXPECT_FALSE(is_scheduler_message_type(unknown)) << unknown;
}

}  // namespace
}  // namespace kestal::protocol
