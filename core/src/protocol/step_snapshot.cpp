/*
 * Packs a job's stored steps into one byte string and unpacks it again. The layout is a JSON array
 * of step entries on the first line, then the result bytes of the steps laid end to end in the
 * same order. Nothing separates the results, so decoding moves a cursor by each entry's result
 * length and insists on finishing exactly at the end of the input.
 */
#include "kestal/protocol/step_snapshot.hpp"

#include <fmt/format.h>

#include "kestal/common/json.hpp"
#include "kestal/common/try.hpp"
#include "kestal/common/utf8.hpp"
#include "kestal/model/step_documents.hpp"

namespace kestal::protocol {

namespace {

json::Expected<std::vector<SnapshotEntry>> read_entries(std::string_view line) {
  json::Reader r(line);
  std::vector<SnapshotEntry> entries;
  KESTAL_TRY(r.begin_array());
  for (;;) {
    KESTAL_TRY_ASSIGN(auto more, r.next_element());
    if (!more) break;
    SnapshotEntry entry;
    KESTAL_TRY(SnapshotEntry::read(r, entry));
    entries.push_back(std::move(entry));
  }
  KESTAL_TRY(r.finish());
  return entries;
}

}  // namespace

Result<std::string> encode_step_snapshot(std::span<const StoredStep> steps) {
  std::vector<SnapshotStep> snapshot;
  snapshot.reserve(steps.size());
  for (const auto& s : steps) {
    if (!utf8::is_valid(s.step_key))
      return std::unexpected(CoreError::other(fmt::format(
          "the step snapshot for job {} cannot be written: the key of step {} is not valid UTF-8", s.job_id, s.seq)));
    snapshot.push_back(SnapshotStep{SnapshotEntry{s.seq, s.step_key, s.kind, std::nullopt, s.wake_at, s.created_at},
                                    s.result});
  }
  std::string out;
  write_step_snapshot(snapshot, out);
  return out;
}

Result<std::vector<StoredStep>> decode_step_snapshot(std::string_view job_id, std::string_view snapshot) {
  // Only the first newline splits the parts, since result bytes may hold newlines of their own.
  const std::size_t nl = snapshot.find('\n');
  if (nl == std::string_view::npos)
    return std::unexpected(
        CoreError::other(fmt::format("the step snapshot for job {} has no metadata line", job_id)));
  auto entries = read_entries(snapshot.substr(0, nl));
  if (!entries)
    return std::unexpected(CoreError::other(fmt::format(
        "the step snapshot for job {} has an unreadable metadata line: {}", job_id, entries.error().render())));

  std::vector<StoredStep> steps;
  steps.reserve(entries->size());
  std::size_t cursor = nl + 1;
  for (auto& e : *entries) {
    StoredStep step{e.seq, std::move(e.step_key), e.kind, std::nullopt, e.wake_at, e.created_at,
                    std::string(job_id)};
    // An absent length leaves the result unset and the cursor in place, whereas a length of 0
    // gives a result that is present but empty.
    if (e.result_len) {
      const std::uint64_t n = *e.result_len;
      const std::size_t remaining = snapshot.size() - cursor;
      // cursor never passes the end, so remaining cannot wrap, and comparing before the copy keeps
      // p + n inside the snapshot.
      if (n > remaining)
        return std::unexpected(CoreError::other(
            fmt::format("the step snapshot for job {} is truncated at step {} ({} of {} bytes)", job_id,
                        step.step_key, remaining, n)));
      const auto* p = reinterpret_cast<const std::uint8_t*>(snapshot.data() + cursor);
      step.result.emplace(p, p + n);
      cursor += static_cast<std::size_t>(n);
    }
    steps.push_back(std::move(step));
  }
  // With the newline at 10 and lengths 3, none and 2, the cursor goes 11, 14, 14, 16, so the
  // snapshot must be 16 bytes long.
  if (cursor != snapshot.size())
    return std::unexpected(CoreError::other(fmt::format(
        "the step snapshot for job {} carries {} byte(s) no step claims", job_id, snapshot.size() - cursor)));
  return steps;
}

}  // namespace kestal::protocol
