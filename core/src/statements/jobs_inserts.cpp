/*
 * Turns jobs into rows and rows into INSERT statements, and deletes jobs by id. A job becomes a
 * NewJobRow first, which is then written either through the general query builder or as a group
 * whose text is rendered once per size and reused. Callers with many rows cut them with
 * job_insert_groups and pass each span to a group insert. Both paths list a row's values in the
 * order of kJobInsertColumns, so a column change must reach the two value lists together.
 */
#include "kestal/statements/jobs_inserts.hpp"

#include <algorithm>

#include "kestal/statements/jobs_columns.hpp"
#include "kestal/statements/jobs_predicates.hpp"

namespace kestal::statements {

// Copies the job's fields into a row ready for binding, with the status turned into its integer
// code. The topic and the subscription name come from one pair, so a row gets both or neither.
NewJobRow new_job_row(const Job& job, const std::optional<std::pair<std::string, std::string>>& topic_pair) {
  NewJobRow r;
  r.id = job.id;
  r.queue = job.queue;
  r.task_name = job.task_name;
  r.payload = job.payload;
  r.status = job_status_code(job.status);
  r.priority = job.priority;
  r.created_at = job.created_at;
  r.scheduled_at = job.scheduled_at;
  r.retry_count = job.retry_count;
  r.max_retries = job.max_retries;
  r.timeout_ms = job.timeout_ms;
  r.unique_key = job.unique_key;
  r.metadata = job.metadata;
  r.notes = job.notes;
  r.cancel_requested = 0;  // a new row never carries a cancel request
  r.expires_at = job.expires_at;
  r.result_ttl_ms = job.result_ttl_ms;
  r.namespace_ = job.namespace_;
  r.has_deps = job.has_deps;
  if (topic_pair) {
    r.topic = topic_pair->first;
    r.subscription_name = topic_pair->second;
  }
  r.debounce_key = job.debounce_key;
  return r;
}

// The position of a value decides its column: the list must follow kJobInsertColumns entry by
// entry, as must the binds in group_statement.
std::vector<sql::Cell> job_values(const NewJobRow& r) {
  return {sql::text(r.id),
          sql::text(r.queue),
          sql::text(r.task_name),
          sql::shared_bytes(r.payload),
          sql::int4(r.status),
          sql::int4(r.priority),
          sql::int8(r.created_at),
          sql::int8(r.scheduled_at),
          sql::int4(r.retry_count),
          sql::int4(r.max_retries),
          sql::int8(r.timeout_ms),
          sql::opt_text(r.unique_key),
          sql::opt_text(r.metadata),
          sql::opt_text(r.notes),
          sql::int4(r.cancel_requested),
          sql::opt_int8(r.expires_at),
          sql::opt_int8(r.result_ttl_ms),
          sql::opt_text(r.namespace_),
          sql::boolean(r.has_deps),
          sql::opt_text(r.topic),
          sql::opt_text(r.subscription_name),
          sql::opt_text(r.debounce_key)};
}

namespace {
sql::Insert jobs_insert() {
  return sql::Insert(std::string(kJobsTable), std::span<const std::string_view>(kJobInsertColumns));
}
}  // namespace

Result<sql::Statement> insert_job(sql::Dialect d, const NewJobRow& row) {
  return jobs_insert().values(job_values(row)).render(d);
}

Result<sql::Statement> insert_jobs_batch(std::span<const NewJobRow> rows) {
  // Rendered afresh for whatever number of rows comes in, and for PostgreSQL only.
  auto ins = jobs_insert();
  for (const auto& r : rows) ins.values(job_values(r));
  return ins.render(sql::Dialect::Postgres);
}

namespace {

// "INSERT INTO "jobs" (<22 columns>) VALUES (..), .." for `n` rows.
std::string group_text(sql::Dialect d, std::size_t n) {
  std::string t = "INSERT INTO \"";
  t += kJobsTable;
  t += "\" (";
  for (std::size_t i = 0; i < kJobInsertColumns.size(); ++i) {
    if (i) t += ", ";
    t += '"';
    t += kJobInsertColumns[i];
    t += '"';
  }
  t += ") VALUES ";
  // The counter runs on across rows, because PostgreSQL markers are numbered over the whole
  // statement: with 22 columns the first row takes $1 to $22 and the second starts at $23.
  // SQLite's plain ? markers are filled by position instead.
  std::size_t marker = 0;
  for (std::size_t r = 0; r < n; ++r) {
    if (r) t += ", ";
    t += '(';
    for (std::size_t i = 0; i < kJobInsertColumns.size(); ++i) {
      if (i) t += ", ";
      if (d == sql::Dialect::Postgres) {
        t += '$';
        t += std::to_string(++marker);
      } else {
        t += '?';
      }
    }
    t += ')';
  }
  return t;
}

// The conflict arbiter of a group that skips held keys: the index that keeps
// one active job per unique key and namespace, named by its expressions and
// predicate, which must match the index's exactly.
constexpr std::string_view kSkipHeldKeys =
    " ON CONFLICT ((\"namespace\" IS NULL), COALESCE(\"namespace\", ''), \"unique_key\") "
    "WHERE \"unique_key\" IS NOT NULL AND \"status\" IN (0, 1) DO NOTHING RETURNING \"id\"";

// The values serve as indexes into by_form, so a new form needs a larger array there and a place
// in the constructor's loop.
enum class GroupForm : std::uint8_t { Postgres, Sqlite, PostgresSkippingHeld };

// The text of every group size in every form, rendered once.
struct GroupTexts {
  std::array<std::vector<std::string>, 3> by_form;
  GroupTexts() {
    for (const auto form : {GroupForm::Postgres, GroupForm::Sqlite, GroupForm::PostgresSkippingHeld}) {
      const auto d = form == GroupForm::Sqlite ? sql::Dialect::Sqlite : sql::Dialect::Postgres;
      auto& v = by_form[static_cast<std::size_t>(form)];
      v.reserve(kJobInsertGroup + 1);
      // An empty text fills index 0, so that the text for n rows sits at index n.
      v.emplace_back();
      for (std::size_t n = 1; n <= kJobInsertGroup; ++n) {
        v.push_back(group_text(d, n));
        if (form == GroupForm::PostgresSkippingHeld) v.back() += kSkipHeldKeys;
      }
    }
  }
};

const std::string& group_text_cached(GroupForm form, std::size_t n) {
  // Built on the first call, for every form and size at once; initialization of a function's
  // static is thread-safe, and the returned reference stays valid because the texts are not
  // changed afterwards.
  static const GroupTexts texts;
  return texts.by_form[static_cast<std::size_t>(form)][n];
}

Result<sql::Statement> group_statement(GroupForm form, std::span<const NewJobRow> rows) {
  // The texts exist for 1 to kJobInsertGroup rows only: zero rows would pick the empty
  // placeholder, and a larger count would read past the vector's end.
  if (rows.empty() || rows.size() > kJobInsertGroup)
    return std::unexpected(CoreError::storage("insert_job_group: a group holds 1 to " +
                                              std::to_string(kJobInsertGroup) + " rows, not " +
                                              std::to_string(rows.size())));
  sql::Statement st;
  st.text = group_text_cached(form, rows.size());
  // The text depends on the form and the row count alone, never on the values, so repeated groups
  // of one size share a statement.
  st.cacheable = true;
  st.binds.reserve(rows.size() * kJobInsertColumns.size());
  // Binds go in row by row, in marker order. An absent optional still pushes a null, because each
  // row must fill its 22 markers: three rows give 66 binds, and a skipped one would shift all that
  // follow.
  auto& b = st.binds;
  for (const auto& r : rows) {
    b.push_back(sql::text(r.id));
    b.push_back(sql::text(r.queue));
    b.push_back(sql::text(r.task_name));
    b.push_back(sql::shared_bytes(r.payload));
    b.push_back(sql::int4(r.status));
    b.push_back(sql::int4(r.priority));
    b.push_back(sql::int8(r.created_at));
    b.push_back(sql::int8(r.scheduled_at));
    b.push_back(sql::int4(r.retry_count));
    b.push_back(sql::int4(r.max_retries));
    b.push_back(sql::int8(r.timeout_ms));
    b.push_back(sql::text_or_null(r.unique_key));
    b.push_back(sql::text_or_null(r.metadata));
    b.push_back(sql::text_or_null(r.notes));
    b.push_back(sql::int4(r.cancel_requested));
    b.push_back(sql::int8_or_null(r.expires_at));
    b.push_back(sql::int8_or_null(r.result_ttl_ms));
    b.push_back(sql::text_or_null(r.namespace_));
    b.push_back(sql::boolean(r.has_deps));
    b.push_back(sql::text_or_null(r.topic));
    b.push_back(sql::text_or_null(r.subscription_name));
    b.push_back(sql::text_or_null(r.debounce_key));
  }
  return st;
}

}  // namespace

Result<sql::Statement> insert_job_group(sql::Dialect d, std::span<const NewJobRow> rows) {
  return group_statement(d == sql::Dialect::Sqlite ? GroupForm::Sqlite : GroupForm::Postgres, rows);
}

Result<sql::Statement> insert_job_group_skipping_held(std::span<const NewJobRow> rows) {
  // PostgreSQL returns ids only for rows it inserted, so an id absent from the result belongs to a
  // row that was skipped. The arbiter covers the unique-key index alone; a duplicate on another
  // unique index still fails the statement.
  return group_statement(GroupForm::PostgresSkippingHeld, rows);
}

std::vector<std::span<const NewJobRow>> job_insert_groups(std::span<const NewJobRow> rows) {
  std::vector<std::span<const NewJobRow>> out;
  // The last group takes what is left: one row more than two full groups gives two full spans and
  // a span of one. No rows give no groups, so group_statement's empty case is not reached this
  // way. The spans only view the caller's rows, which must outlive them.
  for (std::size_t i = 0; i < rows.size(); i += kJobInsertGroup)
    out.push_back(rows.subspan(i, std::min(kJobInsertGroup, rows.size() - i)));
  return out;
}

sql::Statement delete_job_by_id(sql::Dialect d, std::string_view id) {
  return sql::Delete(std::string(kJobsTable)).where(jobs_pred_id(id)).render(d);
}

sql::Statement delete_jobs_by_ids(sql::Dialect d, std::vector<std::string> ids) {
  return sql::Delete(std::string(kJobsTable)).where(sql::in_list(jobs_col("id"), sql::text_list(std::move(ids)))).render(d);
}

}  // namespace kestal::statements
