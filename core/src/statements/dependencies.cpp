#include "kestal/statements/dependencies.hpp"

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

Select cascade_select() {
  return Select("job_cascades",
                {kCascades["id"], kCascades["reason"], kCascades["roots"], kCascades["held_until"]});
}
}  // namespace

Result<Statement> insert_cascade(Dialect d, const CascadeRow& row) {
  return Insert("job_cascades", {"id", "reason", "roots", "held_until"})
      .values({text(row.id), text(row.reason), text(row.roots), int8(row.held_until)})
      .render(d);
}

Statement select_cascade(Dialect d, std::string_view id) {
  return cascade_select().where(eq(kCascades["id"], text(id))).render(d);
}

Statement select_cascades_left(Dialect d, std::int64_t now, std::int64_t limit) {
  return cascade_select()
      .where(lt(kCascades["held_until"], int8(now)))
      .order_by({asc(kCascades["held_until"]), asc(kCascades["id"])})
      .limit(limit)
      .render(d);
}

Result<Statement> take_cascade(Dialect d, std::string_view id, std::int64_t now, std::int64_t held_until) {
  return Update("job_cascades")
      .set("held_until", int8(held_until))
      .where(eq(kCascades["id"], text(id)))
      .where(lt(kCascades["held_until"], int8(now)))
      .render(d);
}

Result<Statement> set_cascades_held_until(Dialect d, std::vector<std::string> ids, std::int64_t held_until) {
  return Update("job_cascades")
      .set("held_until", int8(held_until))
      .where(in_list(kCascades["id"], text_list(std::move(ids))))
      .render(d);
}

Statement delete_cascade(Dialect d, std::string_view id) {
  return Delete("job_cascades").where(eq(kCascades["id"], text(id))).render(d);
}

}  // namespace kestal::statements
