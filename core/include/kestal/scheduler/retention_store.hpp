// Retention documents in storage: publishing the windows in force, reading
// them back, and the dry run that counts what a purge would delete now.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kestal/model/error.hpp"
#include "kestal/scheduler/retention.hpp"
#include "kestal/storage/storage.hpp"

namespace kestal::scheduler {

// Stores the document under "retention:effective:" + namespace (or "default").
Result<void> publish_effective(Storage& storage, const std::optional<std::string>& namespace_,
                               const EffectiveRetention& doc);

// The published document re-written compact (unknown keys gone, missing
// windows null), or none when absent or unparseable (logged as a warning).
Result<std::optional<std::string>> read_effective(Storage& storage, const std::optional<std::string>& namespace_);

// The report of what a retention purge would delete at `now`, compact JSON:
// enabled, defaulted, namespace, reference_time, windows, counts, total. The
// counts cover every namespace of the store.
Result<std::string> dry_run(Storage& storage, const std::optional<RetentionConfig>& config,
                            const std::optional<std::int64_t>& result_ttl_ms,
                            const std::optional<std::string>& namespace_, std::int64_t now);

}  // namespace kestal::scheduler
