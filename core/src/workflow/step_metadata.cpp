/*
 * Converts step metadata to and from JSON through a single shape, so writer and reader agree on
 * member names and order. The map functions handle an object keyed by step name, and
 * parse_step_metadata turns a read failure into a workflow error. step_metadata_eq compares parsed
 * values instead of text, which lets a submission be matched against a stored definition.
 */
#include "kestal/workflow/step_metadata.hpp"

#include "kestal/workflow/error.hpp"

namespace kestal::workflow {

namespace {

using json::member;
using json::Presence;
constexpr auto kOmit = Presence::OmitWhenNone;

// Declaration order is the member order, the array order and the comparison order.
constexpr auto kShape = json::record<StepMetadata>(
    "StepMetadata", /*min_array_len=*/1, member("task_name", &StepMetadata::task_name),
    member("queue", &StepMetadata::queue, kOmit), member("args_template", &StepMetadata::args_template, kOmit),
    member("kwargs_template", &StepMetadata::kwargs_template, kOmit),
    member("max_retries", &StepMetadata::max_retries, kOmit), member("timeout_ms", &StepMetadata::timeout_ms, kOmit),
    member("priority", &StepMetadata::priority, kOmit), member("fan_out", &StepMetadata::fan_out, kOmit),
    member("fan_in", &StepMetadata::fan_in, kOmit), member("condition", &StepMetadata::condition, kOmit),
    member("gate", &StepMetadata::gate, kOmit), member("sub_workflow", &StepMetadata::sub_workflow, kOmit),
    member("compensate", &StepMetadata::compensate, kOmit), member("cache", &StepMetadata::cache, kOmit));

// Counts the members listed in kShape, not the fields of StepMetadata: a field added to the struct
// alone still compiles but is neither written nor read.
static_assert(decltype(kShape)::size() == 14);

}  // namespace

void write_step_metadata(const StepMetadata& m, std::string& out) { kShape.write(m, out); }

std::string write_step_metadata_map(const StepMetadataMap& map) {
  std::string out;
  out.reserve(128);
  json::ObjectWriter w(out);
  // key returns the output buffer, so each step's value is appended right behind its key.
  for (const auto& [name, m] : map) write_step_metadata(m, w.key(name));
  w.end();
  return out;
}

json::Expected<StepMetadataMap> read_step_metadata_map(std::string_view text) {
  json::Reader r(text);
  if (r.peek() != json::Reader::Token::Object) return std::unexpected(r.invalid_type("a map"));
  KESTAL_TRY(r.begin_object());
  StepMetadataMap out;
  for (;;) {
    KESTAL_TRY_ASSIGN(auto key, r.next_key());
    if (!key) break;
    StepMetadata m;
    KESTAL_TRY(kShape.read_into(r, m));
    // With a repeated step name the last entry wins: {"a":X,"a":Y} yields Y.
    out.insert_or_assign(std::move(*key), std::move(m));
  }
  KESTAL_TRY(r.finish());
  return out;
}

Result<StepMetadataMap> parse_step_metadata(std::string_view text) {
  auto map = read_step_metadata_map(text);
  if (!map) return std::unexpected(WorkflowError(WorkflowError::InvalidStepMetadata{"invalid JSON: " + map.error().render()}).core());
  return std::move(*map);
}

// Equal sizes make a one-way lookup enough: {a,b} against {a,c} passes the size check and fails at
// b. Iteration order plays no part.
bool step_metadata_eq(const StepMetadataMap& a, const StepMetadataMap& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [name, m] : a) {
    auto it = b.find(name);
    if (it == b.end() || !(it->second == m)) return false;
  }
  return true;
}

}  // namespace kestal::workflow
