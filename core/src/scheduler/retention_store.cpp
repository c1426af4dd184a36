/*
 * Works out the retention cutoffs in force for a namespace, previews how many rows they would
 * remove, and stores or reloads the published form of those settings. The preview turns each
 * window into an absolute cutoff, asks storage for counts and writes one JSON object. Storage
 * failures pass to the caller as errors, while a published document that cannot be parsed is
 * logged and treated as absent.
 */
#include "kestal/scheduler/retention_store.hpp"

#include "kestal/common/log.hpp"
#include "kestal/common/saturating.hpp"

namespace kestal::scheduler {

namespace {

// An unset or negative window gives no cutoff. With now 1000, a window of 300 gives 700, and a
// window of 0 gives 1000 itself.
std::optional<std::int64_t> cutoff_of(const std::optional<std::int64_t>& window, std::int64_t now) {
  if (!window || *window < 0) return std::nullopt;
  return sat_sub(now, *window);
}

}  // namespace

Result<void> publish_effective(Storage& storage, const std::optional<std::string>& ns,
                               const EffectiveRetention& doc) {
  return storage.set_setting(effective_retention_key(ns), doc.serialize());
}

Result<std::optional<std::string>> read_effective(Storage& storage, const std::optional<std::string>& ns) {
  KESTAL_TRY_ASSIGN(const auto stored, storage.get_setting(effective_retention_key(ns)));
  if (!stored) return std::optional<std::string>();
  auto doc = EffectiveRetention::deserialize(*stored);
  if (!doc) {
    KESTAL_WARN("kestal_core::scheduler::retention", "published retention document for {} is unparseable: {}",
                escaped(namespace_label(ns)), doc.error().render());
    return std::optional<std::string>();
  }
  // The text is written afresh from the parsed document, so callers get this build's form of it
  // and not the stored bytes.
  return std::optional<std::string>(doc->serialize());
}

Result<std::string> dry_run(Storage& storage, const std::optional<RetentionConfig>& config,
                            const std::optional<std::int64_t>& result_ttl_ms,
                            const std::optional<std::string>& ns, std::int64_t now) {
  const RetentionConfig windows = effective_windows(config, result_ttl_ms);
  RetentionCutoffs cutoffs;
  cutoffs.archived_jobs = cutoff_of(windows.archived_jobs, now);
  cutoffs.dead_letter = cutoff_of(windows.dead_letter, now);
  cutoffs.task_logs = cutoff_of(windows.task_logs, now);
  cutoffs.task_metrics = cutoff_of(windows.task_metrics, now);
  cutoffs.job_errors = cutoff_of(windows.job_errors, now);
  KESTAL_TRY_ASSIGN(const auto counts, storage.dry_run_retention(cutoffs, now));
  // Negative counts become 0 before the cast; otherwise -1 would turn into a huge unsigned number
  // and swamp the total.
  const auto n = [](auto v) { return static_cast<std::uint64_t>(v < 0 ? 0 : v); };
  const std::uint64_t archived = n(counts.archived_jobs);
  const std::uint64_t dead = n(counts.dead_letter);
  const std::uint64_t logs = n(counts.task_logs);
  const std::uint64_t metrics = n(counts.task_metrics);
  const std::uint64_t errors = n(counts.job_errors);

  std::string out;
  json::ObjectWriter w(out);
  w.field("enabled", windows.any());
  w.field("defaulted", retention_defaulted(config, result_ttl_ms));
  w.field("namespace", namespace_label(ns));
  w.field("reference_time", now);
  w.field("windows", windows);
  {
    // Both writers append to the same string, so this one must end before w writes its next field.
    json::ObjectWriter c(w.key("counts"));
    c.field("archived_jobs", archived);
    c.field("dead_letter", dead);
    c.field("task_logs", logs);
    c.field("task_metrics", metrics);
    c.field("job_errors", errors);
    c.end();
  }
  w.field("total", sat_add_u(sat_add_u(sat_add_u(archived, dead), sat_add_u(logs, metrics)), errors));
  w.end();
  return out;
}

}  // namespace kestal::scheduler
