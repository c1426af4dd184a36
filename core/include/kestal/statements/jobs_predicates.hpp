// Conditions on rows of `jobs`. Every predicate carries its own parentheses;
// chained with sql::and_where they nest to the left: (((a) AND (b)) AND (c)).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/model/job.hpp"
#include "kestal/sql/sql.hpp"

namespace kestal::statements {

// Single comparisons.
sql::Expr jobs_pred_id(std::string_view id);
sql::Expr jobs_pred_queue(std::string_view queue);
sql::Expr jobs_pred_status(std::int32_t status);
sql::Expr jobs_pred_status(JobStatus status);
// The status a listing filters on, as the listing's statement takes it. On
// PostgreSQL it is written into the text: a prepared listing's plan may be
// kept for the connection and reused with other values (after five runs the
// server may switch to one generic plan), and a plan made for a status as an
// unknown value suits the statuses that fill the table, not the others: once
// a status that holds most of the archive has been listed a few times by
// offset, a page of a status that holds none read the whole archive in time
// order to find no row. With the status in the text, each status (a handful)
// has a statement and plans of its own. SQLite binds it.
sql::Expr listing_status(sql::Dialect d, std::int32_t status);
sql::Expr jobs_pred_task_name(std::string_view task_name);
sql::Expr jobs_pred_namespace(std::string_view ns);
sql::Expr jobs_pred_no_namespace();  // (namespace IS NULL), no bind
sql::Expr jobs_pred_unique_key(std::string_view key);
sql::Expr jobs_pred_debounce_key(std::string_view key);
sql::Expr jobs_pred_created_from(std::int64_t t);   // created_at >= t (inclusive)
sql::Expr jobs_pred_created_until(std::int64_t t);  // created_at <= t (inclusive)
sql::Expr jobs_pred_scheduled_due(std::int64_t now);  // scheduled_at <= now
sql::Expr jobs_pred_status_not(std::int32_t status);
sql::Expr jobs_pred_expires_before(std::int64_t t);  // strict
sql::Expr jobs_pred_expires_set();
sql::Expr jobs_pred_started_set();
sql::Expr jobs_pred_subscribed();  // subscription_name IS NOT NULL
// The attempt's time is up: started_at + timeout_ms < now, written as
// (timeout_ms < (now - started_at)) so that no huge or negative timeout can
// overflow the arithmetic (PostgreSQL would fail the whole statement). `now` is
// clamped to >= 0 and started_at is a claim time, never negative, so the
// difference always fits.
sql::Expr jobs_pred_run_overdue(std::int64_t now);
// Membership: PostgreSQL one array bind, SQLite one ? per element or (1=0).
sql::Expr jobs_pred_ids(std::span<const std::string> ids);
sql::Expr jobs_pred_statuses(std::vector<std::int32_t> statuses);

// Compounds.
// Strictly after a keyset cursor in the order created_at DESC, id DESC:
// ((created_at, id) < (t, id)). One row comparison, which both engines serve
// as the start of a range of an index on created_at: a page at any depth
// reads its own rows, and sorts those of the time t (one millisecond's
// enqueues).
sql::Expr jobs_pred_after_cursor(std::int64_t created_at, std::string_view id);
sql::Expr jobs_pred_claimable(std::string_view queue, std::int32_t status, std::int64_t now);
sql::Expr jobs_pred_queue_and_status(std::string_view queue, std::int32_t status);
sql::Expr jobs_pred_timed_out(std::int32_t status, std::int64_t now);
sql::Expr jobs_pred_status_and_started_set(std::int32_t status);
sql::Expr jobs_pred_status_and_expires_set(std::int32_t status);
// The Pending or Running job holding a unique key in one namespace (none: no
// namespace), written in the terms of the partial unique index on the key.
sql::Expr jobs_pred_unique_holder(std::string_view key, const std::optional<std::string>& ns);
// The same for any of `keys` (a list test: one array bind on PostgreSQL, one
// bind per key on SQLite).
sql::Expr jobs_pred_unique_holders(std::vector<std::string> keys, const std::optional<std::string>& ns);
sql::Expr jobs_pred_debounce_candidate(std::string_view key, std::int32_t status);
sql::Expr jobs_pred_id_and_status(std::string_view id, std::int32_t status);
sql::Expr jobs_pred_task_and_status(std::string_view task_name, std::int32_t status);
sql::Expr jobs_pred_ids_and_status(std::span<const std::string> ids, std::int32_t status);
sql::Expr jobs_pred_ids_and_status_not(std::span<const std::string> ids, std::int32_t status);
sql::Expr jobs_pred_subscribed_with_status(std::int32_t status);
sql::Expr jobs_pred_subscribed_with_statuses(std::vector<std::int32_t> statuses);

// Every dependency of the job is met: NOT EXISTS a `job_dependencies` edge of
// the job whose target is found Complete neither in `jobs` nor in
// `archived_jobs`. A dependency that ended without success, or whose row is
// gone, stays unmet. Binds Complete twice.
sql::Expr jobs_pred_dependencies_met();

// Text search: rows whose column contains `needle` literally, case-sensitively,
// on both dialects ("%", "_", "\", "*", "?" and "[" are ordinary characters).
// PostgreSQL: (col LIKE '%needle%' ESCAPE '\') with the needle escaped.
// SQLite folds ASCII case in LIKE, so it gets a GLOB with its own wildcards
// escaped instead; render the statement with render_jobs_select() (or pass the
// rendered statement through finish_text_search()) so that the operator is
// written as GLOB. A NULL column never matches.
sql::Expr jobs_pred_error_like(sql::Dialect d, std::string_view needle);
sql::Expr jobs_pred_metadata_like(sql::Dialect d, std::string_view needle);
// Generic form for other tables' text columns.
sql::Expr text_contains(sql::Dialect d, sql::Expr column, std::string_view needle);
// "*" + needle with "*", "?" and "[" put in brackets + "*".
std::string glob_contains_pattern(std::string_view needle);
// Writes the SQLite search tests made by text_contains() as GLOB tests.
void finish_text_search(sql::Statement& st, sql::Dialect d);

// Namespace scopes. Optional: a namespace adds (namespace = ns), none adds
// nothing (every namespace matches). Exact: none adds (namespace IS NULL).
void scope_namespace_optional(std::optional<sql::Expr>& where, const std::optional<std::string>& ns);
void scope_namespace_exact(std::optional<sql::Expr>& where, const std::optional<std::string>& ns);

}  // namespace kestal::statements
