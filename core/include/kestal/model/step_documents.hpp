// Documents of durable steps: the snapshot of committed steps handed to an
// executor with a job, and the stored form of one committed step on Redis.
//
// Step snapshot framing: the JSON array of the entries, a line feed, then the
// stored results of the entries that have one, back to back in entry order,
// each exactly `result_len` bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/common/json.hpp"

namespace kestal {

enum class StepKind : std::uint8_t { Run = 0, Sleep = 1 };

// "run" or "sleep".
std::string_view step_kind_text(StepKind kind);
// Stored kind texts: "sleep" is a sleep step, every other text a run step.
StepKind step_kind_from_stored(std::string_view text);

// One committed step as an executor learns of it before running the job.
struct SnapshotEntry {
  std::int32_t seq = 0;
  std::string step_key;
  StepKind kind = StepKind::Run;
  std::optional<std::uint64_t> result_len;  // absent: no stored result
  std::optional<std::int64_t> wake_at;
  std::int64_t created_at = 0;

  void serialize(std::string& out) const;
  // Reads one entry (object or 6-value array) at the reader's position.
  static json::Expected<void> read(json::Reader& r, SnapshotEntry& out);

  bool operator==(const SnapshotEntry&) const = default;
};

// Appends `[entry,entry,...]`.
void write_snapshot_entries(std::span<const SnapshotEntry> entries, std::string& out);

// One committed step with its stored result, as the snapshot carries it.
struct SnapshotStep {
  SnapshotEntry entry;  // `entry.result_len` is derived from `result` when written
  std::optional<json::Bytes> result;

  bool operator==(const SnapshotStep&) const = default;
};

// Appends the whole snapshot (entries, line feed, results). Each entry's
// `result_len` is written from its result, so the framing always matches.
void write_step_snapshot(std::span<const SnapshotStep> steps, std::string& out);

// One committed step as the Redis backend stores it.
struct StepDoc {
  std::string step_key;
  std::string kind;                   // any text; see step_kind_from_stored
  std::optional<json::Bytes> result;  // key required, null = no result
  std::optional<std::int64_t> wake_at;

  void serialize(std::string& out) const;
  static json::Expected<StepDoc> deserialize(std::string_view text);

  // The result as padded base64 text or null.
  static void result_base64(std::string& out, const std::optional<json::Bytes>& result);
  static json::Expected<void> result_base64(json::Reader& r, std::optional<json::Bytes>& result);

  bool operator==(const StepDoc&) const = default;
};

}  // namespace kestal
