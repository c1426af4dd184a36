/*
 * Matches the steps a job asks for in one attempt against those recorded before, and tells the
 * caller to replay a step or to do it anew. begin_run and begin_sleep both go through next_step,
 * which forms the key and calls match. A new step, or a sleep whose deadline is still ahead,
 * becomes pending_, and commit must clear it before another step may start. Unkeyed steps follow
 * the recorded order, while keyed ones are found wherever they stand.
 */
#include "kestal/step/sequence.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kestal/common/try.hpp"
#include "kestal/step/key.hpp"

namespace kestal {
namespace {

// Positions are signed 32-bit wherever they are stored.
constexpr std::uint64_t kMaxSteps = 2147483648ULL;

}  // namespace

// Members are initialised in the order of their declaration, so recorded_ must be declared before
// consumed_, which takes its size from it.
StepSequence::StepSequence(std::string job_id, std::vector<StoredStep> recorded)
    : job_id_(std::move(job_id)), recorded_(std::move(recorded)), consumed_(recorded_.size(), false) {
  for (std::size_t i = 0; i < recorded_.size(); ++i) {
    key_index_.emplace(recorded_[i].step_key, i);
    // A step recorded without a result, such as a sleep, adds no bytes.
    if (recorded_[i].result) total_bytes_ += recorded_[i].result->size();
  }
  step_count_ = recorded_.size();
}

Result<std::string> StepSequence::key_for(std::string_view name, std::optional<std::string_view> key) const {
  if (key) return derive_key(name, *key);
  KESTAL_TRY(validate_step_name(name));
  const auto it = occurrences_.find(std::string(name));
  // The first unkeyed "load" is `load#0`, the next `load#1`. The count is only read here;
  // next_step raises it once the step has matched.
  return fmt::format("{}#{}", name, it == occurrences_.end() ? 0U : it->second);
}

Result<NextStep> StepSequence::next_step(std::string_view name, std::optional<std::string_view> key, StepKind kind) {
  KESTAL_TRY_ASSIGN(auto step_key, key_for(name, key));
  // Checked before the key is marked as used, so a step refused here can be asked for again after
  // the pending one is committed.
  if (pending_)
    return std::unexpected(CoreError::config(fmt::format("step '{}' of job {} started while step '{}' is still uncommitted",
                                                         preview_step_name(step_key), job_id_,
                                                         preview_step_name(pending_->step_key))));
  if (!used_keys_.insert(step_key).second)
    return std::unexpected(CoreError::config(
        fmt::format("step key '{}' was used twice in one attempt of job {}; give each keyed step a key of its own",
                    preview_step_name(step_key), job_id_)));
  // Added before the match, because diverged centres its window of running keys on the last entry,
  // which has to be the step that failed.
  ran_keys_.push_back(step_key);
  auto result = match(step_key, key.has_value(), kind);
  if (result && !key) ++occurrences_[std::string(name)];
  return result;
}

Result<NextStep> StepSequence::match(const std::string& step_key, bool keyed, StepKind kind) {
  if (keyed) {
    // Keyed steps answer to their recorded key wherever it stands.
    if (const auto it = key_index_.find(step_key); it != key_index_.end()) {
      // The key alone is not enough: replaying a sleep as a run would hand back a result that was
      // never stored.
      if (recorded_[it->second].kind != kind) return std::unexpected(diverged(it->second, step_key, kind));
      return StepReplay{it->second};
    }
  } else {
    // Unkeyed steps must come in recorded order and cannot pass an
    // unconsumed recorded step of either form.
    while (cursor_ < recorded_.size() && consumed_[cursor_]) ++cursor_;
    if (cursor_ < recorded_.size()) {
      const StoredStep& rec = recorded_[cursor_];
      if (rec.step_key != step_key || rec.kind != kind) return std::unexpected(diverged(cursor_, step_key, kind));
      // The entry is not consumed here; begin_run and begin_sleep mark it once they accept the
      // replay.
      return StepReplay{cursor_};
    }
  }
  // The last position handed out is 2147483647, the largest a signed 32-bit value holds, so the
  // cast below loses nothing.
  if (step_count_ >= kMaxSteps)
    return std::unexpected(CoreError::config(fmt::format("job {} asked for more steps than a sequence can hold", job_id_)));
  const auto position = static_cast<std::uint32_t>(step_count_);
  pending_ = PendingStep{step_key, position, kind};
  return NewStep{step_key, position};
}

Result<RunBegin> StepSequence::begin_run(std::string_view name, std::optional<std::string_view> key) {
  KESTAL_TRY_ASSIGN(auto next, next_step(name, key, StepKind::Run));
  if (const auto* replay = std::get_if<StepReplay>(&next)) {
    consumed_[replay->index] = true;
    const StoredStep& rec = recorded_[replay->index];
    // A record without a result replays as empty bytes.
    return Memoized{rec.step_key, rec.result.value_or(std::vector<std::uint8_t>{})};
  }
  auto& fresh = std::get<NewStep>(next);
  return RunStep{std::move(fresh.step_key), fresh.position};
}

Result<SleepBegin> StepSequence::begin_sleep(std::optional<std::string_view> name, std::optional<std::string_view> key,
                                             std::int64_t now) {
  // Unnamed sleeps share one counter with unkeyed steps named "sleep", so the first of either is
  // `sleep#0`.
  KESTAL_TRY_ASSIGN(auto next, next_step(name.value_or("sleep"), key, StepKind::Sleep));
  if (const auto* replay = std::get_if<StepReplay>(&next)) {
    const StoredStep& rec = recorded_[replay->index];
    if (!rec.wake_at)
      return std::unexpected(CoreError::step_divergence(job_id_, rec.seq, "a sleep step with a deadline",
                                                        fmt::format("'{}' with none", preview_step_name(rec.step_key))));
    consumed_[replay->index] = true;
    // A sleep still waiting goes back to the caller under its recorded key and position, and is
    // pending until committed again. A deadline equal to now counts as elapsed.
    if (now < *rec.wake_at) {
      const auto position = static_cast<std::uint32_t>(rec.seq);
      pending_ = PendingStep{rec.step_key, position, StepKind::Sleep};
      return ReCommit{rec.step_key, position};
    }
    return Elapsed{rec.step_key, *rec.wake_at};
  }
  auto& fresh = std::get<NewStep>(next);
  return NewSleep{std::move(fresh.step_key), fresh.position};
}

Result<void> StepSequence::commit(std::string_view step_key, std::uint32_t position, StepKind kind) {
  // Key, position and kind must all agree with the pending step. On a mismatch pending_ stays set,
  // so next_step keeps refusing.
  if (pending_ && pending_->position == position && pending_->step_key == step_key && pending_->kind == kind) {
    pending_.reset();
    return {};
  }
  return std::unexpected(CoreError::config(
      fmt::format("step '{}' of job {} was committed out of turn", preview_step_name(step_key), job_id_)));
}

std::vector<std::string> StepSequence::recorded_keys() const {
  std::vector<std::string> keys;
  keys.reserve(recorded_.size());
  for (const auto& r : recorded_) keys.push_back(r.step_key);
  return keys;
}

CoreError StepSequence::diverged(std::size_t index, std::string_view step_key, StepKind kind) const {
  const StoredStep& rec = recorded_[index];
  StepSequenceDetail d;
  d.job_id = job_id_;
  d.position = index;
  d.recorded = format_step_window(recorded_keys(), index);
  d.running = format_step_window(ran_keys_, ran_keys_.empty() ? 0 : ran_keys_.size() - 1);
  // Equal keys mean that only the kind differs, so the kinds are spelled out; otherwise the two
  // keys tell the difference.
  if (rec.step_key != step_key) {
    d.was = fmt::format("'{}'", preview_step_name(rec.step_key));
    d.now = fmt::format("'{}'", preview_step_name(step_key));
  } else {
    d.was = fmt::format("'{}' as a {} step", rec.step_key, step_kind_text(rec.kind));
    d.now = fmt::format("'{}' as a {} step", step_key, step_kind_text(kind));
  }
  return CoreError::step_sequence_changed(std::move(d));
}

// Shows the key at index with up to five on each side. For 20 keys and index 8, lo is 3 and hi is
// 14: keys 3 to 13 are listed, between "3 earlier" and "6 more".
std::string format_step_window(std::span<const std::string> keys, std::size_t index) {
  const std::size_t n = keys.size();
  if (n == 0) return "(none)";
  // An index beyond the end is clamped before 6 is added, so the sum cannot overflow, and lo is
  // held to hi so that the range is never reversed.
  const std::size_t hi = std::min(n, index > n ? n : index + 6);
  const std::size_t lo = std::min(index >= 5 ? index - 5 : 0, hi);
  std::string out;
  if (lo > 0) out += fmt::format("\u2026({} earlier), ", lo);
  for (std::size_t i = lo; i < hi; ++i) {
    if (i != lo) out += ", ";
    out += preview_step_name(keys[i]);
  }
  if (index < n && index + 6 < n) out += fmt::format(", \u2026({} more)", n - hi);
  return out;
}

}  // namespace kestal
