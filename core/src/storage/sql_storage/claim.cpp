// Claiming due jobs: dequeue and claim_batch of SqlStorage. One connection
// serves the whole call; each queue is claimed in its own transaction, so a
// batch over many queues holds SQLite's write lock one queue at a time.
#include "sql_storage.hpp"

#include <algorithm>

#include "kestal/common/clock.hpp"
#include "kestal/common/log.hpp"
#include "kestal/statements/jobs_queries.hpp"
#include "kestal/storage/claim_hooks.hpp"
#include "kestal/storage/sql_common/claim_jobs.hpp"

namespace kestal::storage {

using sql_common::SqlConn;

namespace {

Result<std::vector<Job>> claim_from(SqlConn c, std::string_view queue, std::int64_t now,
                                    const std::optional<std::string>& ns, std::uint64_t wanted,
                                    std::int64_t scan_limit, const LifoQueues& lifo, bool probe) {
  // On SQLite an idle poll stays a reader: the write lock is taken only when
  // something is due.
  if (probe && !c.postgres()) {
    KESTAL_TRY_ASSIGN(const bool due, sql_common::has_due_job(c, queue, now, ns));
    if (!due) return std::vector<Job>{};
  }
  const sql_common::QueueClaim claim{std::string(queue), now, ns, scan_limit, wanted,
                                     lifo.contains(std::string(queue))};
  return sql_common::claim_queue(c, claim);
}

// claim_from with the execution claims taken in the claim's transaction.
Result<sql_common::LeasedQueueClaim> claim_leased_from(SqlConn c, std::string_view queue, std::int64_t now,
                                                       const std::optional<std::string>& ns, std::uint64_t wanted,
                                                       std::int64_t scan_limit, const LifoQueues& lifo,
                                                       std::string_view owner, std::int64_t claimed_at,
                                                       bool probe) {
  if (probe && !c.postgres()) {
    KESTAL_TRY_ASSIGN(const bool due, sql_common::has_due_job(c, queue, now, ns));
    if (!due) return sql_common::LeasedQueueClaim{};
  }
  const sql_common::QueueClaim claim{std::string(queue), now, ns, scan_limit, wanted,
                                     lifo.contains(std::string(queue))};
  return sql_common::claim_queue_leased(c, claim, owner, claimed_at);
}

// Past three, claims side by side gained nothing measurable on a PostgreSQL
// that syncs each commit.
constexpr std::size_t kMostClaimsSideBySide = 3;

std::string hint_key(std::string_view queue, const std::optional<std::string>& ns) {
  std::string key(queue);
  if (ns) {
    key.push_back('\0');
    key += *ns;
  }
  return key;
}

}  // namespace

bool SqlStorage::probe_first(std::string_view queue, const std::optional<std::string>& ns) const {
  if (postgres()) return false;
  auto& hints = due_hints_->get();
  std::lock_guard lock(hints.mutex);
  return !hints.busy.contains(hint_key(queue, ns));
}

void SqlStorage::claimed(std::string_view queue, const std::optional<std::string>& ns, bool found) const {
  if (postgres()) return;
  auto& hints = due_hints_->get();
  std::lock_guard lock(hints.mutex);
  if (found)
    hints.busy.insert(hint_key(queue, ns));
  else
    hints.busy.erase(hint_key(queue, ns));
}

std::size_t SqlStorage::claims_side_by_side() const {
  // SQLite takes one writer at a time. On PostgreSQL a third of the pool, at
  // most three: the rest stays for the result writes and the tasks' own calls.
  const auto* pg = std::get_if<PostgresStorage>(&backend_);
  if (!pg) return 1;
  return std::clamp<std::size_t>(pg->pool()->max_size() / 3, 1, kMostClaimsSideBySide);
}

Result<LeasedJobs> SqlStorage::claim_leased(std::span<const std::string> queues, std::int64_t now,
                                            const std::optional<std::string>& ns, std::uint64_t limit,
                                            const LifoQueues& lifo, std::string_view owner, bool single) {
  if (single) limit = 1;
  LeasedJobs out;
  out.epochs = std::vector<std::optional<std::int64_t>>{};
  if (queues.empty() || limit == 0) return out;
  const std::int64_t claimed_at = now_ms();
  return with_conn([&](SqlConn c) -> Result<LeasedJobs> {
    for (const auto& queue : queues) {
      if (out.jobs.size() >= limit) break;
      const std::uint64_t wanted = limit - out.jobs.size();
      const std::int64_t scan = single ? statements::kSingleClaimScanLimit : statements::claim_scan_limit(wanted);
      auto got = claim_leased_from(c, queue, now, ns, wanted, scan, lifo, owner, claimed_at, probe_first(queue, ns));
      if (got) claimed(queue, ns, !got->jobs.empty());
      if (got && !got->jobs.empty())
        if (auto answered = check_claim_answer(); !answered) got = std::unexpected(std::move(answered.error()));
      if (!got) {
        // As claim_batch: the earlier queues' claims are committed and go to
        // the caller; a single claim's error is the first queue's own.
        if (out.jobs.empty()) return std::unexpected(std::move(got.error()));
        KESTAL_WARN("kestal_core::storage", "claim from queue '{}' failed, returning the {} jobs already claimed: {}",
                    escaped(queue), out.jobs.size(), got.error().message());
        out.later_error = std::move(got.error());
        return std::move(out);
      }
      for (auto& j : got->jobs) out.jobs.push_back(std::move(j));
      for (auto& e : got->epochs) out.epochs->push_back(e);
    }
    return std::move(out);
  });
}

Result<std::optional<Job>> SqlStorage::dequeue(std::span<const std::string> queues, std::int64_t now,
                                               const std::optional<std::string>& ns, const LifoQueues& lifo) {
  if (queues.empty()) return std::optional<Job>{};
  return with_conn([&](SqlConn c) -> Result<std::optional<Job>> {
    for (const auto& queue : queues) {
      KESTAL_TRY_ASSIGN(auto got, claim_from(c, queue, now, ns, 1, statements::kSingleClaimScanLimit, lifo,
                                             probe_first(queue, ns)));
      claimed(queue, ns, !got.empty());
      if (!got.empty()) return std::optional<Job>(std::move(got.front()));
    }
    return std::optional<Job>{};
  });
}

Result<std::vector<Job>> SqlStorage::claim_batch(std::span<const std::string> queues, std::int64_t now,
                                                 const std::optional<std::string>& ns, std::uint64_t limit,
                                                 const LifoQueues& lifo) {
  if (queues.empty() || limit == 0) return std::vector<Job>{};
  return with_conn([&](SqlConn c) -> Result<std::vector<Job>> {
    std::vector<Job> collected;
    for (const auto& queue : queues) {
      if (collected.size() >= limit) break;
      const std::uint64_t wanted = limit - collected.size();
      auto got = claim_from(c, queue, now, ns, wanted, statements::claim_scan_limit(wanted), lifo,
                            probe_first(queue, ns));
      if (got) claimed(queue, ns, !got->empty());
      if (!got) {
        // The earlier queues' claims are committed: hand them to the caller
        // rather than leave them Running with nobody to run them.
        if (collected.empty()) return std::unexpected(std::move(got.error()));
        KESTAL_WARN("kestal_core::storage", "claim from queue '{}' failed, returning the {} jobs already claimed: {}",
                    escaped(queue), collected.size(), got.error().message());
        return collected;
      }
      for (auto& j : *got) collected.push_back(std::move(j));
    }
    return collected;
  });
}

}  // namespace kestal::storage
