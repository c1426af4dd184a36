// Replay bookkeeping of one attempt of a job with durable steps: decides for
// each step the task asks for whether it replays a recorded step or is new,
// hands out positions, allows one uncommitted step at a time and reports a
// changed step sequence before the step's code runs. No storage, no clock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "kestal/model/error.hpp"
#include "kestal/step/stored_step.hpp"

namespace kestal {

// next_step: replay the recorded step at `index`, or begin a new one.
struct StepReplay {
  std::size_t index = 0;
};
struct NewStep {
  std::string step_key;
  std::uint32_t position = 0;
};
using NextStep = std::variant<StepReplay, NewStep>;

// begin_run outcomes.
struct Memoized {
  std::string step_key;
  std::vector<std::uint8_t> result;
};
struct RunStep {
  std::string step_key;
  std::uint32_t position = 0;
};
using RunBegin = std::variant<Memoized, RunStep>;

// begin_sleep outcomes.
struct Elapsed {
  std::string step_key;
  std::int64_t wake_at = 0;
};
struct NewSleep {
  std::string step_key;
  std::uint32_t position = 0;
};
// Recorded by an earlier attempt and not over yet: written again, storage
// keeps the deadline it holds.
struct ReCommit {
  std::string step_key;
  std::uint32_t position = 0;
};
using SleepBegin = std::variant<Elapsed, NewSleep, ReCommit>;

struct PendingStep {
  std::string step_key;
  std::uint32_t position = 0;
  StepKind kind = StepKind::Run;
};

class StepSequence {
 public:
  // `recorded` in position order: the step at index i has seq i.
  StepSequence(std::string job_id, std::vector<StoredStep> recorded);

  Result<NextStep> next_step(std::string_view name, std::optional<std::string_view> key, StepKind kind);
  Result<RunBegin> begin_run(std::string_view name, std::optional<std::string_view> key);
  // An unnamed sleep is named "sleep".
  Result<SleepBegin> begin_sleep(std::optional<std::string_view> name, std::optional<std::string_view> key,
                                 std::int64_t now);
  // Clears the pending step when it is exactly this one; otherwise Config.
  Result<void> commit(std::string_view step_key, std::uint32_t position, StepKind kind);
  // The changed-sequence error for recorded index `index`.
  CoreError diverged(std::size_t index, std::string_view step_key, StepKind kind) const;

  // Bookkeeping after a successful storage commit.
  void add_step(std::uint64_t result_bytes) {
    ++step_count_;
    total_bytes_ += result_bytes;
  }
  void add_bytes(std::uint64_t result_bytes) { total_bytes_ += result_bytes; }

  const std::string& job_id() const { return job_id_; }
  const std::vector<StoredStep>& recorded() const { return recorded_; }
  bool consumed(std::size_t index) const { return consumed_[index]; }
  const std::vector<std::string>& ran_keys() const { return ran_keys_; }
  const std::optional<PendingStep>& pending() const { return pending_; }
  std::uint64_t step_count() const { return step_count_; }
  std::uint64_t total_bytes() const { return total_bytes_; }

 private:
  Result<std::string> key_for(std::string_view name, std::optional<std::string_view> key) const;
  Result<NextStep> match(const std::string& step_key, bool keyed, StepKind kind);
  std::vector<std::string> recorded_keys() const;

  std::string job_id_;
  std::vector<StoredStep> recorded_;
  std::vector<bool> consumed_;
  std::vector<std::string> ran_keys_;
  std::optional<PendingStep> pending_;
  std::unordered_map<std::string, std::size_t> key_index_;
  std::unordered_set<std::string> used_keys_;
  std::unordered_map<std::string, std::uint32_t> occurrences_;
  std::size_t cursor_ = 0;
  std::uint64_t step_count_ = 0;
  std::uint64_t total_bytes_ = 0;
};

// Up to five keys before `index`, the key at it and up to five after, as
// previews joined by ", ", with "…(n earlier), " and ", …(n more)" where keys
// are left out; "(none)" for no keys.
std::string format_step_window(std::span<const std::string> keys, std::size_t index);

}  // namespace kestal
