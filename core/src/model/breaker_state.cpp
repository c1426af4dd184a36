#include "kestal/model/breaker_state.hpp"

#include "kestal/common/try.hpp"

namespace kestal {
namespace {

using json::Presence;

// The success rate reads from any JSON number. A null reads as the default
// rate: the writer emits null for a non-finite rate, and a breaker whose stored
// record cannot be read back could never be consulted or repaired again.
struct SuccessRateCodec {
  static void write(std::string& out, double v) { json::write_f64(out, v); }
  static json::Expected<void> read(json::Reader& r, double& v) {
    KESTAL_TRY_ASSIGN(auto is_null, r.consume_null());
    if (is_null) {
      v = CircuitBreakerState::kDefaultHalfOpenSuccessRate;
      return {};
    }
    return json::read_value(r, v);
  }
};

using S = CircuitBreakerState;
constexpr auto kShape = json::record<S>(
    "CircuitBreakerState", 9,
    json::member("task_name", &S::task_name),
    json::member("state", &S::state),
    json::member("failure_count", &S::failure_count),
    json::member("last_failure_at", &S::last_failure_at, Presence::Default),
    json::member("opened_at", &S::opened_at, Presence::Default),
    json::member("half_open_at", &S::half_open_at, Presence::Default),
    json::member("threshold", &S::threshold),
    json::member("window_ms", &S::window_ms),
    json::member("cooldown_ms", &S::cooldown_ms),
    json::member("half_open_max_probes", &S::half_open_max_probes, Presence::Default),
    json::member("half_open_success_rate", &S::half_open_success_rate, Presence::Default, SuccessRateCodec{}),
    json::member("half_open_probe_count", &S::half_open_probe_count, Presence::Default),
    json::member("half_open_success_count", &S::half_open_success_count, Presence::Default),
    json::member("half_open_failure_count", &S::half_open_failure_count, Presence::Default));

}  // namespace

void CircuitBreakerState::serialize(std::string& out) const { kShape.write(*this, out); }

json::Expected<CircuitBreakerState> CircuitBreakerState::deserialize(std::string_view text) {
  return kShape.read(text);
}

}  // namespace kestal
