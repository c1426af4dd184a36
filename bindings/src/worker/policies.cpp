/*
 * Converts worker settings into the values the scheduler takes. task_policy builds one task's
 * policy and stops at the first unusable text option, leaving the reason in `error`.
 * apply_queue_configs first reads the whole JSON document into a list of entries and only then
 * touches the scheduler, so a malformed document changes nothing. Number conversions saturate
 * instead of overflowing.
 */
#include "worker/policies.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "kestal/common/json.hpp"
#include "kestal/common/saturating.hpp"
#include "kestal/rules/rate.hpp"
#include "kestal/schema/status.hpp"

namespace kestal::py::worker {

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The bounds are checked before multiplying because signed overflow is undefined. 9223372036854775
// becomes 9223372036854775000, while 9223372036854776 gives kMax. Negative values keep their sign:
// -2 gives -2000.
std::int64_t times_1000(std::int64_t v) {
  if (v > kMax / 1000) return kMax;
  if (v < kMin / 1000) return kMin;
  return v * 1000;
}

// Nullopt means either that no rate was set or that the text did not parse; `ok` tells the two
// apart, so callers must check it. `error` is written only in the second case.
std::optional<scheduler::RateSpec> task_rate(const std::optional<std::string>& text, std::string_view option,
                                             const std::string& task, std::string& error, bool& ok) {
  ok = true;
  if (!text) return std::nullopt;
  if (auto r = parse_rate(*text)) return scheduler::RateSpec{r->count, r->per_second};
  ok = false;
  error = "invalid " + std::string(option) + " " + schema::debug_quoted(*text) + " for task " + task +
          ": expected a rate like \"100/m\"";
  return std::nullopt;
}

// An integer JSON literal within the signed 64-bit range.
std::optional<std::int64_t> integer_literal(std::string_view raw) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  // The whole literal must be consumed: "12.5" stops at the dot and "1e3" at the e, so both give
  // nullopt, as does a number out of range.
  if (ec != std::errc() || p != raw.data() + raw.size()) return std::nullopt;
  return v;
}

std::optional<std::string> string_literal(std::string_view raw) {
  json::Reader r(raw);
  auto s = r.read_string();
  if (!s || !r.finish()) return std::nullopt;
  return std::move(*s);
}

struct QueueEntry {
  std::string name;
  scheduler::QueueConfig config;
  std::optional<scheduler::CodelConfig> codel;
  bool lifo = false;
};

// Null when the document is not one JSON object.
std::optional<std::vector<QueueEntry>> read_queue_configs(const std::string& document) {
  json::Reader r(document);
  if (r.peek() != json::Reader::Token::Object || !r.begin_object()) return std::nullopt;
  std::vector<QueueEntry> out;
  for (;;) {
    auto key = r.next_key();
    // next_key has two levels of null: an empty outer value means malformed input, an empty inner
    // one the end of the object.
    if (!key) return std::nullopt;
    if (!*key) break;
    QueueEntry e{std::move(**key), {}, {}, false};
    // A queue whose value is not an object still gets an entry, with default settings; its value
    // is skipped to keep the reader in step.
    if (r.peek() != json::Reader::Token::Object) {
      if (!r.skip_value()) return std::nullopt;
      out.push_back(std::move(e));
      continue;
    }
    if (!r.begin_object()) return std::nullopt;
    std::optional<std::int64_t> target, interval;
    for (;;) {
      auto inner = r.next_key();
      if (!inner) return std::nullopt;
      if (!*inner) break;
      // The value is consumed before the key is examined, so unknown keys are passed over and the
      // reader is left at the next key.
      auto raw = r.skip_value();
      if (!raw) return std::nullopt;
      const std::string& k = **inner;
      if (k == "rate_limit") {
        auto text = string_literal(*raw);
        auto rate = text ? parse_rate(*text) : std::nullopt;
        // An unusable rate clears the limit without rejecting the document, and when a key is
        // repeated the last one wins.
        e.config.rate_limit =
            rate ? std::optional(scheduler::RateSpec{rate->count, rate->per_second}) : std::nullopt;
      } else if (k == "max_concurrent") {
        // Clamped into the 32-bit range rather than cut to its low bits.
        if (auto v = integer_literal(*raw))
          e.config.max_concurrent = static_cast<std::int32_t>(
              std::clamp<std::int64_t>(*v, std::numeric_limits<std::int32_t>::min(),
                                       std::numeric_limits<std::int32_t>::max()));
        else
          e.config.max_concurrent.reset();
      } else if (k == "codel_target_ms") {
        target = integer_literal(*raw);
      } else if (k == "codel_interval_ms") {
        interval = integer_literal(*raw);
      } else if (k == "dispatch_order") {
        e.lifo = string_literal(*raw) == std::optional<std::string>("lifo");
      }
    }
    // CoDel needs both numbers, each above zero; a target of 5 without an interval leaves it
    // unset.
    if (target && interval && *target > 0 && *interval > 0) e.codel = scheduler::CodelConfig{*target, *interval};
    out.push_back(std::move(e));
  }
  // Text after the closing brace rejects the document, even though its entries were read.
  if (!r.finish()) return std::nullopt;
  return out;
}

}  // namespace

std::int64_t seconds_to_ms(double seconds) {
  if (std::isnan(seconds) || std::isinf(seconds) || seconds <= 0) return 0;
  // Capped so that the product cannot pass 2^63: 1e16 seconds becomes 9223372036854776.0, and
  // times 1000 that rounds to exactly 2^63.
  const double capped = std::min(seconds, 9223372036854776.0);
  const double ms = capped * 1000.0;
  // As a double this literal rounds up to 2^63, one past the largest int64, so `>=` is needed to
  // keep that value out of the cast. Smaller values are truncated: 1.5 s gives 1500 and 0.0004 s
  // gives 0.
  if (ms >= 9223372036854775807.0) return kMax;
  return static_cast<std::int64_t>(ms);
}

std::optional<scheduler::TaskPolicy> task_policy(const TaskConfigValue& c, std::string& error) {
  scheduler::TaskPolicy p;
  // Without a list `delays` keeps its default, so an absent list stays distinct from an empty one,
  // which is stored.
  if (c.retry_delays) {
    std::vector<std::int64_t> delays;
    delays.reserve(c.retry_delays->size());
    for (double d : *c.retry_delays) delays.push_back(seconds_to_ms(d));
    p.retry.delays = std::move(delays);
  }
  p.retry.base_delay_ms = seconds_to_ms(c.retry_backoff);
  // This option is in whole seconds, unlike the fractional backoff above; the default is already
  // in milliseconds, 300 seconds.
  p.retry.max_delay_ms = c.max_retry_delay ? times_1000(*c.max_retry_delay) : 300000;
  p.retry.max_retries = c.max_retries;
  bool ok = true;
  p.rate_limit = task_rate(c.rate_limit, "rate_limit", c.name, error, ok);
  if (!ok) return std::nullopt;
  p.retry_budget = task_rate(c.retry_budget, "retry_budget", c.name, error, ok);
  if (!ok) return std::nullopt;
  // The threshold alone switches the breaker on; without it the other breaker options are ignored.
  if (c.circuit_breaker_threshold) {
    CircuitBreakerConfig b;
    b.threshold = *c.circuit_breaker_threshold;
    // Saturated: a window beyond the millisecond range is as good as forever.
    b.window_ms = c.circuit_breaker_window ? times_1000(*c.circuit_breaker_window) : 60000;
    b.cooldown_ms = c.circuit_breaker_cooldown ? times_1000(*c.circuit_breaker_cooldown) : 300000;
    b.half_open_max_probes = c.circuit_breaker_half_open_probes.value_or(5);
    b.half_open_success_rate = c.circuit_breaker_half_open_success_rate.value_or(0.8);
    p.circuit_breaker = b;
  }
  // An absent option means the same as "defer"; other spellings, including a different letter
  // case, are errors.
  if (!c.on_excess || *c.on_excess == "defer") {
    p.on_excess_drop = false;
  } else if (*c.on_excess == "drop") {
    p.on_excess_drop = true;
  } else {
    error = "invalid on_excess " + schema::debug_quoted(*c.on_excess) + " for task " + c.name +
            ": expected \"defer\" or \"drop\"";
    return std::nullopt;
  }
  if (c.max_in_flight_per_task)
    p.max_in_flight_per_task = static_cast<std::size_t>(std::max<std::int32_t>(1, *c.max_in_flight_per_task));
  p.max_concurrent = c.max_concurrent;
  return p;
}

void apply_queue_configs(scheduler::Scheduler& s, const std::string& document) {
  auto entries = read_queue_configs(document);
  if (!entries) return;
  for (auto& e : *entries) {
    // CoDel and LIFO are set only for entries that ask for them, while set_queue_config runs for
    // each entry, even one holding only defaults.
    if (e.codel) s.set_codel_config(e.name, *e.codel);
    if (e.lifo) s.add_lifo_queue(e.name);
    s.set_queue_config(e.name, std::move(e.config));
  }
}

}  // namespace kestal::py::worker
