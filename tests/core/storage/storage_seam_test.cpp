// The storage handle over each backend: opening, and the lock renewal the
// scheduler's elections stand on.
#include <gtest/gtest.h>

#include "backend_fixtures.hpp"
#include "kestal/storage/reaper.hpp"

namespace kestal {
namespace {

using testing::BackendTest;

// Checks on each backend that looking up an unknown job succeeds with an empty optional, and that
// a named lock can be extended by its holder while a second owner is refused.
class StorageSeamTest : public BackendTest {};

TEST_P(StorageSeamTest, UnknownJobIsNoneNotError) {
  auto got = storage().get_job("no-such-job", std::nullopt);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(got->has_value());
}

TEST_P(StorageSeamTest, HolderRenewsAndOthersWaitForExpiry) {
  auto first = acquire_or_extend_lock(storage(), "kestal:retention", "a", 300000);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(*first);
  auto renewed = acquire_or_extend_lock(storage(), "kestal:retention", "a", 300000);
  ASSERT_TRUE(renewed) << renewed.error().message();
  EXPECT_TRUE(*renewed);
  // The renewal above still holds the lock, so "b" gets a successful result carrying false: losing
  // an election is not an error.
  auto other = acquire_or_extend_lock(storage(), "kestal:retention", "b", 300000);
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_FALSE(*other);
}

KESTAL_ALL_BACKENDS(StorageSeamTest);

}  // namespace
}  // namespace kestal
