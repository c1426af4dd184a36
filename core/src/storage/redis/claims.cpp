// Dequeue and batch claim of RedisStorage: one claim_jobs script call moves
// the due jobs of the queues from Pending to Running and hands back their
// documents (see scripts/claim_jobs.lua for the walk).
#include <hiredis/hiredis.h>

#include <fmt/format.h>

#include "documents.hpp"
#include "job_scripts.hpp"
#include "kestal/common/clock.hpp"
#include "kestal/common/log.hpp"
#include "kestal/common/random.hpp"
#include "kestal/storage/claim_hooks.hpp"
#include "redis_storage.hpp"
#include "pool.hpp"

namespace kestal::storage::redis {

namespace {

// Members a single dequeue examines per queue; a batch examines four per job
// still wanted, at most 400 (the script's own rule, asked for with 0).
constexpr std::string_view kSingleWindow = "100";
constexpr std::string_view kBatchWindow = "0";
// The least time a job whose dependencies are not met waits before the walk
// looks at it again (a completing dependency wakes it at once), and the most
// such jobs one walk of a queue sets aside.
constexpr std::string_view kRecheckMs = "1000";
constexpr std::string_view kParkLimit = "1000";

}  // namespace

Result<std::vector<Job>> RedisStorage::claim_due(std::span<const std::string> queues, std::int64_t now,
                                                 const std::optional<std::string>& ns, std::uint64_t limit,
                                                 bool single) {
  KESTAL_TRY_ASSIGN(auto got, claim_due_leased(queues, now, ns, limit, single, std::nullopt));
  return std::move(got.jobs);
}

Result<LeasedJobs> RedisStorage::claim_due_leased(std::span<const std::string> queues, std::int64_t now,
                                                  const std::optional<std::string>& ns, std::uint64_t limit,
                                                  bool single, std::optional<std::string_view> owner) {
  LeasedJobs out;
  out.epochs = std::vector<std::optional<std::int64_t>>{};
  std::vector<Job>& claimed = out.jobs;
  if (queues.empty() || limit == 0) return out;
  std::vector<std::string> argv{keys_.prefix(),
                                fmt::format("{}", now),
                                namespace_json(ns),
                                fmt::format("{}", limit),
                                std::string(single ? kSingleWindow : kBatchWindow),
                                std::string(kRecheckMs),
                                std::string(kParkLimit),
                                fmt::format("{}", queues.size())};
  argv.insert(argv.end(), queues.begin(), queues.end());
  std::vector<std::int64_t> epochs;
  if (owner) {
    argv.emplace_back(*owner);
    argv.push_back(fmt::format("{}", now_ms()));
    epochs.reserve(limit);
    for (std::uint64_t i = 0; i < limit; ++i) {
      epochs.push_back(static_cast<std::int64_t>(random_u64() >> 1));
      argv.push_back(fmt::format("{}", epochs.back()));
    }
  }
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  KESTAL_TRY_ASSIGN(auto r, eval(*conn, claim_jobs_script(), {}, argv));
  if (r->type != REDIS_REPLY_ARRAY || r->elements != 5 || r->element[0]->type != REDIS_REPLY_STRING ||
      r->element[1]->type != REDIS_REPLY_ARRAY || r->element[2]->type != REDIS_REPLY_ARRAY ||
      r->element[2]->elements != r->element[1]->elements || r->element[3]->type != REDIS_REPLY_ARRAY ||
      r->element[4]->type != REDIS_REPLY_ARRAY ||
      (owner && r->element[4]->elements != r->element[1]->elements))
    return std::unexpected(CoreError::redis("claim_jobs answered an unexpected reply"));
  const redisReply& docs = *r->element[1];
  const redisReply& ids = *r->element[2];
  const redisReply& aside = *r->element[3];
  const redisReply& leases = *r->element[4];
  if (owner && docs.elements > 0) KESTAL_TRY(check_claim_answer());
  for (std::size_t i = 0; i + 1 < aside.elements; i += 2) {
    KESTAL_TRY_ASSIGN(auto id, text_of(*aside.element[i]));
    KESTAL_TRY_ASSIGN(auto reason, text_of(*aside.element[i + 1]));
    KESTAL_WARN("kestal_core::storage", "job {} could not be read and was set aside: {}", escaped(id), reason);
  }
  claimed.reserve(docs.elements);
  if (owner) out.epochs->reserve(docs.elements);
  std::optional<CoreError> failed;
  if (r->element[0]->len > 0)
    failed = CoreError::redis(fmt::format("claim failed: {}", std::string_view(r->element[0]->str, r->element[0]->len)));
  for (std::size_t i = 0; i < docs.elements; ++i) {
    KESTAL_TRY_ASSIGN(auto text, text_of(*docs.element[i]));
    auto job = parse_job(text);
    if (!job) {
      // Claimed, but its document does not decode: it leaves Running for the
      // set of unreadable jobs instead of failing the claim of the others.
      KESTAL_TRY_ASSIGN(auto id, text_of(*ids.element[i]));
      KESTAL_WARN("kestal_core::storage", "job {} could not be read and was set aside: {}", escaped(id),
                  job.error().message());
      KESTAL_TRY(eval(*conn, claim_set_aside_script(), {},
                      {keys_.prefix(), id, fmt::format("{}", now), fmt::format("{}", cascade_tuning().step)}));
      continue;
    }
    claimed.push_back(std::move(*job));
    if (owner) {
      const redisReply& lease = *leases.element[i];
      const bool won = lease.type == REDIS_REPLY_INTEGER && lease.integer == 1;
      out.epochs->push_back(won ? std::optional<std::int64_t>(epochs[i]) : std::nullopt);
    }
  }
  if (failed) {
    // The jobs already moved to Running go to the caller, who runs or
    // returns them; nobody else would until their claim timed out.
    if (claimed.empty()) return std::unexpected(std::move(*failed));
    KESTAL_WARN("kestal_core::storage", "claim failed part way, returning the {} jobs already claimed: {}",
                claimed.size(), failed->message());
  }
  return out;
}

Result<std::optional<Job>> RedisStorage::dequeue_from(std::string_view queue, std::int64_t now,
                                                      const std::optional<std::string>& ns) {
  const std::string q(queue);
  KESTAL_TRY_ASSIGN(auto got, claim_due(std::span<const std::string>(&q, 1), now, ns, 1, true));
  if (got.empty()) return std::optional<Job>{};
  return std::optional<Job>(std::move(got.front()));
}

Result<std::vector<Job>> RedisStorage::claim_batch(std::span<const std::string> queues, std::int64_t now,
                                                   const std::optional<std::string>& ns, std::uint64_t limit,
                                                   const LifoQueues&) {
  return claim_due(queues, now, ns, limit, false);
}

Result<LeasedJobs> RedisStorage::claim_leased(std::span<const std::string> queues, std::int64_t now,
                                              const std::optional<std::string>& ns, std::uint64_t limit,
                                              const LifoQueues&, std::string_view owner, bool single) {
  if (!single) return claim_due_leased(queues, now, ns, limit, false, owner);
  // Queue by queue, as dequeue walks them.
  for (const auto& queue : queues) {
    auto one = claim_due_leased(std::span<const std::string>(&queue, 1), now, ns, 1, true, owner);
    if (!one || !one->jobs.empty()) return one;
  }
  LeasedJobs none;
  none.epochs = std::vector<std::optional<std::int64_t>>{};
  return none;
}

}  // namespace kestal::storage::redis
