/*
 * Pins the stored JSON form of CircuitBreakerState, both the exact text written and what is
 * accepted on reading. The tests take a record from sample(), turn it into text with written() and
 * hand that text, or a literal one, to deserialize(). Reading is looser than writing: key order is
 * free, unknown keys are skipped, the half-open settings may be missing, and an array of values by
 * position is accepted. Documents that must be refused are listed in one table and passed to the
 * shared expect_refused helper.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kestal/model/breaker_state.hpp"
#include "refused_documents.hpp"

namespace kestal {
namespace {

// Fields not set here keep their defaults. The layout test writes them out, so a changed default,
// such as 5 probes or the rate 0.8, appears there as a text difference.
CircuitBreakerState sample() {
  CircuitBreakerState s;
  s.task_name = "send";
  s.threshold = 5;
  s.window_ms = 60000;
  s.cooldown_ms = 300000;
  return s;
}

std::string written(const CircuitBreakerState& s) {
  std::string out;
  s.serialize(out);
  return out;
}

TEST(CircuitBreakerStateTest, WritesEveryKeyInOrderAndReadsBack) {
  const CircuitBreakerState closed = sample();
  EXPECT_EQ(written(closed),
            R"({"task_name":"send","state":0,"failure_count":0,"last_failure_at":null,"opened_at":null,)"
            R"("half_open_at":null,"threshold":5,"window_ms":60000,"cooldown_ms":300000,"half_open_max_probes":5,)"
            R"("half_open_success_rate":0.8,"half_open_probe_count":0,"half_open_success_count":0,)"
            R"("half_open_failure_count":0})");

  CircuitBreakerState busy = sample();
  busy.state = 2;
  busy.failure_count = 7;
  busy.last_failure_at = -5;
  busy.opened_at = 1700000000000;
  // The largest 64-bit integer has no exact double, so it comes back equal only if it is never
  // converted to floating point on the way.
  busy.half_open_at = std::numeric_limits<std::int64_t>::max();
  busy.half_open_max_probes = 3;
  busy.half_open_success_rate = 0.1 + 0.2;  // needs all 17 digits to read back
  busy.half_open_probe_count = 2;
  busy.half_open_success_count = 1;
  busy.half_open_failure_count = 1;
  for (const auto& s : {closed, busy}) {
    auto back = CircuitBreakerState::deserialize(written(s));
    ASSERT_TRUE(back.has_value()) << back.error().render();
    EXPECT_EQ(*back, s);
  }
  // 0.1 + 0.2 is the double 0.30000000000000004, which is not the same value as 0.3. The comma in
  // the pattern makes sure that no more digits follow.
  EXPECT_NE(written(busy).find("\"half_open_success_rate\":0.30000000000000004,"), std::string::npos);
}

TEST(CircuitBreakerStateTest, ReadsDefaultsAndOddValues) {
  // Six keys are enough, here in reverse order and followed by an unknown nested one that has to
  // be skipped whole.
  auto nine = CircuitBreakerState::deserialize(
      R"({"cooldown_ms":3,"window_ms":2,"threshold":1,"failure_count":0,"state":1,"task_name":"t","extra":[1,{"x":null}]})");
  ASSERT_TRUE(nine.has_value()) << nine.error().render();
  EXPECT_EQ(nine->half_open_max_probes, 5);
  EXPECT_EQ(nine->half_open_success_rate, 0.8);
  EXPECT_EQ(nine->half_open_probe_count + nine->half_open_success_count + nine->half_open_failure_count, 0);
  EXPECT_FALSE(nine->opened_at.has_value());

  // Nine values reach as far as cooldown_ms, the last required field, and the five after it take
  // their defaults. The 4 is the fifth value and so lands in opened_at.
  auto positional = CircuitBreakerState::deserialize(R"(["t",7,0,null,4,null,1,2,3])");
  ASSERT_TRUE(positional.has_value()) << positional.error().render();
  EXPECT_EQ(positional->state, 7);  // the reader leaves codes to the breaker
  EXPECT_EQ(positional->opened_at, 4);
  EXPECT_EQ(positional->half_open_success_rate, 0.8);

  // The rate is a floating point field, yet a JSON integer is accepted for it.
  auto integer_rate = CircuitBreakerState::deserialize(
      R"({"task_name":"t","state":0,"failure_count":0,"threshold":1,"window_ms":2,"cooldown_ms":3,"half_open_success_rate":1})");
  ASSERT_TRUE(integer_rate.has_value());
  EXPECT_EQ(integer_rate->half_open_success_rate, 1.0);
}

TEST(CircuitBreakerStateTest, ANonFiniteRateStaysReadable) {
  // A rate without a JSON number is written as null; reading it back must
  // not lock the task's breaker out of storage, so null reads as the default.
  for (double rate : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    CircuitBreakerState s = sample();
    s.half_open_success_rate = rate;
    const std::string text = written(s);
    EXPECT_NE(text.find("\"half_open_success_rate\":null"), std::string::npos);
    auto back = CircuitBreakerState::deserialize(text);
    ASSERT_TRUE(back.has_value()) << back.error().render();
    EXPECT_EQ(back->half_open_success_rate, CircuitBreakerState::kDefaultHalfOpenSuccessRate);
    EXPECT_EQ(back->task_name, "send");
  }
}

TEST(CircuitBreakerStateTest, RefusedDocuments) {
  // Holds every required key except cooldown_ms and has no braces, so a case can append its own
  // ending.
  const std::string base = R"("task_name":"t","state":0,"failure_count":0,"threshold":1,"window_ms":2)";
  // An absent optional field is filled in, but a wrong type, a repeated key or a number above
  // 2147483647 is refused. Eight array values stop before cooldown_ms, and fifteen are one more
  // than the record has.
  const std::vector<testing::RefusedDocument> cases = {
      {"{" + base + "}", "missing field `cooldown_ms`"},
      {R"({"task_name":"t","failure_count":0,"window_ms":2,"cooldown_ms":3})", "missing field `state`"},
      {"{" + base + R"(,"cooldown_ms":3,"state":1})", "duplicate field `state`"},
      {"{" + base + R"(,"cooldown_ms":1.5})", "invalid type: "},
      {"{" + base + R"(,"cooldown_ms":3,"half_open_probe_count":2147483648})", "invalid value: "},
      {"{" + base + R"(,"cooldown_ms":null})", "invalid type: null"},
      {"{" + base + R"(,"cooldown_ms":3,"half_open_success_rate":"0.8"})", "invalid type: "},
      {R"(["t",0,0,null,null,null,1,2])", "invalid length 8, expected struct CircuitBreakerState with 14 elements"},
      {R"(["t",0,0,null,null,null,1,2,3,5,0.8,0,0,0,9])", ""},
      {R"("t")", "invalid type: "},
      {"{" + base + R"(,"cooldown_ms":3} x)", ""},
  };
  testing::expect_refused<CircuitBreakerState>(cases);
}

}  // namespace
}  // namespace kestal
