// Execution claims and the result fence of RedisStorage. A claim is the
// string exec_claim:<id> = "<owner>:<claimed ms>.<epoch>" with a 24-hour
// expiry, indexed by claim time in exec_claims:by_time; the owner is the text
// before the value's last ':'.
#include <hiredis/hiredis.h>

#include <algorithm>

#include <fmt/format.h>

#include "documents.hpp"
#include "job_scripts.hpp"
#include "kestal/common/clock.hpp"
#include "kestal/common/random.hpp"
#include "redis_storage.hpp"
#include "pool.hpp"
#include "reads.hpp"

namespace kestal::storage::redis {

namespace {

// Shifting the 64-bit random value right by one clears the sign bit, so the cast can't give a
// negative epoch: the largest input, 2^64 - 1, becomes 2^63 - 1, the top of the std::int64_t
// range.
std::int64_t new_epoch() { return static_cast<std::int64_t>(random_u64() >> 1); }

// Claims read per page when purging.
constexpr std::int64_t kPurgePage = 500;

}  // namespace

// Takes a batch of one: the span points at the local copy, which outlives the call.
// claim_executions answers one slot per id, so front() exists here.
Result<std::optional<std::int64_t>> RedisStorage::claim_execution(std::string_view job_id, std::string_view owner) {
  const std::string id(job_id);
  KESTAL_TRY_ASSIGN(auto got, claim_executions(std::span<const std::string>(&id, 1), owner));
  return got.front();
}

// Gives one slot per id in input order: the new epoch where the claim was won, nullopt where it
// was not. An empty batch returns before a connection is taken.
Result<std::vector<std::optional<std::int64_t>>> RedisStorage::claim_executions(std::span<const std::string> job_ids,
                                                                                std::string_view owner) {
  std::vector<std::optional<std::int64_t>> out;
  if (job_ids.empty()) return out;
  const auto id_of = [](const std::string& id) -> std::string_view { return id; };
  if (!std::all_of(job_ids.begin(), job_ids.end(), [](const std::string& id) { return is_job_id(id); })) {
    // Text that is no job id names no job to claim; the others are claimed
    // as asked.
    return answering_foreign_ids(
        job_ids, id_of, std::optional<std::int64_t>{},
        [&](std::span<const std::string> real) -> Result<std::vector<std::optional<std::int64_t>>> {
          // This call re-enters the function with the real ids alone, so the all_of test passes
          // and the second pass goes on to the script.
          if (!real.empty()) return claim_executions(real, owner);
          KESTAL_TRY(pool_->acquire());  // an outage is told as for any id
          return std::vector<std::optional<std::int64_t>>{};
        });
  }
  // Epochs are drawn here, before it is known which claims win, and kept so that a win at position
  // i can be answered with epochs[i]. The epoch sent for a lost claim is dropped.
  std::vector<std::int64_t> epochs;
  epochs.reserve(job_ids.size());
  // Three shared arguments come first, then an id and its epoch for each job, so two jobs make 3 +
  // 2 * 2 = 7 arguments. The script reads them by position, so this order must change together
  // with it.
  std::vector<std::string> argv{keys_.prefix(), std::string(owner), fmt::format("{}", now_ms())};
  argv.reserve(3 + 2 * job_ids.size());
  for (const auto& id : job_ids) {
    epochs.push_back(new_epoch());
    argv.push_back(id);
    argv.push_back(fmt::format("{}", epochs.back()));
  }
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  KESTAL_TRY_ASSIGN(auto r, eval(*conn, claim_executions_script(), {}, argv));
  // The size check is what makes indexing r->element and epochs by the same i valid below.
  if (r->type != REDIS_REPLY_ARRAY || r->elements != job_ids.size())
    return std::unexpected(CoreError::redis("claim_executions answered an unexpected reply"));
  out.reserve(job_ids.size());
  for (std::size_t i = 0; i < job_ids.size(); ++i) {
    const redisReply& e = *r->element[i];
    // Anything but the integer 1 counts as not won, so an element of another type gives nullopt
    // for that job alone and does not fail the batch.
    const bool won = e.type == REDIS_REPLY_INTEGER && e.integer == 1;
    out.push_back(won ? std::optional<std::int64_t>(epochs[i]) : std::nullopt);
  }
  return out;
}

Result<std::optional<std::int64_t>> RedisStorage::reclaim_execution(std::string_view job_id,
                                                                    std::string_view expected_owner,
                                                                    std::string_view new_owner) {
  const std::int64_t epoch = new_epoch();
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  // Tested after acquire so that an unreachable server is reported as an error even for text that
  // is no job id.
  if (!is_job_id(job_id)) return std::optional<std::int64_t>{};
  // The expected owner and the new one go to the server in a single script, so the comparison and
  // the renewal are not split over two round trips. The epoch drawn above is handed out only when
  // the script reports a renewal.
  KESTAL_TRY_ASSIGN(auto renewed, script_flag(eval(*conn, claim_renew_script(), {},
                                                   {keys_.prefix(), std::string(job_id), std::string(expected_owner),
                                                    std::string(new_owner), fmt::format("{}", now_ms()),
                                                    fmt::format("{}", epoch)})));
  return renewed ? std::optional<std::int64_t>(epoch) : std::nullopt;
}

Result<void> RedisStorage::clear_execution_claim(std::string_view job_id, const std::optional<std::string>& ns) {
  // With a namespace given, the job must be found in it first; if it is not, the claim stays and
  // the call still succeeds. Without one, the claim is cleared with no look at the job.
  if (ns) {
    KESTAL_TRY_ASSIGN(auto job, get_job(job_id, ns));
    if (!job) return {};
  }
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  if (!is_job_id(job_id)) return {};
  // The claim key and its entry in the time index go together, so that the index does not keep
  // naming a claim that was cleared.
  return run_pipeline(*conn, {{"DEL", keys_.key({"exec_claim", job_id})},
                              {"ZREM", keys_.key({"exec_claims", "by_time"}), std::string(job_id)}});
}

Result<std::uint64_t> RedisStorage::purge_execution_claims(std::int64_t cutoff) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  std::uint64_t removed = 0;
  // Number of claims the script has seen but left in place. It is sent with each call, so the next
  // page starts past them; removed claims are not counted, as they no longer take up a position.
  std::int64_t kept = 0;
  const std::string cutoff_text = score_text(cutoff);
  for (;;) {
    KESTAL_TRY_ASSIGN(auto r, eval(*conn, purge_claims_script(), {},
                                   {keys_.prefix(), cutoff_text, fmt::format("{}", kept),
                                    fmt::format("{}", kPurgePage)}));
    if (r->type != REDIS_REPLY_ARRAY || r->elements != 2)
      return std::unexpected(CoreError::redis("purge_claims answered an unexpected reply"));
    KESTAL_TRY_ASSIGN(auto gone, integer_of(*r->element[0]));
    KESTAL_TRY_ASSIGN(auto seen, integer_of(*r->element[1]));
    removed += static_cast<std::uint64_t>(gone);
    // If a page sees 500 claims and removes 480, kept grows by 20. A page with fewer than 500 seen
    // is the last one.
    kept += seen - gone;
    if (seen < kPurgePage) return removed;
  }
}

// The answer is the inverse of the script's flag: false while the attempt still holds the job,
// true once it does not.
Result<bool> RedisStorage::check_fence(std::string_view job_id, const Attempt& attempt,
                                       const std::optional<std::string>& ns) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  if (!is_job_id(job_id)) return true;  // no job, so no attempt holds it
  // A missing epoch or namespace is sent as an empty string, which keeps the argument count fixed
  // at six.
  KESTAL_TRY_ASSIGN(auto holds, script_flag(eval(*conn, fence_check_script(), {},
                                                 {keys_.prefix(), std::string(job_id), attempt.owner,
                                                  fmt::format("{}", attempt.number),
                                                  attempt.epoch ? fmt::format("{}", *attempt.epoch) : std::string(),
                                                  ns ? namespace_json(ns) : std::string()})));
  return !holds;
}

}  // namespace kestal::storage::redis
