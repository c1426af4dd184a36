/*
 * Keeps the execution claims that say which owner runs a job, each with a random epoch that tells
 * one claim from the next. A claim is won by inserting a row: PostgreSQL takes a whole set in one
 * statement, while SQLite inserts them one by one and reads a unique violation as a claim already
 * held. A worker later proves it still holds the job by presenting its attempt, owner and epoch as
 * a fence, checked against the job first and the claim second. Other calls take over, release,
 * purge and list claims, among them those whose owner is no longer live.
 */
#include "kestal/storage/sql_common/claims.hpp"

#include <algorithm>
#include <unordered_map>

#include "kestal/db/transaction.hpp"
#include "kestal/common/random.hpp"
#include "kestal/statements/claims.hpp"
#include "kestal/statements/jobs_listings.hpp"
#include "kestal/statements/jobs_queries.hpp"
#include "kestal/statements/jobs_rows.hpp"
#include "kestal/storage/sql_common/archive.hpp"
#include "kestal/storage/sql_common/purge.hpp"

namespace kestal::storage::sql_common {

namespace st = kestal::statements;
using Epochs = std::vector<std::optional<std::int64_t>>;

// The shift clears the top bit, so the epoch fits a signed column and is never negative: the
// largest input, 2^64-1, becomes 2^63-1.
std::int64_t new_claim_epoch() { return static_cast<std::int64_t>(random_u64() >> 1); }

namespace {

st::ClaimValues claim_values(std::string_view job_id, std::string_view owner, std::int64_t now,
                             std::optional<std::int64_t> epoch) {
  return st::ClaimValues{std::string(job_id), std::string(owner), now, epoch};
}

// One SQLite claim insert: the epoch, none on a unique violation, else the
// error. A unique violation fails only its own statement: an enclosing
// transaction stays open.
Result<std::optional<std::int64_t>> sqlite_insert_claim(SqlConn c, std::string_view job_id, std::string_view owner,
                                                        std::int64_t now) {
  const std::int64_t epoch = new_claim_epoch();
  KESTAL_TRY_ASSIGN(auto stmt, st::insert_execution_claim(sql::Dialect::Sqlite, claim_values(job_id, owner, now, epoch)));
  // try_execute() rather than execute(), because its error still tells a unique violation apart
  // from other failures. Only that one means the claim is taken.
  auto n = c.try_execute(stmt);
  if (n) return std::optional<std::int64_t>(epoch);
  if (n.error().unique_violation()) return std::optional<std::int64_t>();
  return std::unexpected(n.error().core());
}

}  // namespace

// One epoch is drawn per id, at the same index. The statement answers the rows it inserted, which
// claims_won() then matches back to the ids.
sql::Statement postgres_claim_insert(std::span<const std::string> job_ids, std::string_view owner, std::int64_t now) {
  std::vector<std::int64_t> epochs;
  epochs.reserve(job_ids.size());
  for (std::size_t i = 0; i < job_ids.size(); ++i) epochs.push_back(new_claim_epoch());
  return st::insert_execution_claims_returning(std::vector<std::string>(job_ids.begin(), job_ids.end()), owner, now,
                                               std::move(epochs));
}

// Gives one entry per requested id, in request order, empty where the claim was not won. Rows are
// matched by id, so their order does not matter: for ids a, b, c and rows c=9, a=5 the result is
// 5, none, 9.
Result<Epochs> claims_won(std::span<const std::string> job_ids, const db::Rows& answered) {
  std::unordered_map<std::string, std::int64_t> won;
  won.reserve(job_ids.size());
  for (const auto& r : answered) {
    KESTAL_TRY_ASSIGN(auto id, r.text(0));
    KESTAL_TRY_ASSIGN(auto epoch, r.opt_i64(1));
    if (epoch) won.emplace(std::move(id), *epoch);
  }
  Epochs out;
  out.reserve(job_ids.size());
  for (const auto& id : job_ids) {
    auto it = won.find(id);
    out.push_back(it == won.end() ? std::nullopt : std::optional<std::int64_t>(it->second));
  }
  return out;
}

// An empty optional means the job is already claimed, which is not an error. The epoch is handed
// out only once the row is in, since the fence checks compare against the stored one.
Result<std::optional<std::int64_t>> claim_execution(SqlConn c, std::string_view job_id, std::string_view owner,
                                                    std::int64_t now) {
  if (!c.postgres()) return sqlite_insert_claim(c, job_id, owner, now);
  const std::int64_t epoch = new_claim_epoch();
  KESTAL_TRY_ASSIGN(auto n, c.execute(st::insert_execution_claim_if_absent(claim_values(job_id, owner, now, epoch))));
  return n == 1 ? std::optional<std::int64_t>(epoch) : std::nullopt;
}

// The result lines up with `job_ids` by index. An id already claimed leaves an empty entry and the
// rest go on; a real error ends the call, and the caller's transaction must then roll back the
// claims made so far.
Result<Epochs> claim_executions_in_tx(SqlConn tx, std::span<const std::string> job_ids, std::string_view owner,
                                      std::int64_t now) {
  if (job_ids.empty()) return Epochs{};
  if (tx.postgres()) {
    KESTAL_TRY_ASSIGN(auto answered, tx.query(postgres_claim_insert(job_ids, owner, now)));
    return claims_won(job_ids, answered);
  }
  Epochs out;
  out.reserve(job_ids.size());
  for (const auto& id : job_ids) {
    KESTAL_TRY_ASSIGN(auto e, sqlite_insert_claim(tx, id, owner, now));
    out.push_back(e);
  }
  return out;
}

Result<Epochs> claim_executions(SqlConn c, std::span<const std::string> job_ids, std::string_view owner,
                                std::int64_t now) {
  if (job_ids.empty()) return Epochs{};
  return c.write_transaction(db::TxMode::Immediate,
                             [&](SqlConn tx) { return claim_executions_in_tx(tx, job_ids, owner, now); });
}

// The statement is given the owner the caller believes holds the claim, and only one changed row
// counts as success. If the claim has gone or moved to someone else, the answer is empty. The new
// epoch replaces the old one together with the owner, so a fence made from the earlier claim no
// longer matches.
Result<std::optional<std::int64_t>> reclaim_execution(SqlConn c, std::string_view job_id,
                                                      std::string_view expected_owner, std::string_view new_owner,
                                                      std::int64_t now) {
  const std::int64_t epoch = new_claim_epoch();
  auto n = c.execute(st::reclaim_execution_claim(c.dialect(), new_owner, now, epoch, job_id, expected_owner));
  if (!n) return std::unexpected(n.error());
  return *n == 1 ? std::optional<std::int64_t>(epoch) : std::nullopt;
}

// The claim is deleted by job id alone, so a given namespace is checked first by looking the job
// up. A job not found there leaves the claim in place and still answers success.
Result<void> clear_execution_claim(SqlConn c, std::string_view job_id, const std::optional<std::string>& ns) {
  if (ns) {
    auto job = get_job(c, job_id, ns);
    if (!job) return std::unexpected(job.error());
    if (!*job) return {};
  }
  auto n = c.execute(st::delete_execution_claim(c.dialect(), job_id));
  if (!n) return std::unexpected(n.error());
  return {};
}

Result<std::uint64_t> purge_execution_claims(SqlConn c, std::int64_t cutoff) {
  auto n = c.execute(st::delete_stale_execution_claims(c.dialect(), cutoff));
  if (!n) return std::unexpected(n.error());
  return static_cast<std::uint64_t>(*n);
}

// Answers the job's namespace when the fence holds. The attempt is judged before the claim, so a
// job that has moved on is refused whatever its claim says. A claim with another owner or epoch
// gives ClaimLost. A missing claim does not break the fence: the attempt state alone decides, and
// with `recreate` the row is put back under the fence's own epoch.
Result<std::optional<std::string>> check_fence_in_tx(SqlConn c, const Fence& f, FenceMode mode, std::int64_t now) {
  // `recreate` asks for the same read as `lock`, because that mode may insert a claim on the
  // strength of the state read here.
  auto state_rows = c.query(st::select_job_attempt_state(c.dialect(), f.job_id, mode.lock || mode.recreate));
  if (!state_rows) return std::unexpected(state_rows.error());
  auto state = st::read_attempt_state(*state_rows);
  if (!state) return std::unexpected(state.error());
  if (auto held = st::check_attempt_state(*state, f.job_id, f.attempt, f.ns); !held)
    return std::unexpected(held.error());

  auto claim_rows = c.query(st::select_execution_claim(c.dialect(), f.job_id));
  if (!claim_rows) return std::unexpected(claim_rows.error());
  if (const db::Row* claim = first_row(*claim_rows)) {
    auto owner = claim->text(0);
    auto epoch = claim->opt_i64(1);
    if (!owner) return std::unexpected(owner.error());
    if (!epoch) return std::unexpected(epoch.error());
    if (!claim_admits(*owner, *epoch, f.owner, f.epoch)) return std::unexpected(CoreError::claim_lost(f.job_id));
  } else if (mode.recreate) {
    // The claim was released or purged while the attempt still holds the job.
    auto n = c.execute(st::insert_execution_claim(c.dialect(), claim_values(f.job_id, f.owner, now, f.epoch)));
    if (!n) return std::unexpected(n.error());
  }
  // Relies on check_attempt_state() above having refused an empty state.
  return (*state)->namespace_;
}

// The sense is inverted: true means the claim is lost, false that the fence holds. Any other
// failure stays an error, so a caller cannot mistake a broken read for a lost claim. The time
// passed is 0 because it is used only when a claim is recreated.
Result<bool> check_fence(SqlConn c, const Fence& f) {
  auto r = check_fence_in_tx(c, f, FenceMode{}, 0);
  if (r) return false;
  if (r.error().kind() == CoreError::Kind::ClaimLost) return true;
  return std::unexpected(r.error());
}

// Pairs each orphaned job with the owner named in its claim. An empty list of live workers answers
// nothing, since otherwise every claim would look orphaned.
Result<std::vector<std::pair<Job, std::string>>> list_orphaned_claims(SqlConn c,
                                                                      std::span<const std::string> live_worker_ids,
                                                                      const std::optional<std::string>& ns) {
  std::vector<std::pair<Job, std::string>> out;
  if (live_worker_ids.empty()) return out;
  auto rows = c.query(st::select_claims_not_held_by(
      c.dialect(), std::vector<std::string>(live_worker_ids.begin(), live_worker_ids.end())));
  if (!rows) return std::unexpected(rows.error());
  std::unordered_map<std::string, std::string> owners;
  std::vector<std::string> ids;
  for (const auto& r : *rows) {
    auto id = r.text(0);
    auto owner = r.text(1);
    if (!id) return std::unexpected(id.error());
    if (!owner) return std::unexpected(owner.error());
    // The id is copied here before the next line moves it into the map.
    ids.push_back(*id);
    owners.emplace(std::move(*id), std::move(*owner));
  }
  // Ids go out in chunks to bound the size of each statement. The owner comes from the first read,
  // and this function opens no transaction around the two, so a claim may change in between.
  // Passing that owner to reclaim_execution() as the expected one catches this.
  for (const auto& chunk : chunk_ids(ids, kIdChunk)) {
    auto job_rows = c.query(st::select_orphaned_claim_jobs(c.dialect(), chunk, ns));
    if (!job_rows) return std::unexpected(job_rows.error());
    auto jobs = st::read_job_summaries(*job_rows);
    if (!jobs) return std::unexpected(jobs.error());
    for (auto& j : *jobs) {
      auto it = owners.find(j.id);
      if (it == owners.end()) continue;
      std::string owner = it->second;
      out.emplace_back(std::move(j), std::move(owner));
    }
  }
  return out;
}

Result<std::vector<OwnedClaim>> list_claims_of(SqlConn c, std::string_view owner, std::int64_t since,
                                               const std::optional<std::string>& ns, std::size_t limit) {
  std::vector<OwnedClaim> out;
  if (limit == 0) return out;
  // The statement takes a signed limit, so a larger value is capped instead of turning negative.
  const auto most = static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX));
  KESTAL_TRY_ASSIGN(auto rows, c.query(st::select_claims_of_owner(c.dialect(), owner, since, ns, most)));
  out.reserve(rows.size());
  for (const auto& r : rows) {
    db::RowReader rd;
    // The fields are filled from columns 0, 2 and 1, in that order, because the statement's column
    // order differs from the struct's.
    OwnedClaim claim{rd(r.text(0)), rd(r.i32(2)), rd(r.opt_i64(1))};
    if (rd.failed()) return std::unexpected(rd.error());
    out.push_back(std::move(claim));
  }
  return out;
}

// Ids without a claim are simply left out, so the result can be shorter than `ids` and must not be
// matched to it by index.
Result<std::vector<std::string>> claimed_job_ids(SqlConn c, std::span<const std::string> ids) {
  std::vector<std::string> out;
  for (const auto& chunk : chunk_ids(ids, kIdChunk)) {
    auto rows = c.query(st::select_claimed_job_ids(c.dialect(), chunk));
    if (!rows) return std::unexpected(rows.error());
    auto got = read_texts(*rows);
    if (!got) return std::unexpected(got.error());
    out.insert(out.end(), got->begin(), got->end());
  }
  return out;
}

}  // namespace kestal::storage::sql_common
