/*
 * Defines how job errors, dead-letter entries and log entries are stored as JSON and read back.
 * Each type has one constant table that pairs names with fields, and its serialize and deserialize
 * both go through that table, so the two directions cannot drift apart. Serializing appends to the
 * caller's string, while deserializing returns either an entry or an error.
 */
#include "kestal/model/history_documents.hpp"

namespace kestal {

namespace {

using json::member;
using json::Presence;

// The number after the type name is how many leading values a stored entry must carry. Here it
// covers all five members, none of which has a default.
constexpr auto kJobErrorShape = json::record<JobError>(
    "JobError", 5,
    member("id", &JobError::id),
    member("job_id", &JobError::job_id),
    member("attempt", &JobError::attempt),
    member("error", &JobError::error),
    member("failed_at", &JobError::failed_at));

// Entries written before namespaces, dead-letter re-enqueue counts, shedding
// and origins existed carry only the first fourteen values.
constexpr auto kDeadJobShape = json::record<DeadJobEntry>(
    "DeadJobEntry", 14,
    member("id", &DeadJobEntry::id),
    member("original_job_id", &DeadJobEntry::original_job_id),
    member("queue", &DeadJobEntry::queue),
    member("task_name", &DeadJobEntry::task_name),
    member("payload", &DeadJobEntry::payload),
    member("error", &DeadJobEntry::error, Presence::Default),
    member("retry_count", &DeadJobEntry::retry_count),
    member("failed_at", &DeadJobEntry::failed_at),
    member("metadata", &DeadJobEntry::metadata, Presence::Default),
    member("notes", &DeadJobEntry::notes, Presence::Default),
    member("priority", &DeadJobEntry::priority),
    member("max_retries", &DeadJobEntry::max_retries),
    member("timeout_ms", &DeadJobEntry::timeout_ms),
    member("result_ttl_ms", &DeadJobEntry::result_ttl_ms, Presence::Default),
    member("namespace", &DeadJobEntry::namespace_, Presence::Default),
    member("dlq_retry_count", &DeadJobEntry::dlq_retry_count, Presence::Default),
    member("shed", &DeadJobEntry::shed, Presence::Default),
    member("origin_job_id", &DeadJobEntry::origin_job_id, Presence::Default),
    member("job_metadata", &DeadJobEntry::job_metadata, Presence::Default));

// Seven of the eight members are needed, so an entry that ends before namespace still reads. The
// extra member may be left out by name, yet it has a place among those seven.
constexpr auto kLogShape = json::record<LogEntry>(
    "LogEntry", 7,
    member("id", &LogEntry::id),
    member("job_id", &LogEntry::job_id),
    member("task_name", &LogEntry::task_name),
    member("level", &LogEntry::level),
    member("message", &LogEntry::message),
    member("extra", &LogEntry::extra, Presence::Default),
    member("logged_at", &LogEntry::logged_at),
    member("namespace", &LogEntry::namespace_, Presence::Default));

// These counts stop the build when a member is added to or dropped from a table. A new member
// belongs at the end with Presence::Default and the leading count unchanged: inserting it earlier
// would shift the values that older entries hold by position.
static_assert(decltype(kJobErrorShape)::size() == 5);
static_assert(decltype(kDeadJobShape)::size() == 19);
static_assert(decltype(kLogShape)::size() == 8);

}  // namespace

void JobError::serialize(std::string& out) const { kJobErrorShape.write(*this, out); }
json::Expected<JobError> JobError::deserialize(std::string_view text) { return kJobErrorShape.read(text); }

void DeadJobEntry::serialize(std::string& out) const { kDeadJobShape.write(*this, out); }
json::Expected<DeadJobEntry> DeadJobEntry::deserialize(std::string_view text) {
  return kDeadJobShape.read(text);
}

void LogEntry::serialize(std::string& out) const { kLogShape.write(*this, out); }
json::Expected<LogEntry> LogEntry::deserialize(std::string_view text) { return kLogShape.read(text); }

}  // namespace kestal
