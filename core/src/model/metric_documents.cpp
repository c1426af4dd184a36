/*
 * Defines the stored JSON form of job metrics and of replay history. Both types work the same way:
 * a constant table lists the members in order, serialize appends the text to the caller's string,
 * and deserialize reads it back through the same table or returns an error.
 */
#include "kestal/model/metric_documents.hpp"

namespace kestal {

namespace {

using json::member;
using json::Presence;

// Requires seven leading values, so a metric stored without the final namespace still reads and
// gets the default there.
constexpr auto kMetricShape = json::record<MetricEntry>(
    "MetricEntry", 7,
    member("id", &MetricEntry::id),
    member("task_name", &MetricEntry::task_name),
    member("job_id", &MetricEntry::job_id),
    member("wall_time_ns", &MetricEntry::wall_time_ns),
    member("memory_bytes", &MetricEntry::memory_bytes),
    member("succeeded", &MetricEntry::succeeded),
    member("recorded_at", &MetricEntry::recorded_at),
    member("namespace", &MetricEntry::namespace_, Presence::Default));

// The results and errors of both runs may be missing by name, but all eight values count as
// leading ones.
constexpr auto kReplayShape = json::record<ReplayHistoryEntry>(
    "ReplayHistoryEntry", 8,
    member("id", &ReplayHistoryEntry::id),
    member("original_job_id", &ReplayHistoryEntry::original_job_id),
    member("replay_job_id", &ReplayHistoryEntry::replay_job_id),
    member("replayed_at", &ReplayHistoryEntry::replayed_at),
    member("original_result", &ReplayHistoryEntry::original_result, Presence::Default),
    member("replay_result", &ReplayHistoryEntry::replay_result, Presence::Default),
    member("original_error", &ReplayHistoryEntry::original_error, Presence::Default),
    member("replay_error", &ReplayHistoryEntry::replay_error, Presence::Default));

// A changed member count fails the build here, a prompt to check that older entries still read.
static_assert(decltype(kMetricShape)::size() == 8);
static_assert(decltype(kReplayShape)::size() == 8);

}  // namespace

void MetricEntry::serialize(std::string& out) const { kMetricShape.write(*this, out); }
json::Expected<MetricEntry> MetricEntry::deserialize(std::string_view text) { return kMetricShape.read(text); }

void ReplayHistoryEntry::serialize(std::string& out) const { kReplayShape.write(*this, out); }
json::Expected<ReplayHistoryEntry> ReplayHistoryEntry::deserialize(std::string_view text) {
  return kReplayShape.read(text);
}

}  // namespace kestal
