/*
 * Carries one attempt at a job through its steps, between a StepSequence that decides what is
 * replayed and a StepStore that keeps the records. open loads the recorded steps and builds the
 * sequence from them. A new step is then checked against the limits, written to the store,
 * committed in the sequence and counted, in that order, so a failed write leaves the sequence
 * where it was. finish warns about recorded steps that the attempt did not replay.
 */
#include "kestal/step/session.hpp"

#include <fmt/format.h>

#include <iterator>

#include "kestal/common/log.hpp"
#include "kestal/common/try.hpp"
#include "kestal/step/origin.hpp"

namespace kestal {
namespace {

// The keys as the warning shows them: a step key holds the name its task gave.
std::string join_keys(const std::vector<std::string>& keys) {
  std::string out;
  for (std::size_t i = 0; i < keys.size(); ++i)
    fmt::format_to(std::back_inserter(out), "{}{}", i ? ", " : "", escaped(keys[i]));
  return out;
}

}  // namespace

Result<StepAttempt> StepAttempt::open(std::unique_ptr<StepStore> store, const Job& job, const StepLimits& limits) {
  if (!store->supports_steps())
    return std::unexpected(CoreError::config(
        fmt::format("job {} uses durable steps, which this storage backend does not implement", job.id)));
  KESTAL_TRY_ASSIGN(auto steps, store->load_steps(job.id, job.namespace_));
  // Each seq must equal its index, because the sequence gives a new step the number of records as
  // its position. With seqs 0 and 2 the next position would be 2, which is already taken.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].seq < 0 || static_cast<std::size_t>(steps[i].seq) != i)
      return std::unexpected(CoreError::config(fmt::format("job {} has a hole in its step sequence: position {} holds seq {}",
                                                           job.id, i, steps[i].seq)));
  }
  StepSequence sequence(job.id, std::move(steps));
  return StepAttempt(job.id, origin_job_id(job), std::move(sequence), job.namespace_, std::move(store), limits);
}

Result<bool> StepAttempt::commit_run(const RunStep& step, std::vector<std::uint8_t> result) {
  // Read before the result is moved into the write; the size is needed again for add_step.
  const std::uint64_t n = result.size();
  KESTAL_TRY(check_run_step(sequence_.step_count(), sequence_.total_bytes(), n, step.step_key, limits_));
  const StepWrite write{job_id_, step.step_key, std::move(result), step.position, StepKind::Run};
  KESTAL_TRY_ASSIGN(auto held, store_->commit_step(write, limits_, namespace_));
  KESTAL_TRY(sequence_.commit(step.step_key, step.position, StepKind::Run));
  sequence_.add_step(n);
  return held;
}

Result<SleepOutcome> StepAttempt::sleep(std::optional<std::string_view> name, std::optional<std::string_view> key,
                                        std::int64_t deadline, std::int64_t now) {
  KESTAL_TRY_ASSIGN(auto begun, sequence_.begin_sleep(name, key, now));
  // The deadline has passed, so nothing is written and the sequence has nothing pending.
  if (auto* elapsed = std::get_if<Elapsed>(&begun))
    return SleepOutcome{true, elapsed->wake_at, std::move(elapsed->step_key)};

  std::string step_key;
  std::uint32_t position = 0;
  if (auto* fresh = std::get_if<NewSleep>(&begun)) {
    // Only a fresh sleep is checked. One being committed again is already in the step count, and
    // with 10 steps recorded under a limit of 10 it would be refused as an eleventh.
    KESTAL_TRY(check_sleep_step(sequence_.step_count(), sequence_.total_bytes(), fresh->step_key, limits_));
    step_key = std::move(fresh->step_key);
    position = fresh->position;
  } else {
    auto& again = std::get<ReCommit>(begun);
    step_key = std::move(again.step_key);
    position = again.position;
  }
  const StepWrite write{job_id_, step_key, std::nullopt, position, StepKind::Sleep};
  KESTAL_TRY_ASSIGN(auto committed, store_->commit_sleep_step(write, deadline, limits_, namespace_));
  KESTAL_TRY(sequence_.commit(step_key, position, StepKind::Sleep));
  // A sleep the store already held must not be counted twice, or the next new step would skip a
  // position.
  if (!committed.already_held) sequence_.add_step(0);
  // The deadline is the one the store answered with, which the caller must use in place of the one
  // it passed.
  return SleepOutcome{false, committed.deadline, std::move(step_key)};
}

std::optional<std::string> StepAttempt::unreplayed_warning() const {
  const auto& recorded = sequence_.recorded();
  std::vector<std::string> unreplayed;
  for (std::size_t i = 0; i < recorded.size(); ++i)
    if (!sequence_.consumed(i)) unreplayed.push_back(recorded[i].step_key);
  // No value means every recorded step was replayed, or none was recorded.
  if (unreplayed.empty()) return std::nullopt;
  std::vector<std::string> all;
  all.reserve(recorded.size());
  for (const auto& r : recorded) all.push_back(r.step_key);
  return fmt::format("job {} has {} recorded step(s) its code no longer runs: [{}]. Recorded: [{}]; this attempt ran: [{}].",
                     job_id_, unreplayed.size(), join_keys(unreplayed), join_keys(all), join_keys(sequence_.ran_keys()));
}

void StepAttempt::finish() {
  // The lists are built only when the warning will be written.
  if (!log_enabled(LogLevel::Warn)) return;
  if (auto warning = unreplayed_warning()) log_record(LogLevel::Warn, "kestal_core::step::session", *warning);
}

}  // namespace kestal
