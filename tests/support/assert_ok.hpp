// Assertions on results (std::expected) that print the error when they fail.
//
//   ASSERT_OK(c.execute(st));                    // fatal; more text may be streamed in
//   EXPECT_OK(pause_queue(sc(), "q", kNow)) << "second pause";
//   ASSERT_OK_AND_ASSIGN(auto rows, c.query(q)); // fatal, or binds the value
//
// The error is shown through its message() (CoreError, json::Error, ...), its
// `message` member (DbError), or as text; gtest prints a CoreError it compares
// the same way.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

#include "kestal/model/error.hpp"

namespace kestal {

inline void PrintTo(CoreError::Kind k, std::ostream* os) {
  using K = CoreError::Kind;
  switch (k) {
    case K::Storage: *os << "Storage"; return;
    case K::Pool: *os << "Pool"; return;
    case K::Redis: *os << "Redis"; return;
    case K::Json: *os << "Json"; return;
    case K::JobNotFound: *os << "JobNotFound"; return;
    case K::TaskNotRegistered: *os << "TaskNotRegistered"; return;
    case K::Serialization: *os << "Serialization"; return;
    case K::Worker: *os << "Worker"; return;
    case K::Scheduler: *os << "Scheduler"; return;
    case K::RateLimited: *os << "RateLimited"; return;
    case K::QueueFull: *os << "QueueFull"; return;
    case K::Timeout: *os << "Timeout"; return;
    case K::Config: *os << "Config"; return;
    case K::DependencyNotFound: *os << "DependencyNotFound"; return;
    case K::LockNotAcquired: *os << "LockNotAcquired"; return;
    case K::SettingContended: *os << "SettingContended"; return;
    case K::ContractTooLow: *os << "ContractTooLow"; return;
    case K::ClaimLost: *os << "ClaimLost"; return;
    case K::StepDivergence: *os << "StepDivergence"; return;
    case K::StepSequenceChanged: *os << "StepSequenceChanged"; return;
    case K::StepLimitExceeded: *os << "StepLimitExceeded"; return;
    case K::Permanent: *os << "Permanent"; return;
    case K::Other: *os << "Other"; return;
    case K::Interrupted: *os << "Interrupted"; return;
  }
  *os << "Kind(" << static_cast<int>(k) << ")";
}

// "Pool: <message>", so a failed comparison of errors shows both sides readably.
inline void PrintTo(const CoreError& e, std::ostream* os) {
  PrintTo(e.kind(), os);
  *os << ": " << e.message();
}

}  // namespace kestal

namespace kestal::testing {

template <class E>
std::string error_text(const E& e) {
  if constexpr (std::is_same_v<E, CoreError>) {
    return ::testing::PrintToString(e);
  } else if constexpr (requires { std::string(e.message()); }) {
    return std::string(e.message());
  } else if constexpr (requires { std::string(e.message); }) {
    return std::string(e.message);
  } else if constexpr (std::is_constructible_v<std::string, const E&>) {
    return std::string(e);
  } else {
    return ::testing::PrintToString(e);
  }
}

// Predicate formatter behind ASSERT_OK and EXPECT_OK.
template <class R>
::testing::AssertionResult IsOk(const char* text, const R& r) {
  if (r.has_value()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << text << " failed: " << error_text(r.error());
}

}  // namespace kestal::testing

#define ASSERT_OK(expr) ASSERT_PRED_FORMAT1(::kestal::testing::IsOk, expr)
#define EXPECT_OK(expr) EXPECT_PRED_FORMAT1(::kestal::testing::IsOk, expr)

#define KESTAL_TEST_CONCAT_INNER_(a, b) a##b
#define KESTAL_TEST_CONCAT_(a, b) KESTAL_TEST_CONCAT_INNER_(a, b)
#define ASSERT_OK_AND_ASSIGN(lhs, expr) \
  KESTAL_ASSERT_OK_AND_ASSIGN_IMPL_(KESTAL_TEST_CONCAT_(kestal_ok_, __LINE__), lhs, expr)
#define KESTAL_ASSERT_OK_AND_ASSIGN_IMPL_(tmp, lhs, expr)                                           \
  auto tmp = (expr);                                                                                \
  if (!tmp.has_value()) FAIL() << #expr << " failed: " << ::kestal::testing::error_text(tmp.error()); \
  lhs = std::move(tmp).value()
