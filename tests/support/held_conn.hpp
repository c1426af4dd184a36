// A dialect test that checks out one connection before its body runs and
// gives it back before the database goes away.
#pragma once

#include <optional>

#include "assert_ok.hpp"
#include "db_fixtures.hpp"

namespace kestal::testing {

class HeldConnTest : public DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    auto c = conn();
    ASSERT_OK(c);
    c_.emplace(std::move(*c));
  }
  void TearDown() override {
    c_.reset();
    DialectTest::TearDown();
  }
  AnyConn& held() { return *c_; }

  std::optional<AnyConn> c_;
};

}  // namespace kestal::testing
