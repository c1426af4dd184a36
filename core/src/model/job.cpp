/*
 * Creates jobs, stores them as JSON and converts their status between numeric code, name and enum.
 * A new job starts from the caller's NewJob plus a fresh id and timestamp, and one table then
 * drives both writing and reading. The status conversions share kJobStatusNames, whose order has
 * to match the enum's numeric values.
 */
#include "kestal/model/job.hpp"

#include "kestal/common/clock.hpp"
#include "kestal/common/try.hpp"
#include "kestal/common/uuid.hpp"

namespace kestal {

// Checks the range before the cast, so a negative code, or one equal to the number of names, gives
// nullopt instead of an enum value without a name.
std::optional<JobStatus> job_status_from_code(std::int64_t code) {
  if (code < 0 || code >= static_cast<std::int64_t>(kJobStatusNames.size())) return std::nullopt;
  return static_cast<JobStatus>(code);
}

// The position of the name in the table becomes the enum value; an unknown name returns the
// lookup's error.
json::Expected<JobStatus> job_status_from_name(std::string_view name) {
  KESTAL_TRY_ASSIGN(auto index, json::variant_index(name, kJobStatusNames));
  return static_cast<JobStatus>(index);
}

void write_value(std::string& out, JobStatus s) { json::write_string(out, job_status_name(s)); }

json::Expected<void> read_value(json::Reader& r, JobStatus& s) {
  return json::read_enum(r, s, kJobStatusNames);
}

namespace {

using json::Presence;

// All 25 values count as leading ones, including those with a default, so a shorter positional
// record is not covered by the defaults alone.
constexpr auto kJobShape = json::record<Job>(
    "Job", 25,
    json::member("id", &Job::id),
    json::member("queue", &Job::queue),
    json::member("task_name", &Job::task_name),
    json::member("payload", &Job::payload),
    json::member("status", &Job::status),
    json::member("priority", &Job::priority),
    json::member("created_at", &Job::created_at),
    json::member("scheduled_at", &Job::scheduled_at),
    json::member("started_at", &Job::started_at, Presence::Default),
    json::member("completed_at", &Job::completed_at, Presence::Default),
    json::member("retry_count", &Job::retry_count),
    json::member("max_retries", &Job::max_retries),
    json::member("result", &Job::result, Presence::Default),
    json::member("error", &Job::error, Presence::Default),
    json::member("timeout_ms", &Job::timeout_ms),
    json::member("unique_key", &Job::unique_key, Presence::Default),
    json::member("progress", &Job::progress, Presence::Default),
    json::member("metadata", &Job::metadata, Presence::Default),
    json::member("notes", &Job::notes, Presence::Default),
    json::member("cancel_requested", &Job::cancel_requested),
    json::member("expires_at", &Job::expires_at, Presence::Default),
    json::member("result_ttl_ms", &Job::result_ttl_ms, Presence::Default),
    json::member("namespace", &Job::namespace_, Presence::Default),
    json::member("has_deps", &Job::has_deps, Presence::Default),
    json::member("debounce_key", &Job::debounce_key, Presence::Default));

static_assert(decltype(kJobShape)::size() == 25);

}  // namespace

Job Job::create(NewJob o) {
  // The clock is read once, so the id and created_at are based on the same millisecond.
  const std::int64_t now = now_ms();
  Job job;
  job.id = new_uuid_at(now);
  job.queue = std::move(o.queue);
  job.task_name = std::move(o.task_name);
  job.payload = std::move(o.payload);
  job.status = JobStatus::Pending;
  job.priority = o.priority;
  job.created_at = now;
  // Taken from the caller as given; it is not compared with the current time.
  job.scheduled_at = o.scheduled_at;
  job.retry_count = 0;
  job.max_retries = o.max_retries;
  job.timeout_ms = o.timeout_ms;
  job.unique_key = std::move(o.unique_key);
  job.metadata = std::move(o.metadata);
  job.notes = std::move(o.notes);
  job.cancel_requested = false;
  job.expires_at = o.expires_at;
  job.result_ttl_ms = o.result_ttl_ms;
  job.namespace_ = std::move(o.namespace_);
  // Only the fact that dependencies exist is kept. The list itself does not enter the job, so the
  // caller has to record it separately.
  job.has_deps = !o.depends_on.empty();
  job.debounce_key = std::move(o.debounce_key);
  return job;
}

void Job::serialize(std::string& out) const { kJobShape.write(*this, out); }

std::string Job::to_json() const {
  // Reserved once for the longest form of the byte arrays ("255," a byte), so
  // that a large payload is not copied again as the text grows; the pages
  // past the written end are never touched.
  const std::size_t bytes = payload.size() + (result ? result->size() : 0);
  // A 1000-byte payload with a 24-byte result reserves 512 + 4 * 1024 = 4608 characters; the 512
  // is a fixed allowance for the remaining members. An absent result adds nothing.
  return kJobShape.to_string(*this, 512 + 4 * bytes);
}

json::Expected<Job> Job::deserialize(std::string_view text) { return kJobShape.read(text); }

}  // namespace kestal
