/*
 * Stores the steps of a job in two forms: a single step document with its result in base64, and a
 * snapshot that lists many steps as JSON with their raw result bytes behind it. Tables describe
 * the members of both, and small codecs handle the step kind and the optional result.
 */
#include "kestal/model/step_documents.hpp"

#include <array>

#include "kestal/common/base64.hpp"
#include "kestal/common/try.hpp"

namespace kestal {
namespace {

using json::Presence;

// The order matters: StepKindCodec takes index 1 as sleep.
constexpr std::array<std::string_view, 2> kKindNames = {"run", "sleep"};

struct StepKindCodec {
  static void write(std::string& out, StepKind k) { json::write_string(out, step_kind_text(k)); }
  static json::Expected<void> read(json::Reader& r, StepKind& k) {
    const auto t = r.peek();
    // Checked first so that a number or null is reported as a wrong type; an object passes because
    // read_variant also has to see that form.
    if (t != json::Reader::Token::String && t != json::Reader::Token::Object)
      return std::unexpected(r.invalid_type("variant identifier"));
    KESTAL_TRY_ASSIGN(auto index, r.read_variant(kKindNames));
    k = index == 1 ? StepKind::Sleep : StepKind::Run;
    return {};
  }
};

struct Base64Codec {
  static void write(std::string& out, const std::optional<json::Bytes>& v) { StepDoc::result_base64(out, v); }
  static json::Expected<void> read(json::Reader& r, std::optional<json::Bytes>& v) {
    return StepDoc::result_base64(r, v);
  }
};

using E = SnapshotEntry;
constexpr auto kEntryShape = json::record<E>(
    "SnapshotEntry", 6,
    json::member("seq", &E::seq),
    json::member("step_key", &E::step_key),
    json::member("kind", &E::kind, Presence::Required, StepKindCodec{}),
    json::member("result_len", &E::result_len, Presence::Default),
    json::member("wake_at", &E::wake_at, Presence::Default),
    json::member("created_at", &E::created_at));

using D = StepDoc;
// The result must be present even when it is null, since a null states that the step has none.
constexpr auto kDocShape = json::record<D>(
    "StepDoc", 4,
    json::member("step_key", &D::step_key),
    json::member("kind", &D::kind),
    json::member("result", &D::result, Presence::Required, Base64Codec{}),
    json::member("wake_at", &D::wake_at, Presence::Default));

}  // namespace

std::string_view step_kind_text(StepKind kind) { return kind == StepKind::Sleep ? "sleep" : "run"; }

// Any text other than "sleep" becomes Run, whereas StepKindCodec returns an error for an unknown
// name.
StepKind step_kind_from_stored(std::string_view text) { return text == "sleep" ? StepKind::Sleep : StepKind::Run; }

void SnapshotEntry::serialize(std::string& out) const { kEntryShape.write(*this, out); }

json::Expected<void> SnapshotEntry::read(json::Reader& r, SnapshotEntry& out) { return kEntryShape.read_into(r, out); }

void write_snapshot_entries(std::span<const SnapshotEntry> entries, std::string& out) {
  out.push_back('[');
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i != 0) out.push_back(',');
    entries[i].serialize(out);
  }
  out.push_back(']');
}

// Writes the JSON array, a newline, then the results back to back with no separator. Results of 3
// bytes, none and 5 bytes give lengths 3, none and 5, followed by 8 bytes: the first result at
// offset 0, the last at offset 3. Result bytes may contain newlines, so only the lengths can split
// them.
void write_step_snapshot(std::span<const SnapshotStep> steps, std::string& out) {
  out.push_back('[');
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (i != 0) out.push_back(',');
    SnapshotEntry entry = steps[i].entry;
    // Replaces any length already in the entry with the real size; an empty result gives 0, which
    // differs from no result.
    entry.result_len = steps[i].result ? std::optional<std::uint64_t>(steps[i].result->size()) : std::nullopt;
    entry.serialize(out);
  }
  out.append("]\n");
  for (const auto& step : steps)
    if (step.result) out.append(reinterpret_cast<const char*>(step.result->data()), step.result->size());
}

void StepDoc::serialize(std::string& out) const { kDocShape.write(*this, out); }

json::Expected<StepDoc> StepDoc::deserialize(std::string_view text) { return kDocShape.read(text); }

// No result becomes null and an empty one becomes "". The base64 text needs no JSON escaping, so
// it goes straight between the quotes.
void StepDoc::result_base64(std::string& out, const std::optional<json::Bytes>& result) {
  if (!result) {
    json::write_null(out);
    return;
  }
  out.push_back('"');
  base64_encode_to(*result, out);
  out.push_back('"');
}

json::Expected<void> StepDoc::result_base64(json::Reader& r, std::optional<json::Bytes>& result) {
  KESTAL_TRY_ASSIGN(auto is_null, r.consume_null());
  if (is_null) {
    result.reset();
    return {};
  }
  if (r.peek() != json::Reader::Token::String) return std::unexpected(r.invalid_type("a base64 string"));
  KESTAL_TRY_ASSIGN(auto text, r.read_string());
  auto bytes = base64_decode(text);
  // Reports a decoding failure as a reader error; result is still unchanged at this point.
  if (!bytes) return std::unexpected(r.error(std::move(bytes.error())));
  result = std::move(*bytes);
  return {};
}

}  // namespace kestal
