/*
 * Converts workflow records to and from the flat field and value lists of Redis hashes. On the way
 * in, hash_from_reply turns a reply into a FieldMap, and the *_from_hash functions pull typed
 * fields out of it, stopping at the first one that is missing or malformed. On the way out, the
 * append_* functions add name and value pairs to a list of command arguments. An optional value
 * that is not set is left out of the list, and a field absent from the map reads back as not set,
 * so both directions must agree on the field names.
 */
#include "redis_wf_encoding.hpp"

#include <hiredis/hiredis.h>

#include <fmt/format.h>

#include <limits>

#include "kestal/common/utf8.hpp"
#include "kestal/workflow/step_metadata.hpp"

namespace kestal::workflow::detail {

namespace {

// Used for error texts. Strings are taken by length, so a zero byte inside does not cut them
// short; an integer reply of 5 renders as Int(5).
std::string render_reply(const redisReply& r) {
  switch (r.type) {
    case REDIS_REPLY_INTEGER: return fmt::format("Int({})", r.integer);
    case REDIS_REPLY_STRING: return fmt::format("BulkString(\"{}\")", std::string_view(r.str, r.len));
    case REDIS_REPLY_STATUS: return fmt::format("Status(\"{}\")", std::string_view(r.str, r.len));
    default: return fmt::format("reply type {}", r.type);
  }
}

// The byte index of the first ill-formed sequence, none when all is well.
std::optional<std::size_t> first_invalid(std::string_view text) {
  // The loop header has no increment because each valid sequence advances the index by its own
  // length, one byte for ASCII and more for others.
  for (std::size_t i = 0; i < text.size();) {
    const auto s = utf8::decode(text, i);
    if (!s.valid) return i;
    i += s.length;
  }
  return std::nullopt;
}

// Reads an optional sign followed by decimal digits, with no spaces allowed. The width argument
// appears in the error text alone; the range comes from T.
template <class T>
Result<T> parse_int(std::string_view text, std::string_view width) {
  const auto fail = [&](std::string_view why) {
    return std::unexpected(CoreError::serialization(fmt::format("invalid {} '{}': {}", width, text, why)));
  };
  if (text.empty()) return fail("cannot parse integer from empty string");
  std::size_t i = 0;
  const bool negative = text[0] == '-';
  if (text[0] == '+' || text[0] == '-') i = 1;
  // Catches a lone "+" or "-", which has no digits to read.
  if (i == text.size()) return fail("invalid digit found in string");
  // The digits are checked before any arithmetic, so "99999999999x" is reported as an invalid
  // digit rather than as too large.
  for (std::size_t k = i; k < text.size(); ++k)
    if (text[k] < '0' || text[k] > '9') return fail("invalid digit found in string");
  // Accumulated toward the sign, so the most negative value reads too.
  T v = 0;
  // For "-2147483648" as i32, v reaches -214748364, then -2147483640 after the multiplication, and
  // -2147483648 after subtracting 8, which still fits. Without the sign, adding the final 8 to
  // 2147483640 overflows and the text is refused.
  for (; i < text.size(); ++i) {
    const T digit = static_cast<T>(text[i] - '0');
    if (__builtin_mul_overflow(v, T{10}, &v) ||
        (negative ? __builtin_sub_overflow(v, digit, &v) : __builtin_add_overflow(v, digit, &v)))
      return fail(negative ? "number too small to fit in target type" : "number too large to fit in target type");
  }
  return v;
}

// An absent field gives nullopt, but a field present with empty text is an error, because
// parse_int refuses it.
template <class T>
Result<std::optional<T>> optional_int(const FieldMap& m, std::string_view name,
                                      Result<T> (*parse)(std::string_view)) {
  KESTAL_TRY_ASSIGN(auto text, optional_text_field(m, name));
  if (!text) return std::optional<T>{};
  KESTAL_TRY_ASSIGN(T v, parse(*text));
  return std::optional<T>(v);
}

// Name and value go in as two neighbouring entries. Whatever builds on this list counts on that
// alternation, so neither may be pushed alone.
void push(std::vector<std::string>& out, std::string_view field, std::string value) {
  out.emplace_back(field);
  out.push_back(std::move(value));
}
// Writes no field at all for an unset value; an empty string that is set is still written, and so
// stays distinct from unset.
void push_opt(std::vector<std::string>& out, std::string_view field, const std::optional<std::string>& v) {
  if (v) push(out, field, *v);
}
void push_opt(std::vector<std::string>& out, std::string_view field, const std::optional<std::int64_t>& v) {
  if (v) push(out, field, i64_text(*v));
}

}  // namespace

// Expects names and values alternating in one flat array. A nil reply gives an empty map rather
// than an error, as does an empty array, which is how read_definition recognises an id that is not
// stored.
Result<FieldMap> hash_from_reply(const redisReply& r) {
  FieldMap m;
  if (r.type == REDIS_REPLY_NIL) return m;
  if (r.type == REDIS_REPLY_ERROR) return std::unexpected(CoreError::other(std::string(r.str, r.len)));
  if (r.type != REDIS_REPLY_ARRAY)
    return std::unexpected(CoreError::serialization(fmt::format("unexpected HASH reply: {}", render_reply(r))));
  // Stepping by two with i + 1 in bounds keeps the value access inside the array; an unpaired last
  // element is not read.
  for (std::size_t i = 0; i + 1 < r.elements; i += 2) {
    const redisReply& f = *r.element[i];
    const redisReply& v = *r.element[i + 1];
    if (f.type != REDIS_REPLY_STRING && f.type != REDIS_REPLY_STATUS)
      return std::unexpected(CoreError::other(fmt::format("Incompatible type - {} (value was {})",
                                                          "Response type not string compatible.", render_reply(f))));
    KESTAL_TRY_ASSIGN(auto name, field_text(std::string_view(f.str, f.len)));
    // A nil value means the field is absent, and it also removes a value that an earlier pair gave
    // the same name.
    if (v.type == REDIS_REPLY_NIL) {
      m.erase(name);
      continue;
    }
    if (v.type != REDIS_REPLY_STRING && v.type != REDIS_REPLY_STATUS)
      return std::unexpected(CoreError::other(fmt::format("Incompatible type - {} (value was {})",
                                                          "Response type not vector compatible.", render_reply(v))));
    // A repeated name keeps its last value. Values are stored as raw bytes, without the UTF-8
    // check that names get, since dag_data need not be text.
    m.insert_or_assign(std::move(name), std::string(v.str, v.len));
  }
  return m;
}

// The error gives the byte index where the bad sequence starts: a byte 0xFF right after "ab" is
// reported at index 2.
Result<std::string> field_text(std::string_view value) {
  if (auto at = first_invalid(value))
    return std::unexpected(
        CoreError::other(fmt::format("Incompatible type - invalid utf-8 sequence from index {}", *at)));
  return std::string(value);
}

// The returned view points into the map, so the map must outlive it and the entry must stay
// unchanged.
Result<std::string_view> required_field(const FieldMap& m, std::string_view name) {
  auto it = m.find(std::string(name));
  if (it == m.end()) return std::unexpected(CoreError::serialization(fmt::format("missing field '{}'", name)));
  return std::string_view(it->second);
}

Result<std::string> required_text(const FieldMap& m, std::string_view name) {
  KESTAL_TRY_ASSIGN(auto v, required_field(m, name));
  return field_text(v);
}

// Absence is not an error here, but text that is present and not valid UTF-8 is.
Result<std::optional<std::string>> optional_text_field(const FieldMap& m, std::string_view name) {
  auto it = m.find(std::string(name));
  if (it == m.end()) return std::optional<std::string>{};
  KESTAL_TRY_ASSIGN(auto t, field_text(it->second));
  return std::optional<std::string>(std::move(t));
}

Result<std::int32_t> parse_i32_text(std::string_view text) { return parse_int<std::int32_t>(text, "i32"); }
Result<std::int64_t> parse_i64_text(std::string_view text) { return parse_int<std::int64_t>(text, "i64"); }
std::string i64_text(std::int64_t v) { return fmt::format("{}", v); }

Result<WorkflowNode> node_from_hash(const FieldMap& m) {
  WorkflowNode n;
  KESTAL_TRY_ASSIGN(n.id, required_text(m, "id"));
  KESTAL_TRY_ASSIGN(n.run_id, required_text(m, "run_id"));
  KESTAL_TRY_ASSIGN(n.node_name, required_text(m, "node_name"));
  KESTAL_TRY_ASSIGN(n.job_id, optional_text_field(m, "job_id"));
  KESTAL_TRY_ASSIGN(auto status, required_text(m, "status"));
  // The mapping of the status text is not wrapped in KESTAL_TRY, so unlike the fields around it
  // this step has no error to pass on.
  n.status = stored_status(status);
  KESTAL_TRY_ASSIGN(n.result_hash, optional_text_field(m, "result_hash"));
  KESTAL_TRY_ASSIGN(n.fan_out_count, optional_int<std::int32_t>(m, "fan_out_count", parse_i32_text));
  KESTAL_TRY_ASSIGN(n.started_at, optional_int<std::int64_t>(m, "started_at", parse_i64_text));
  KESTAL_TRY_ASSIGN(n.completed_at, optional_int<std::int64_t>(m, "completed_at", parse_i64_text));
  KESTAL_TRY_ASSIGN(n.error, optional_text_field(m, "error"));
  KESTAL_TRY_ASSIGN(n.compensation_job_id, optional_text_field(m, "compensation_job_id"));
  KESTAL_TRY_ASSIGN(n.compensation_started_at,
                    optional_int<std::int64_t>(m, "compensation_started_at", parse_i64_text));
  KESTAL_TRY_ASSIGN(n.compensation_completed_at,
                    optional_int<std::int64_t>(m, "compensation_completed_at", parse_i64_text));
  KESTAL_TRY_ASSIGN(n.compensation_error, optional_text_field(m, "compensation_error"));
  return n;
}

Result<WorkflowRun> run_from_hash(const FieldMap& m) {
  WorkflowRun r;
  KESTAL_TRY_ASSIGN(r.id, required_text(m, "id"));
  KESTAL_TRY_ASSIGN(r.definition_id, required_text(m, "definition_id"));
  KESTAL_TRY_ASSIGN(r.params, optional_text_field(m, "params"));
  KESTAL_TRY_ASSIGN(auto state, required_text(m, "state"));
  r.state = stored_state(state);
  KESTAL_TRY_ASSIGN(r.started_at, optional_int<std::int64_t>(m, "started_at", parse_i64_text));
  KESTAL_TRY_ASSIGN(r.completed_at, optional_int<std::int64_t>(m, "completed_at", parse_i64_text));
  KESTAL_TRY_ASSIGN(r.error, optional_text_field(m, "error"));
  KESTAL_TRY_ASSIGN(r.parent_run_id, optional_text_field(m, "parent_run_id"));
  KESTAL_TRY_ASSIGN(r.parent_node_name, optional_text_field(m, "parent_node_name"));
  KESTAL_TRY_ASSIGN(auto created_at, required_text(m, "created_at"));
  KESTAL_TRY_ASSIGN(r.created_at, parse_i64_text(created_at));
  return r;
}

Result<WorkflowDefinition> definition_from_hash(const FieldMap& m) {
  WorkflowDefinition d;
  KESTAL_TRY_ASSIGN(d.id, required_text(m, "id"));
  KESTAL_TRY_ASSIGN(d.name, required_text(m, "name"));
  KESTAL_TRY_ASSIGN(auto version, required_text(m, "version"));
  KESTAL_TRY_ASSIGN(d.version, parse_i32_text(version));
  // Read with required_field rather than required_text, because the graph is a blob and a UTF-8
  // check could refuse valid bytes.
  KESTAL_TRY_ASSIGN(auto dag, required_field(m, "dag_data"));
  d.dag_data.assign(dag.begin(), dag.end());
  KESTAL_TRY_ASSIGN(auto metadata, required_text(m, "step_metadata"));
  KESTAL_TRY_ASSIGN(auto created_at, required_text(m, "created_at"));
  KESTAL_TRY_ASSIGN(d.created_at, parse_i64_text(created_at));
  auto map = read_step_metadata_map(metadata);
  // The prefix names the table and column, so that a parse failure can be traced to the stored
  // value.
  if (!map)
    return std::unexpected(
        CoreError::serialization("invalid workflow_definitions.step_metadata: " + map.error().render()));
  d.step_metadata = std::move(*map);
  return d;
}

// The four fields pushed unconditionally are the ones node_from_hash requires; leaving one out
// would make the stored node unreadable.
void append_node_fields(const WorkflowNode& n, std::vector<std::string>& out) {
  push(out, "id", n.id);
  push(out, "run_id", n.run_id);
  push(out, "node_name", n.node_name);
  push_opt(out, "job_id", n.job_id);
  push(out, "status", std::string(status_name(n.status)));
  push_opt(out, "result_hash", n.result_hash);
  if (n.fan_out_count) push(out, "fan_out_count", i64_text(*n.fan_out_count));
  push_opt(out, "started_at", n.started_at);
  push_opt(out, "completed_at", n.completed_at);
  push_opt(out, "error", n.error);
  push_opt(out, "compensation_job_id", n.compensation_job_id);
  push_opt(out, "compensation_started_at", n.compensation_started_at);
  push_opt(out, "compensation_completed_at", n.compensation_completed_at);
  push_opt(out, "compensation_error", n.compensation_error);
}

// The namespace comes as a separate argument and run_from_hash does not read it back, so a run
// that is read and written again needs it supplied anew.
void append_run_fields(const WorkflowRun& r, const std::optional<std::string>& ns, std::vector<std::string>& out) {
  push(out, "id", r.id);
  push(out, "definition_id", r.definition_id);
  push_opt(out, "params", r.params);
  push(out, "state", std::string(state_name(r.state)));
  push_opt(out, "started_at", r.started_at);
  push_opt(out, "completed_at", r.completed_at);
  push_opt(out, "error", r.error);
  push_opt(out, "parent_run_id", r.parent_run_id);
  push_opt(out, "parent_node_name", r.parent_node_name);
  push_opt(out, "namespace", ns);
  push(out, "created_at", i64_text(r.created_at));
}

// The metadata arrives already serialised and must be in the form read_step_metadata_map accepts,
// or definition_from_hash will refuse the definition.
void append_definition_fields(const WorkflowDefinition& d, std::string step_metadata_json,
                              std::vector<std::string>& out) {
  push(out, "id", d.id);
  push(out, "name", d.name);
  push(out, "version", i64_text(d.version));
  // Copied by iterator range, which keeps zero bytes in the blob.
  push(out, "dag_data", std::string(d.dag_data.begin(), d.dag_data.end()));
  push(out, "step_metadata", std::move(step_metadata_json));
  push(out, "created_at", i64_text(d.created_at));
}

}  // namespace kestal::workflow::detail
