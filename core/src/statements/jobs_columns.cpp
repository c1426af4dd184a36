/*
 * Supplies the column references and sort orders that statements on the jobs table share. The
 * column lists keep the order of their constant arrays, since refs walks each array from front to
 * back.
 */
#include "kestal/statements/jobs_columns.hpp"

namespace kestal::statements {

sql::Expr jobs_col(std::string_view column) { return sql::col(kJobsTable, column); }

namespace {
template <std::size_t N>
std::vector<sql::Expr> refs(const std::array<std::string_view, N>& names) {
  std::vector<sql::Expr> out;
  out.reserve(N);
  for (auto n : names) out.push_back(jobs_col(n));
  return out;
}
}  // namespace

std::vector<sql::Expr> jobs_record_columns() { return refs(kJobRecordColumns); }
std::vector<sql::Expr> jobs_summary_columns() { return refs(kJobSummaryColumns); }
std::vector<sql::Expr> jobs_all_columns() { return refs(kJobAllColumns); }

std::vector<sql::OrderTerm> claim_order_fifo() {
  // The id comes last to give jobs of equal priority and time a fixed order.
  return {sql::desc(jobs_col("priority")), sql::asc(jobs_col("scheduled_at")), sql::asc(jobs_col("id"))};
}
std::vector<sql::OrderTerm> claim_order_lifo() {
  // Only time and id are reversed here: a higher priority still goes first.
  return {sql::desc(jobs_col("priority")), sql::desc(jobs_col("scheduled_at")), sql::desc(jobs_col("id"))};
}
std::vector<sql::OrderTerm> jobs_order_oldest_first() {
  return {sql::asc(jobs_col("created_at")), sql::asc(jobs_col("id"))};
}
std::vector<sql::OrderTerm> jobs_order_newest_first() {
  return {sql::desc(jobs_col("created_at")), sql::desc(jobs_col("id"))};
}

}  // namespace kestal::statements
