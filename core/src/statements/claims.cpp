/*
 * Builds the statements that record which worker holds a job, and that check, take over, list and
 * remove those claims. A claim is identified by its job id and carries an owner, a time and an
 * optional epoch that tells apart successive claims by the same owner. The rule for whether a
 * claim still belongs to a caller exists twice, once in C++ and once as an SQL predicate, and both
 * must change together. Inserts are the frequent path, so their text is reused where possible.
 */
#include "kestal/statements/claims.hpp"

#include <array>

#include "kestal/model/job.hpp"
#include "kept_text.hpp"

namespace kestal::statements {
namespace {

using namespace kestal::sql;

const Table kClaims{"execution_claims"};

Insert claim_insert() { return Insert("execution_claims", {"job_id", "worker_id", "claimed_at", "epoch"}); }

std::vector<Cell> claim_cells(const ClaimValues& v) {
  return {text(v.job_id), text(v.worker_id), int8(v.claimed_at), opt_int8(v.epoch)};
}

}  // namespace

// The owner must match, and the epochs may differ only when one side has none. For a claim by w1
// at epoch 7, w1 with epoch 7 or no epoch is admitted, while w1 with epoch 8 and w2 with any epoch
// are not.
bool claim_admits(std::string_view claim_owner, const std::optional<std::int64_t>& claim_epoch,
                  std::string_view owner, const std::optional<std::int64_t>& epoch) {
  const bool epoch_differs = claim_epoch && epoch && *claim_epoch != *epoch;
  return claim_owner == owner && !epoch_differs;
}

// The negation of claim_admits() for use inside another statement. It is true only when a claim
// row exists and conflicts, so a job with no claim at all is not refused.
Expr claim_refuses(std::string_view job_id, std::string_view owner, const std::optional<std::int64_t>& epoch) {
  // A NULL epoch compares to nothing: such a claim is told by its owner.
  Expr refused = ne(kClaims["worker_id"], text(owner));
  if (epoch) refused = or_(std::move(refused), ne(kClaims["epoch"], int8(*epoch)));
  Select claim("execution_claims", {lit(int4(1))});
  claim.where(eq(kClaims["job_id"], text(job_id))).where(std::move(refused));
  return exists(std::move(claim));
}

namespace {

Result<Statement> render_execution_claim(Dialect d, const ClaimValues& v) {
  return claim_insert().values(claim_cells(v)).render(d);
}

// claim_cells() as binds: an absent epoch is DEFAULT in the text (PostgreSQL)
// or a column left out (SQLite), never a bind.
std::vector<Value> claim_binds(const ClaimValues& v) {
  std::vector<Value> b{text(v.job_id), text(v.worker_id), int8(v.claimed_at)};
  if (v.epoch) b.push_back(int8(*v.epoch));
  return b;
}

}  // namespace

// Written once per claimed job: its text is kept per dialect and presence of
// the epoch (see kept_text.hpp).
Result<Statement> insert_execution_claim(Dialect d, const ClaimValues& v) {
  // Built on the first call, under the language's guarantee that one thread initialises a
  // function-local static. Each dialect takes two neighbouring slots, without and with an epoch:
  // dialect index 1 with an epoch lands in 1 * 2 + 1 = 3.
  static const std::array<detail::KeptText, 4> shapes = [] {
    std::array<detail::KeptText, 4> out;
    for (const auto dialect : {Dialect::Postgres, Dialect::Sqlite}) {
      for (const bool epoch : {false, true}) {
        const ClaimValues sample{"sample-id", "sample-owner", 1'000'003,
                                 epoch ? std::optional<std::int64_t>(1'000'007) : std::nullopt};
        out[detail::dialect_index(dialect) * 2 + (epoch ? 1 : 0)] =
            detail::keep_text(render_execution_claim(dialect, sample), claim_binds(sample));
      }
    }
    return out;
  }();
  const detail::KeptText& k = shapes[detail::dialect_index(d) * 2 + (v.epoch ? 1 : 0)];
  // A shape whose text could not be kept is rendered afresh on each call, so the result is the
  // same and only the saving is lost.
  if (!k.kept) return render_execution_claim(d, v);
  return detail::with_binds_prepared(k, claim_binds(v));
}

// PostgreSQL only. An existing claim on the job is left as it is, so the caller has to look at the
// affected row count to learn whether it got the claim.
Result<Statement> insert_execution_claim_if_absent(const ClaimValues& v) {
  KESTAL_TRY_ASSIGN(auto st,
                    claim_insert().values(claim_cells(v)).on_conflict_do_nothing({"job_id"}).render(Dialect::Postgres));
  // With its epoch given, every value is a bind: one text, prepared once.
  if (v.epoch) st.cacheable = true;
  return st;
}

// PostgreSQL only. Both vectors must have the same length and order, since unnest pads the shorter
// array with NULLs. RETURNING yields just the rows inserted: if a and b are asked for and b is
// already claimed, only a comes back.
Statement insert_execution_claims_returning(std::vector<std::string> job_ids, std::string_view owner,
                                            std::int64_t claimed_at, std::vector<std::int64_t> epochs) {
  // The ids and epochs go as two arrays read side by side: one text for any
  // number of rows, prepared once per connection.
  static constexpr std::string_view kText =
      "INSERT INTO execution_claims (job_id, worker_id, claimed_at, epoch) SELECT u.job_id, $2, $3, u.epoch "
      "FROM unnest($1::text[], $4::int8[]) AS u(job_id, epoch) ON CONFLICT (job_id) DO NOTHING "
      "RETURNING job_id, epoch";
  return Statement{std::string(kText),
                   {text_list(std::move(job_ids)), sql::text(owner), int8(claimed_at), int8_list(std::move(epochs))},
                   true};
}

// Compare-and-set on the owner: the update matches only while expected_owner still holds the
// claim. If two workers both try to take a job from w1, the second finds another owner and changes
// no row.
Result<Statement> reclaim_execution_claim(Dialect d, std::string_view new_owner, std::int64_t now, std::int64_t epoch,
                                          std::string_view job_id, std::string_view expected_owner) {
  return Update("execution_claims")
      .set("worker_id", text(new_owner))
      .set("claimed_at", int8(now))
      .set("epoch", int8(epoch))
      .where(eq(kClaims["job_id"], text(job_id)))
      .where(eq(kClaims["worker_id"], text(expected_owner)))
      .render(d);
}

Statement delete_execution_claim(Dialect d, std::string_view job_id) {
  return Delete("execution_claims").where(eq(kClaims["job_id"], text(job_id))).render(d);
}

Statement delete_execution_claims_for_jobs(Dialect d, std::vector<std::string> job_ids) {
  return Delete("execution_claims").where(in_list(kClaims["job_id"], text_list(std::move(job_ids)))).render(d);
}

// The owner condition keeps a worker from removing a claim that has since passed to someone else.
Statement delete_execution_claims_of_owner(Dialect d, std::vector<std::string> job_ids, std::string_view owner) {
  return Delete("execution_claims")
      .where(in_list(kClaims["job_id"], text_list(std::move(job_ids))))
      .where(eq(kClaims["worker_id"], text(owner)))
      .render(d);
}

// Age alone does not remove a claim: the job must also not be Running. A claim whose job has no
// row in jobs any more counts as not running and goes too.
Statement delete_stale_execution_claims(Dialect d, std::int64_t cutoff) {
  const Table jobs{"jobs"};
  Select running("jobs", {jobs["id"]});
  running.where(eq(jobs["status"], int4(job_status_code(JobStatus::Running))));
  return Delete("execution_claims")
      .where(lt(kClaims["claimed_at"], int8(cutoff)))
      .where(not_(in_select(kClaims["job_id"], std::move(running))))
      .render(d);
}

Statement select_claimed_job_ids(Dialect d, std::vector<std::string> ids) {
  return Select("execution_claims", {kClaims["job_id"]})
      .where(in_list(kClaims["job_id"], text_list(std::move(ids))))
      .render(d);
}

Statement select_claims_not_held_by(Dialect d, std::vector<std::string> live_worker_ids) {
  return Select("execution_claims", kClaims.cols({"job_id", "worker_id"}))
      .where(not_(in_list(kClaims["worker_id"], text_list(std::move(live_worker_ids)))))
      .render(d);
}

Statement select_claims_of_owner(Dialect d, std::string_view owner, std::int64_t since,
                                 const std::optional<std::string>& ns, std::int64_t limit) {
  const Table jobs{"jobs"};
  Select q("execution_claims", {kClaims["job_id"], kClaims["epoch"], jobs["retry_count"]});
  // The status condition rejects the NULLs a left join produces, so claims without a job row drop
  // out as they would with an inner join.
  q.left_join("jobs", eq(jobs["id"], kClaims["job_id"]))
      .where(eq(kClaims["worker_id"], text(owner)))
      .where(ge(kClaims["claimed_at"], int8(since)))
      .where(eq(jobs["status"], int4(job_status_code(JobStatus::Running))));
  if (ns) q.where(eq(jobs["namespace"], text(*ns)));
  return q.limit(limit).render(d);
}

Statement select_execution_claim(Dialect d, std::string_view job_id) {
  return Select("execution_claims", kClaims.cols({"worker_id", "epoch"}))
      .where(eq(kClaims["job_id"], text(job_id)))
      .limit(1)
      .render(d);
}

Statement select_execution_claims(Dialect d, std::vector<std::string> ids) {
  return Select("execution_claims", kClaims.cols({"job_id", "worker_id", "epoch"}))
      .where(in_list(kClaims["job_id"], text_list(std::move(ids))))
      .render(d);
}

}  // namespace kestal::statements
