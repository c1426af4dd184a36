/*
 * Gathers the figures behind a per-subscription backlog report. Four reads run in turn, for
 * subscriptions, job counts by status, backlog ages and dead-letter counts, and the decoded lists
 * are then moved into one assembling function together with `now`. The first failing read or
 * decode ends the call, so a partial report is never returned.
 */
#include "kestal/storage/sql_common/topics_backlog.hpp"

#include "kestal/model/job.hpp"
#include "kestal/statements/dead_letters.hpp"
#include "kestal/statements/jobs_queries.hpp"
#include "kestal/statements/jobs_rows.hpp"
#include "kestal/statements/topics_subscriptions.hpp"
#include "kestal/storage/sql_common/topics_rows.hpp"

namespace kestal::storage::sql_common {

namespace st = kestal::statements;

namespace {

Result<st::SubscriptionDeadCount> read_dead_count(const db::Row& r) {
  RowReader rd;
  // The first column is read as optional, so a null there is accepted, while a null in the name or
  // count column is left to the reader's failure check.
  st::SubscriptionDeadCount d{rd(r.opt_text(0)), rd(r.text(1)), rd(r.i64(2))};
  if (rd.failed()) return std::unexpected(rd.error());
  return d;
}

}  // namespace

Result<std::vector<st::SubscriptionBacklog>> topic_backlog_stats(SqlConn c, std::int64_t now) {
  const auto d = c.dialect();
  KESTAL_TRY_ASSIGN(auto sub_rows, c.query(st::select_subscriptions(d)));
  KESTAL_TRY_ASSIGN(auto subs, read_all<SubEntry>(sub_rows, read_subscription));

  // Only pending and running jobs are asked for; jobs in other statuses do not enter these counts.
  // The enum values are cast because the statement takes the stored integers.
  KESTAL_TRY_ASSIGN(auto count_rows, c.query(st::count_subscription_jobs_by_status(
      d, {static_cast<std::int32_t>(JobStatus::Pending), static_cast<std::int32_t>(JobStatus::Running)})));
  KESTAL_TRY_ASSIGN(auto counts, st::read_subscription_status_counts(count_rows));

  KESTAL_TRY_ASSIGN(auto age_rows, c.query(st::select_subscription_backlog_age(d)));
  KESTAL_TRY_ASSIGN(auto ages, st::read_backlog_ages(age_rows));

  KESTAL_TRY_ASSIGN(auto dead_rows, c.query(st::count_dead_letters_by_subscription(d)));
  KESTAL_TRY_ASSIGN(auto dead, read_all<st::SubscriptionDeadCount>(dead_rows, read_dead_count));

  return st::assemble_topic_backlog_stats(std::move(subs), std::move(counts), std::move(ages), std::move(dead),
                                          now);
}

}  // namespace kestal::storage::sql_common
