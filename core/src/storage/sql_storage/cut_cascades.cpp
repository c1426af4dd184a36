// The maintenance's share of the cascades that calls cut short left part way
// on SqlStorage: taken over once their lease ran out, and run for a slice of
// time.
#include "sql_storage.hpp"

#include <chrono>

#include "kestal/storage/sql_common/dependencies.hpp"

namespace kestal::storage {

namespace {

// Steps given to the cascades at each take-over: one taken up again passes
// what it had ended before at the cost of reads, so it gets several at once.
constexpr std::size_t kStepsPerTake = 8;

}  // namespace

Result<CutCascades> SqlStorage::finish_cut_cascades(std::int64_t now, std::chrono::milliseconds budget) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + budget;
  CutCascades out;
  return with_conn([&](sql_common::SqlConn c) -> Result<CutCascades> {
    do {
      std::size_t steps = kStepsPerTake;
      KESTAL_TRY(sql_common::finish_cascades_left(c, now, out.cancelled, &steps));
      // Steps to spare: every cascade whose lease had run out is done.
      out.left = steps == 0;
    } while (out.left && Clock::now() < until);
    return out;
  });
}

}  // namespace kestal::storage
