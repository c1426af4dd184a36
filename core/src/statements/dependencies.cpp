#include "kestal/statements/dependencies.hpp"

#include <array>

#include <fmt/format.h>

#include "kestal/model/job.hpp"

namespace kestal::statements {
namespace {
using namespace kestal::sql;
const Table kDeps{"job_dependencies"};
}  // namespace

Result<Statement> insert_job_dependency(Dialect d, std::string_view id, std::string_view job_id,
                                        std::string_view depends_on_job_id) {
  return Insert("job_dependencies", {"id", "job_id", "depends_on_job_id"})
      .values({text(id), text(job_id), text(depends_on_job_id)})
      .render(d);
}

Statement select_dependencies_of(Dialect d, std::string_view job_id) {
  return Select("job_dependencies", {kDeps["depends_on_job_id"]}).where(eq(kDeps["job_id"], text(job_id))).render(d);
}

Statement select_dependents_of(Dialect d, std::string_view job_id) {
  return Select("job_dependencies", {kDeps["job_id"]})
      .where(eq(kDeps["depends_on_job_id"], text(job_id)))
      .render(d);
}

Statement select_edges_to(Dialect d, std::vector<std::string> ids) {
  return Select("job_dependencies", {kDeps["depends_on_job_id"], kDeps["job_id"]})
      .where(in_list(kDeps["depends_on_job_id"], text_list(std::move(ids))))
      .render(d);
}

Statement select_ids_waited_for(Dialect d, std::vector<std::string> ids) {
  return Select("job_dependencies", {kDeps["depends_on_job_id"]})
      .distinct()
      .where(in_list(kDeps["depends_on_job_id"], text_list(std::move(ids))))
      .render(d);
}

Statement delete_dependencies_of_jobs(Dialect d, std::vector<std::string> waiting_ids,
                                      std::vector<std::string> target_ids) {
  return Delete("job_dependencies")
      .where(or_(in_list(kDeps["job_id"], text_list(std::move(waiting_ids))),
                 in_list(kDeps["depends_on_job_id"], text_list(std::move(target_ids)))))
      .render(d);
}

Statement select_complete_live_ids(Dialect d, std::vector<std::string> ids) {
  const Table jobs{"jobs"};
  return Select("jobs", {jobs["id"]})
      .where(in_list(jobs["id"], text_list(std::move(ids))))
      .where(eq(jobs["status"], int4(job_status_code(JobStatus::Complete))))
      .render(d);
}

namespace {

const Table kCascades{"job_cascades"};
constexpr std::array<std::string_view, 9> kCascadeColumns = {
    "id", "reason", "roots", "held_until", "holder", "lease", "set_by", "set_name", "set_error"};

// The statements that name a cascade's holder are written out: on
// PostgreSQL the holder is the server's own view of the connection, which
// the builder has no expression for (and so is the recursive walk below).
class Text {
 public:
  explicit Text(Dialect d) : d_(d) {}
  Text& sql(std::string_view s) {
    st_.text += s;
    return *this;
  }
  // A text, or NULL when empty.
  Text& bind_opt(std::string_view v) { return bind(v.empty() ? null_of(Type::Text) : text(v)); }
  Text& bind(Value v) {
    st_.binds.push_back(std::move(v));
    st_.text += d_ == Dialect::Postgres ? fmt::format("${}", st_.binds.size()) : std::string("?");
    return *this;
  }
  // (column = ANY($n)) on PostgreSQL; (column IN (?, ...)) on SQLite, (1=0)
  // for no ids.
  Text& in(std::string_view column, std::vector<std::string> ids) {
    if (d_ == Dialect::Postgres) return sql("(").sql(column).sql(" = ANY(").bind(text_list(std::move(ids))).sql("))");
    if (ids.empty()) return sql("(1=0)");
    sql("(").sql(column).sql(" IN (");
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i) sql(", ");
      bind(text(ids[i]));
    }
    return sql("))");
  }
  // The holder a statement writes: the backend's own and the process's mark
  // after it (PostgreSQL), or the process's mark (SQLite; NULL when empty).
  Text& holder(std::string_view process) {
    if (d_ == Dialect::Postgres) {
      sql("(SELECT a.pid::text || '/' || floor(extract(epoch FROM a.backend_start) * 1000000)::bigint::text");
      if (!process.empty()) sql(" || '/' || ").bind(text(process));
      return sql(" FROM pg_stat_activity a WHERE a.pid = pg_backend_pid())");
    }
    return bind_opt(process);
  }
  // PostgreSQL: pg_stat_activity's row `a` is the backend of the holder of
  // the row of job_cascades (by its pid and, where this role may see it, its
  // start).
  Text& holder_backend() {
    return sql(
        "a.pid::text = split_part(job_cascades.holder, '/', 1) AND (a.backend_start IS NULL OR "
        "floor(extract(epoch FROM a.backend_start) * 1000000)::bigint::text = "
        "split_part(job_cascades.holder, '/', 2))");
  }
  // PostgreSQL: the row's holder is a backend that is no longer connected (a
  // row without one keeps the lease's rule). A backend of another role whose
  // start this one may not see counts as the holder while its pid is there.
  Text& holder_gone() {
    sql("(job_cascades.holder IS NOT NULL AND NOT EXISTS (SELECT 1 FROM pg_stat_activity a WHERE ");
    return holder_backend().sql("))");
  }
  // The columns of a cascade's row, in order.
  Text& cascade_columns() {
    for (std::size_t i = 0; i < kCascadeColumns.size(); ++i) sql(i ? ", " : "").sql(kCascadeColumns[i]);
    return *this;
  }
  Statement done(bool cacheable = true) {
    st_.cacheable = cacheable;
    return std::move(st_);
  }

 private:
  Dialect d_;
  Statement st_;
};

// ... WHERE (held_until < now OR <its holder is gone>)
Text& left_to_whoever_comes(Text& t, Dialect d, std::int64_t now, std::vector<std::string> gone_holders) {
  t.sql("(job_cascades.held_until < ").bind(int8(now)).sql(" OR ");
  if (d == Dialect::Postgres) return t.holder_gone().sql(")");
  return t.in("job_cascades.holder", std::move(gone_holders)).sql(")");
}

}  // namespace

Statement select_edges_below(Dialect d, std::vector<std::string> ids, std::int64_t limit) {
  // The depth is bounded by the limit (each level brings a row at least), so
  // cycles end too. SQLite stops the walk at a limit in the recursive part;
  // PostgreSQL, which has none there, reads the walk only as far as the
  // outer limit asks.
  Text t(d);
  t.sql("WITH RECURSIVE walk(target, waiting, depth) AS (SELECT job_dependencies.depends_on_job_id, "
        "job_dependencies.job_id, 1 FROM job_dependencies WHERE ");
  t.in("job_dependencies.depends_on_job_id", std::move(ids));
  // Each level reads the index of the jobs waiting on each job reached (on
  // PostgreSQL a lateral read makes it so; a join there may read the whole
  // table at every level).
  if (d == Dialect::Postgres)
    t.sql(" UNION ALL SELECT d.depends_on_job_id, d.job_id, walk.depth + 1 FROM walk CROSS JOIN LATERAL (SELECT "
          "job_dependencies.depends_on_job_id, job_dependencies.job_id FROM job_dependencies WHERE "
          "job_dependencies.depends_on_job_id = walk.waiting) d WHERE walk.depth < ");
  else
    t.sql(" UNION ALL SELECT d.depends_on_job_id, d.job_id, walk.depth + 1 FROM walk JOIN job_dependencies d ON "
          "d.depends_on_job_id = walk.waiting WHERE walk.depth < ");
  t.bind(int8(limit));
  if (d == Dialect::Sqlite) t.sql(" LIMIT ").bind(int8(limit));
  t.sql(") SELECT target, waiting FROM walk LIMIT ").bind(int8(limit));
  return t.done();
}

Statement insert_cascade(Dialect d, const CascadeRow& row, std::string_view process) {
  Text t(d);
  t.sql("INSERT INTO job_cascades (").cascade_columns().sql(") VALUES (");
  t.bind(text(row.id)).sql(", ").bind(text(row.reason)).sql(", ").bind(text(row.roots)).sql(", ");
  t.bind(int8(row.held_until)).sql(", ").holder(process).sql(", ").bind(text(row.lease)).sql(", ");
  t.bind_opt(row.set_by).sql(", ").bind_opt(row.set_name).sql(", ").bind_opt(row.set_error).sql(")");
  return t.done();
}

Statement select_cascade(Dialect d, std::string_view id) {
  return Select("job_cascades", kCascades.cols(kCascadeColumns)).where(eq(kCascades["id"], text(id))).render(d);
}

Statement select_cascades_left(Dialect d, std::int64_t now, std::vector<std::string> gone_holders,
                               std::int64_t limit) {
  Text t(d);
  const bool short_list = gone_holders.size() <= 4;
  t.sql("SELECT ").cascade_columns().sql(" FROM job_cascades WHERE ");
  left_to_whoever_comes(t, d, now, std::move(gone_holders));
  t.sql(" ORDER BY job_cascades.held_until ASC, job_cascades.id ASC LIMIT ").bind(int8(limit));
  return t.done(short_list);
}

Statement select_cascade_holders(Dialect d, std::int64_t now) {
  return Select("job_cascades", {kCascades["holder"]})
      .distinct()
      .where(ge(kCascades["held_until"], int8(now)))
      .where(is_not_null(kCascades["holder"]))
      .render(d);
}

Statement take_cascade(Dialect d, std::string_view id, std::int64_t now, std::int64_t held_until,
                       std::string_view lease, std::string_view process,
                       const std::optional<std::string>& gone_holder) {
  Text t(d);
  t.sql("UPDATE job_cascades SET held_until = ").bind(int8(held_until)).sql(", lease = ").bind(text(lease));
  t.sql(", holder = ").holder(process).sql(" WHERE job_cascades.id = ").bind(text(id)).sql(" AND (");
  t.sql("job_cascades.lease = ").bind(text(lease)).sql(" OR ");
  std::vector<std::string> gone;
  if (gone_holder) gone.push_back(*gone_holder);
  left_to_whoever_comes(t, d, now, std::move(gone)).sql(")");
  return t.done();
}

Statement renew_cascades(Dialect d, std::vector<std::string> ids, std::string_view lease, std::int64_t held_until,
                         std::string_view process) {
  Text t(d);
  const bool short_list = ids.size() <= 4;
  t.sql("UPDATE job_cascades SET held_until = ").bind(int8(held_until)).sql(", holder = ").holder(process);
  t.sql(" WHERE ").in("job_cascades.id", std::move(ids)).sql(" AND job_cascades.lease = ").bind(text(lease));
  return t.done(d == Dialect::Postgres || short_list);
}

Statement select_held_cascade_backends(Dialect d, std::int64_t now, const std::optional<std::string>& id) {
  Text t(d);
  t.sql("SELECT job_cascades.id, job_cascades.holder, a.state, "
        "floor(extract(epoch FROM a.query_start) * 1000000)::bigint FROM job_cascades JOIN pg_stat_activity a ON ");
  t.holder_backend().sql(" WHERE job_cascades.held_until >= ").bind(int8(now));
  if (id) t.sql(" AND job_cascades.id = ").bind(text(*id));
  return t.done();
}

Statement select_any_cascade(Dialect d) { return Select("job_cascades", {kCascades["id"]}).limit(1).render(d); }

Statement select_waiting_ids_after(Dialect d, std::string_view after, std::int64_t limit) {
  return Select("job_dependencies", {kDeps["job_id"]})
      .distinct()
      .where(gt(kDeps["job_id"], text(after)))
      .order_by({asc(kDeps["job_id"])})
      .limit(limit)
      .render(d);
}

Statement select_waiting_on_ended(Dialect d, std::vector<std::string> ids) {
  Text t(d);
  t.sql("SELECT job_dependencies.job_id, jobs.namespace, archived_jobs.id, archived_jobs.status, archived_jobs.error, "
        "archived_jobs.queue, archived_jobs.task_name, archived_jobs.namespace FROM job_dependencies "
        "JOIN jobs ON jobs.id = job_dependencies.job_id "
        "JOIN archived_jobs ON archived_jobs.id = job_dependencies.depends_on_job_id WHERE ");
  t.in("job_dependencies.job_id", std::move(ids));
  t.sql(" AND jobs.status = ").bind(int4(job_status_code(JobStatus::Pending)));
  t.sql(" AND archived_jobs.status IN (").bind(int4(job_status_code(JobStatus::Cancelled)));
  t.sql(", ").bind(int4(job_status_code(JobStatus::Dead))).sql(")");
  return t.done(d == Dialect::Postgres);
}

Statement delete_cascade(Dialect d, std::string_view id, std::string_view lease) {
  return Delete("job_cascades")
      .where(eq(kCascades["id"], text(id)))
      .where(eq(kCascades["lease"], text(lease)))
      .render(d);
}

}  // namespace kestal::statements
