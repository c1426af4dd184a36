// Column references, select lists and ORDER BY lists of the `jobs` table.
#pragma once

#include <array>
#include <string_view>
#include <vector>

#include "kestal/sql/sql.hpp"

namespace kestal::statements {

inline constexpr std::string_view kJobsTable = "jobs";

// The full job (25 columns), in the field order of `Job`.
inline constexpr std::array<std::string_view, 25> kJobRecordColumns = {
    "id", "queue", "task_name", "payload", "status", "priority", "created_at", "scheduled_at", "started_at",
    "completed_at", "retry_count", "max_retries", "result", "error", "timeout_ms", "unique_key", "progress",
    "metadata", "notes", "cancel_requested", "expires_at", "result_ttl_ms", "namespace", "has_deps",
    "debounce_key"};

// The job without its two byte columns (payload, result): 23 columns.
inline constexpr std::array<std::string_view, 23> kJobSummaryColumns = {
    "id", "queue", "task_name", "status", "priority", "created_at", "scheduled_at", "started_at",
    "completed_at", "retry_count", "max_retries", "error", "timeout_ms", "unique_key", "progress", "metadata",
    "notes", "cancel_requested", "expires_at", "result_ttl_ms", "namespace", "has_deps", "debounce_key"};

// Every column of the table (27): the record columns with topic and
// subscription_name between has_deps and debounce_key.
inline constexpr std::array<std::string_view, 27> kJobAllColumns = {
    "id", "queue", "task_name", "payload", "status", "priority", "created_at", "scheduled_at", "started_at",
    "completed_at", "retry_count", "max_retries", "result", "error", "timeout_ms", "unique_key", "progress",
    "metadata", "notes", "cancel_requested", "expires_at", "result_ttl_ms", "namespace", "has_deps", "topic",
    "subscription_name", "debounce_key"};

// "jobs"."<column>" / `jobs`.`<column>`.
sql::Expr jobs_col(std::string_view column);

std::vector<sql::Expr> jobs_record_columns();
std::vector<sql::Expr> jobs_summary_columns();
std::vector<sql::Expr> jobs_all_columns();

// Claim order: higher priority first; within a priority the earliest due job
// (FIFO) or the latest (LIFO); id breaks ties in the direction of scheduled_at.
std::vector<sql::OrderTerm> claim_order_fifo();
std::vector<sql::OrderTerm> claim_order_lifo();
// created_at ASC, id ASC: the debounce target.
std::vector<sql::OrderTerm> jobs_order_oldest_first();
// created_at DESC, id DESC: the listings, by offset and by keyset.
std::vector<sql::OrderTerm> jobs_order_newest_first();

}  // namespace kestal::statements
