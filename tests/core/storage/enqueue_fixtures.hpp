// What the enqueue suites over the Storage seam share: the text of a refused
// dependency, the pending jobs stored, and how each backend reports a unique
// key refused inside a batch.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

#include "job_store_fixtures.hpp"

namespace kestal::testing {

inline constexpr std::string_view kDependencyRefused =
    "dependency not found: dependency not found or already dead/cancelled";

class EnqueueSeamTest : public JobStoreTest {
 protected:
  std::int64_t pending_count() {
    auto s = storage().stats(std::nullopt);
    EXPECT_TRUE(s) << s.error().message();
    return s ? s->pending : -1;
  }
  // The SQL backends report the unique index's violation, Redis its
  // script's refusal.
  CoreError::Kind unique_refusal_kind() const {
    return is_redis() ? CoreError::Kind::Redis : CoreError::Kind::Storage;
  }
};

}  // namespace kestal::testing
