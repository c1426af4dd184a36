// The SQL statement builder: one statement shape, rendered for PostgreSQL or SQLite.
//
//   using namespace kestal::sql;
//   const Table jobs{"jobs"};
//
//   // SELECT "jobs"."id", "jobs"."status" FROM "jobs"
//   //   WHERE (("jobs"."queue" = $1) AND ("jobs"."status" = $2)) ORDER BY "jobs"."created_at" DESC LIMIT $3
//   Statement s = Select("jobs", jobs.cols({"id", "status"}))
//                     .where(eq(jobs["queue"], text(queue)))
//                     .where(eq(jobs["status"], int4(0)))      // chained: ((a) AND (b))
//                     .order_by({desc(jobs["created_at"])})
//                     .limit(10)                                // bound as int8
//                     .render(Dialect::Postgres);
//
//   // UPDATE "jobs" SET "status" = $1, "retry_count" = ("jobs"."retry_count" + $2) WHERE ("jobs"."id" = $3)
//   Result<Statement> u = Update("jobs")
//                             .set("status", int4(0))
//                             .set("retry_count", add(jobs["retry_count"], int4(1)))
//                             .where(eq(jobs["id"], text(id)))
//                             .render(Dialect::Sqlite);        // `jobs`, ? markers
//
//   // PostgreSQL: INSERT INTO "queue_state" ("queue_name", "paused", "paused_at") VALUES ($1, $2, $3)
//   //   ON CONFLICT ("queue_name") DO UPDATE SET "paused" = $4, "paused_at" = $5
//   // SQLite:     REPLACE INTO `queue_state` (`queue_name`, `paused`, `paused_at`) VALUES (?, ?, ?)
//   Result<Statement> up = Insert("queue_state", {"queue_name", "paused", "paused_at"})
//                              .values({text(q), boolean(true), int8(now)})
//                              .replace_on_sqlite()
//                              .on_conflict_do_update_columns({"queue_name"}, {"paused", "paused_at"})
//                              .render(dialect);
//
//   // DELETE FROM "job_errors" WHERE ("job_errors"."id" = ANY($1))   (SQLite: IN (?, ?, ...) or (1=0))
//   Statement d = Delete("job_errors").where(in_list(col("job_errors", "id"), text_list(ids))).render(dialect);
//
// Values are always binds ($n numbered across the whole statement, restarting at
// $1 on every render; ? on SQLite). Absent insert cells (std::nullopt, opt_text...)
// write DEFAULT on PostgreSQL and drop the column on SQLite; NULL is a typed value
// (text_or_null...). Compare `a < now - span` instead of `a + span < now` where the
// sum can overflow: lt(jobs["started_at"], sub(int8(now), jobs["timeout_ms"])), or with
// a span known here, lt(jobs["started_at"], int8(sat_sub(now, span))).
// Text search: like_escaped(col, text(like_contains_pattern(needle))).
//
// Cacheable (Statement::cacheable): false for every UPDATE, every DO UPDATE upsert,
// every PostgreSQL INSERT, and every SQLite statement holding a list test;
// true otherwise.
#pragma once

#include "kestal/sql/ddl.hpp"        // IWYU pragma: export
#include "kestal/sql/expr.hpp"       // IWYU pragma: export
#include "kestal/sql/query.hpp"      // IWYU pragma: export
#include "kestal/sql/statement.hpp"  // IWYU pragma: export
#include "kestal/sql/value.hpp"      // IWYU pragma: export
