// The settings of one workflow step and the step-metadata document: a JSON
// object from step name to the step's settings object.
//
//   {"fetch":{"task_name":"app.fetch","queue":"io","max_retries":5},"store":{"task_name":"app.store"}}
//
// Members follow the field order of StepMetadata; absent fields are left out
// (never null), and an empty text is a present value. The map has no order, so
// two equal maps may be written as different texts: compare maps with
// step_metadata_eq, never documents as text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kestal/common/json.hpp"
#include "kestal/model/error.hpp"

namespace kestal::workflow {

struct StepMetadata {
  std::string task_name;
  std::optional<std::string> queue;
  std::optional<std::string> args_template;
  std::optional<std::string> kwargs_template;
  std::optional<std::int32_t> max_retries;
  std::optional<std::int64_t> timeout_ms;
  std::optional<std::int32_t> priority;
  std::optional<std::string> fan_out;
  std::optional<std::string> fan_in;
  std::optional<std::string> condition;
  std::optional<std::string> gate;
  std::optional<std::string> sub_workflow;
  std::optional<std::string> compensate;
  std::optional<std::string> cache;

  friend bool operator==(const StepMetadata&, const StepMetadata&) = default;
};

using StepMetadataMap = std::unordered_map<std::string, StepMetadata>;

// One entry's object.
void write_step_metadata(const StepMetadata& m, std::string& out);
// The whole document, entries in the map's iteration order.
std::string write_step_metadata_map(const StepMetadataMap& map);

// Reads a document: one JSON object (a step named twice keeps the later
// value), each value a settings object or its positional array form (fields in
// declaration order; trailing ones may be left off, an empty array is refused).
// The JSON reader's own diagnostic on failure.
json::Expected<StepMetadataMap> read_step_metadata_map(std::string_view text);

// The same for a document handed in by a caller: "invalid step_metadata:
// invalid JSON: <diagnostic>" as CoreError::Other.
Result<StepMetadataMap> parse_step_metadata(std::string_view text);

// Same entries, each with all fields equal (absent equals only absent).
bool step_metadata_eq(const StepMetadataMap& a, const StepMetadataMap& b);

}  // namespace kestal::workflow
