/*
 * Decides whether a task's jobs may run, using one stored circuit record per task. The
 * BreakerRules functions edit a record in memory and report whether it changed; the CircuitBreaker
 * functions run them through apply inside the store's update, so an unchanged record is not handed
 * back for saving. Enough failures open a closed circuit, a later allow call moves it to half-open
 * once the cooldown is over, and the results reported there close it or open it again. A task
 * without a record is let through and its results are dropped, so register_task has to come first.
 */
#include "kestal/rules/breaker.hpp"

#include <limits>

#include "kestal/common/saturating.hpp"
#include "kestal/common/try.hpp"

namespace kestal {
namespace {

// The stored form of a state.
constexpr std::int32_t code(CircuitState state) { return static_cast<std::int32_t>(state); }

CircuitState effective_state(const CircuitBreakerState& s) {
  switch (s.state) {
    case code(CircuitState::Open): return CircuitState::Open;
    case code(CircuitState::HalfOpen): return CircuitState::HalfOpen;
    default: return CircuitState::Closed;  // unknown codes act as closed
  }
}

// Time since `t`; a missing time counts as the whole span since the epoch.
std::int64_t elapsed(std::int64_t now, const std::optional<std::int64_t>& t) { return t ? sat_sub(now, *t) : now; }

// Signed overflow is undefined, so a full counter stays at its maximum, where comparisons with the
// limits still hold.
std::int32_t inc(std::int32_t v) { return v == std::numeric_limits<std::int32_t>::max() ? v : v + 1; }

// These counts describe a single half-open period. Left over from an earlier one, they would use
// up the probes of the next.
void clear_half_open(CircuitBreakerState& s) {
  s.half_open_probe_count = 0;
  s.half_open_success_count = 0;
  s.half_open_failure_count = 0;
}

void open_at(CircuitBreakerState& s, std::int64_t now) {
  s.state = code(CircuitState::Open);
  s.opened_at = now;
  s.half_open_at.reset();
  clear_half_open(s);
}

// last_failure_at may stay: with failure_count at 0, the next failure counts as 1 whether or not
// it falls inside the window.
void reset(CircuitBreakerState& s) {
  s.state = code(CircuitState::Closed);
  s.failure_count = 0;
  s.opened_at.reset();
  s.half_open_at.reset();
  clear_half_open(s);
}

}  // namespace

// With half_open_max_probes at 3, the job that ends the cooldown and three more get through; the
// next one is refused.
BreakerAdmission BreakerRules::allow(CircuitBreakerState& s, std::int64_t now) {
  switch (effective_state(s)) {
    case CircuitState::Closed: return {.allowed = true, .changed = false};
    case CircuitState::Open:
      // Opened at 10000 with a cooldown of 5000, the circuit refuses at 14999 and lets a job
      // through at 15000.
      if (elapsed(now, s.opened_at) < s.cooldown_ms) return {.allowed = false, .changed = false};
      // Let this job through; it is not one of the counted probes.
      s.state = code(CircuitState::HalfOpen);
      s.half_open_at = now;
      clear_half_open(s);
      return {.allowed = true, .changed = true};
    case CircuitState::HalfOpen:
      if (s.half_open_probe_count < s.half_open_max_probes) {
        s.half_open_probe_count = inc(s.half_open_probe_count);
        return {.allowed = true, .changed = true};
      }
      // Measured from the start of the half-open period, so probes get one cooldown's time to
      // report.
      if (elapsed(now, s.half_open_at) < s.cooldown_ms) return {.allowed = false, .changed = false};
      // The probes went out and never reported: start another cooldown.
      open_at(s, now);
      return {.allowed = false, .changed = true};
  }
  // effective_state yields only the three states handled above, so control does not get here.
  return {.allowed = true, .changed = false};
}

bool BreakerRules::record_failure(CircuitBreakerState& s, std::int64_t now) {
  switch (effective_state(s)) {
    case CircuitState::Closed: {
      // The window runs from the previous failure, not the first: with a window of 60000, failures
      // at 0, 50000 and 100000 count as three. The first failure on record has no predecessor and
      // counts as 1.
      const bool in_window = s.last_failure_at && elapsed(now, s.last_failure_at) <= s.window_ms;
      const std::int32_t n = in_window ? inc(s.failure_count) : 1;
      s.failure_count = n;
      s.last_failure_at = now;
      if (n >= s.threshold) {
        s.state = code(CircuitState::Open);
        s.opened_at = now;
        s.half_open_at.reset();
      }
      return true;
    }
    case CircuitState::Open:
      // opened_at stays: failures while open do not lengthen the cooldown.
      s.failure_count = inc(s.failure_count);
      s.last_failure_at = now;
      return true;
    case CircuitState::HalfOpen: {
      const std::int32_t f = inc(s.half_open_failure_count);
      // Results in this period, including the current failure.
      const std::int64_t used = std::int64_t{f} + s.half_open_success_count;
      // The best success rate still within reach if all other probes succeed. With 3 probes and a
      // first failure it is 2/3: a required rate of 0.8 reopens the circuit at once, while 0.5
      // waits for more results. The check for zero probes avoids a division by zero.
      const double best = s.half_open_max_probes > 0
                              ? static_cast<double>(std::int64_t{s.half_open_max_probes} - f) / s.half_open_max_probes
                              : 0.0;
      s.failure_count = inc(s.failure_count);
      s.last_failure_at = now;
      if (used >= s.half_open_max_probes || best < s.half_open_success_rate) open_at(s, now);
      else s.half_open_failure_count = f;
      return true;
    }
  }
  return false;
}

bool BreakerRules::record_success(CircuitBreakerState& s, std::int64_t now) {
  switch (effective_state(s)) {
    case CircuitState::Closed:
      // Nothing to clear, so the common case of a healthy task causes no save.
      if (s.failure_count == 0) return false;
      reset(s);
      return true;
    case CircuitState::Open:
      // A success closes an open circuit without waiting for the cooldown.
      reset(s);
      return true;
    case CircuitState::HalfOpen: {
      const std::int32_t succ = inc(s.half_open_success_count);
      const std::int64_t used = std::int64_t{succ} + s.half_open_failure_count;
      if (used < s.half_open_max_probes) {
        s.half_open_success_count = succ;
        return true;
      }
      // used is at least 1 here because this success is counted, so the division is defined even
      // with zero probes configured. Two successes and one failure out of 3 probes give 0.67,
      // which closes the circuit at a required rate of 0.5.
      const double rate = static_cast<double>(succ) / static_cast<double>(used);
      if (rate >= s.half_open_success_rate) reset(s);
      else open_at(s, now);
      return true;
    }
  }
  return false;
}

namespace {

// The rule runs inside the store's update, which may run it again (for
// example after a lost race), so it must only depend on the record it is given.
template <class Rule>
Result<void> apply(BreakerStore& store, std::string_view task_name, Rule rule) {
  auto done = store.update_circuit_breaker(
      task_name, [&](const std::optional<CircuitBreakerState>& loaded) -> std::optional<CircuitBreakerState> {
        // Without a record the rule is not run and the call still succeeds.
        if (!loaded) return std::nullopt;
        CircuitBreakerState s = *loaded;
        if (!rule(s)) return std::nullopt;
        return s;
      });
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

}  // namespace

// Returns the record as it stands afterwards: the changed one once it is saved, or the loaded one,
// possibly empty, when change declines.
Result<std::optional<CircuitBreakerState>> BreakerStore::update_circuit_breaker(std::string_view task_name,
                                                                                const Change& change) {
  auto loaded = get_circuit_breaker(task_name);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  auto changed = change(*loaded);
  if (!changed) return loaded;
  if (auto saved = save_circuit_breaker(*changed); !saved) return std::unexpected(std::move(saved.error()));
  return changed;
}

// An existing record keeps its state and its settings, even when config differs from them.
Result<void> CircuitBreaker::register_task(BreakerStore& store, std::string_view task_name,
                                           const CircuitBreakerConfig& config) {
  CircuitBreakerState s;
  s.task_name = std::string(task_name);
  s.state = code(CircuitState::Closed);
  s.threshold = config.threshold;
  s.window_ms = config.window_ms;
  s.cooldown_ms = config.cooldown_ms;
  s.half_open_max_probes = config.half_open_max_probes;
  s.half_open_success_rate = config.half_open_success_rate;
  // Created only when absent, in the same update that looked.
  auto done = store.update_circuit_breaker(
      task_name, [&](const std::optional<CircuitBreakerState>& loaded) -> std::optional<CircuitBreakerState> {
        if (loaded) return std::nullopt;
        return s;
      });
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

Result<bool> CircuitBreaker::allow(BreakerStore& store, std::string_view task_name, std::int64_t now) {
  // Stays true when the task has no record, because the rule never runs. If the update repeats the
  // rule, the last run's decision replaces earlier ones.
  bool allowed = true;
  KESTAL_TRY(apply(store, task_name, [&](CircuitBreakerState& s) {
    const BreakerAdmission admission = BreakerRules::allow(s, now);
    allowed = admission.allowed;
    return admission.changed;
  }));
  return allowed;
}

Result<void> CircuitBreaker::record_failure(BreakerStore& store, std::string_view task_name, std::int64_t now) {
  KESTAL_TRY(apply(store, task_name, [now](CircuitBreakerState& s) { return BreakerRules::record_failure(s, now); }));
  return {};
}

Result<void> CircuitBreaker::record_success(BreakerStore& store, std::string_view task_name, std::int64_t now) {
  KESTAL_TRY(apply(store, task_name, [now](CircuitBreakerState& s) { return BreakerRules::record_success(s, now); }));
  return {};
}

}  // namespace kestal
