// The count a bulk cancellation cut part way gives on PostgreSQL, where the
// answer of a batch's COMMIT can be lost after the batch committed: the
// error then says that its count is a lower bound, and the store holds more.
// (The exact count of a call cut between batches: bulk_steps_test.cpp; Redis:
// redis_cascade_steps_test.cpp.)
#include <gtest/gtest.h>

#include <string>

#include "assert_ok.hpp"
#include "db_fixtures.hpp"
#include "kestal/storage/open.hpp"
#include "kestal/storage/sql_common/bulk_steps.hpp"
#include "pg_relay.hpp"

namespace kestal::storage {
namespace {

TEST(BulkProgressOnPostgres, APurgeWhoseCommitsAnswerIsLostSaysItsCountIsALowerBound) {
  testing::PostgresDb db;
  KESTAL_REQUIRE_POSTGRES(db);
  constexpr std::uint64_t kQueued = 12;
  auto direct = open_postgres(db.url(), testing::test_pool_options(db::postgres_pool_options(2)), db.schema(), false);
  ASSERT_OK(direct);
  for (std::uint64_t i = 0; i < kQueued; ++i) {
    NewJob n;
    n.queue = "doomed";
    n.task_name = "t";
    n.payload = Bytes{'p'};
    ASSERT_OK((*direct)->insert_job(n));
  }
  // Batches of 3, each its own transaction; the answer of the second one's
  // COMMIT is dropped once the server has committed it.
  struct SmallBatches {
    SmallBatches() { sql_common::set_bulk_step_hooks({3, {}}); }
    ~SmallBatches() { sql_common::set_bulk_step_hooks({}); }
  } small;
  testing::PgRelay relay(db.url());
  ASSERT_TRUE(relay.ok()) << db.url();
  auto through = open_postgres(relay.url(), testing::test_pool_options(db::postgres_pool_options(1)), db.schema(), false);
  ASSERT_OK(through);
  relay.arm(testing::PgRelay::Cut::answer_of_commit(2));
  auto cut = (*through)->purge_queue("doomed");
  ASSERT_FALSE(cut) << "the relay cut nothing";
  EXPECT_TRUE(cut.error().answer_lost());
  const std::string said = cut.error().message();
  const std::string lead = "; purge_queue had cancelled at least ";
  const auto at = said.find(lead);
  ASSERT_NE(at, std::string::npos) << said;
  EXPECT_NE(said.find(" jobs before that; calling it again cancels the rest"), std::string::npos) << said;
  const std::uint64_t counted = std::stoull(said.substr(at + lead.size()));
  ASSERT_OK_AND_ASSIGN(const auto left, (*direct)->count_pending_by_queue("doomed"));
  // The batch whose answer was lost committed: the store holds more than the count.
  EXPECT_LT(counted, kQueued - left);

  ASSERT_OK_AND_ASSIGN(const auto again, (*direct)->purge_queue("doomed"));
  EXPECT_EQ(again, left);
  ASSERT_OK_AND_ASSIGN(const auto none, (*direct)->count_pending_by_queue("doomed"));
  EXPECT_EQ(none, 0u);
}

}  // namespace
}  // namespace kestal::storage
