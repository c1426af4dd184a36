/*
 * Builds the statements that store, list and delete the history of replayed jobs. Rows are looked
 * up and removed by the id of the original job, not of its replay.
 */
#include "kestal/statements/replay.hpp"

#include <array>

namespace kestal::statements {
namespace {
using namespace kestal::sql;
const Table kReplay{"replay_history"};
// The insert fills these columns by position, so a change of order here must be made in
// insert_replay_history() too.
constexpr std::array<std::string_view, 8> kReplayColumns = {
    "id", "original_job_id", "replay_job_id", "replayed_at", "original_result", "replay_result", "original_error",
    "replay_error"};
}  // namespace

Result<Statement> insert_replay_history(Dialect d, const ReplayHistoryEntry& e) {
  return Insert("replay_history", std::span<const std::string_view>(kReplayColumns))
      .values({text(e.id), text(e.original_job_id), text(e.replay_job_id), int8(e.replayed_at),
               opt_bytes(e.original_result), opt_bytes(e.replay_result), opt_text(e.original_error),
               opt_text(e.replay_error)})
      .render(d);
}

// Newest replays come first, so a limit keeps the most recent ones; without a limit every replay
// of the job is returned.
Statement select_replay_history_for_job(Dialect d, std::string_view original_job_id,
                                        std::optional<std::int64_t> limit) {
  auto q = Select("replay_history", kReplay.cols(std::span<const std::string_view>(kReplayColumns)))
               .where(eq(kReplay["original_job_id"], text(original_job_id)))
               .order_by({desc(kReplay["replayed_at"])});
  if (limit) q.limit(*limit);
  return q.render(d);
}

Statement delete_replay_history_for_jobs(Dialect d, std::vector<std::string> original_job_ids) {
  return Delete("replay_history")
      .where(in_list(kReplay["original_job_id"], text_list(std::move(original_job_ids))))
      .render(d);
}

}  // namespace kestal::statements
