// How workflow records are written to and read from Redis hashes: integers as
// their shortest decimal text, optional values as absent fields, texts as
// UTF-8. Readers are strict: a required field that is missing, an integer that
// is not exactly [+-]?[0-9]+ within its width, or a text that is not UTF-8
// fails the read, never silently defaults.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestal/model/error.hpp"
#include "kestal/workflow/records.hpp"

struct redisReply;

namespace kestal::workflow::detail {

// Field name -> raw value of one hash.
using FieldMap = std::unordered_map<std::string, std::string>;

// An HGETALL reply: nil gives an empty map, an array is read as field, value,
// ... (a last field without a value is ignored; a later duplicate wins). An
// error reply is CoreError::Other with Redis's text; any other kind is
// Serialization "unexpected HASH reply: {}".
Result<FieldMap> hash_from_reply(const redisReply& r);

// A value as text: "Incompatible type - ..." (CoreError::Other) when it is not UTF-8.
Result<std::string> field_text(std::string_view value);
// "missing field '{}'" (Serialization) when absent.
Result<std::string_view> required_field(const FieldMap& m, std::string_view name);
Result<std::string> required_text(const FieldMap& m, std::string_view name);
Result<std::optional<std::string>> optional_text_field(const FieldMap& m, std::string_view name);

// "invalid i32 '{}': {}" / "invalid i64 '{}': {}" (Serialization) with the
// reason: "cannot parse integer from empty string", "invalid digit found in
// string", "number too large to fit in target type", "number too small to fit
// in target type".
Result<std::int32_t> parse_i32_text(std::string_view text);
Result<std::int64_t> parse_i64_text(std::string_view text);
std::string i64_text(std::int64_t v);

// The records, read in their fields' order; the first failure is returned.
Result<WorkflowNode> node_from_hash(const FieldMap& m);
Result<WorkflowRun> run_from_hash(const FieldMap& m);
Result<WorkflowDefinition> definition_from_hash(const FieldMap& m);

// The fields of a record as HSET arguments (field, value, field, value, ...),
// optional ones only when present. A run carries `ns` when the writer has one.
void append_node_fields(const WorkflowNode& n, std::vector<std::string>& out);
void append_run_fields(const WorkflowRun& r, const std::optional<std::string>& ns, std::vector<std::string>& out);
void append_definition_fields(const WorkflowDefinition& d, std::string step_metadata_json,
                              std::vector<std::string>& out);

}  // namespace kestal::workflow::detail
