/*
 * Builds the core's error values and turns them into readable text. Errors with structured details
 * start with an empty text and keep their data in extra_; message() then picks a format by kind_
 * and reads either text_ or the matching alternative of extra_. Kind and alternative therefore
 * have to be set together, as the factories here do. Two free functions at the end map a refused
 * step commit and a JSON error onto the same error type.
 */
#include "kestal/model/error.hpp"

#include "kestal/common/json.hpp"

#include <fmt/format.h>

namespace kestal {

CoreError CoreError::queue_full(std::string queue, std::int64_t pending, std::int64_t max_pending) {
  CoreError e(Kind::QueueFull, {});
  e.extra_ = QueueFullInfo{std::move(queue), pending, max_pending};
  return e;
}

CoreError CoreError::contract_too_low(std::uint32_t required, std::uint32_t spoken) {
  CoreError e(Kind::ContractTooLow, {});
  e.extra_ = ContractInfo{required, spoken};
  return e;
}

CoreError CoreError::step_divergence(std::string job_id, std::int32_t position, std::string expected,
                                     std::string found) {
  CoreError e(Kind::StepDivergence, {});
  e.extra_ = DivergenceInfo{std::move(job_id), position, std::move(expected), std::move(found)};
  return e;
}

CoreError CoreError::step_sequence_changed(StepSequenceDetail detail) {
  CoreError e(Kind::StepSequenceChanged, {});
  // The detail sits behind a shared pointer to const, so copying the error, as with_more_text
  // does, shares one detail instead of duplicating its strings.
  e.extra_ = std::make_shared<const StepSequenceDetail>(std::move(detail));
  return e;
}

CoreError CoreError::step_limit_exceeded(std::string step, std::string limit, std::uint64_t value,
                                         std::uint64_t maximum) {
  CoreError e(Kind::StepLimitExceeded, {});
  e.extra_ = LimitInfo{std::move(step), std::move(limit), value, maximum};
  return e;
}

// Returns a changed copy and leaves this error as it was. Text is appended only when extra_ is
// empty or holds a WrongTypeKey. The structured kinds build their message from extra_ and do not
// show text_, so their copy comes back with nothing added.
CoreError CoreError::with_more_text(std::string_view more) const {
  CoreError e = *this;
  if (std::holds_alternative<std::monostate>(extra_) || std::holds_alternative<WrongTypeKey>(extra_))
    e.text_.append(more);
  return e;
}

// std::get throws std::bad_variant_access when extra_ does not hold the alternative a case
// expects, so a new structured kind needs its factory and its case here to agree.
std::string CoreError::message() const {
  switch (kind_) {
    case Kind::Storage: return fmt::format("storage error: {}", text_);
    case Kind::Pool: return fmt::format("connection pool error: {}", text_);
    case Kind::Redis: return fmt::format("redis error: {}", text_);
    case Kind::Json: return fmt::format("json error: {}", text_);
    case Kind::JobNotFound: return fmt::format("job not found: {}", text_);
    case Kind::TaskNotRegistered: return fmt::format("task not registered: {}", text_);
    case Kind::Serialization: return fmt::format("serialization error: {}", text_);
    case Kind::Worker: return fmt::format("worker error: {}", text_);
    case Kind::Scheduler: return fmt::format("scheduler error: {}", text_);
    case Kind::RateLimited: return fmt::format("rate limit exceeded for: {}", text_);
    case Kind::QueueFull: {
      const auto& q = std::get<QueueFullInfo>(extra_);
      // With 50 pending and a limit of 50 the text reads "50 pending >= max_pending 50": reaching
      // the limit already counts as full.
      return fmt::format("queue '{}' is full: {} pending >= max_pending {}", q.queue, q.pending,
                         q.max_pending);
    }
    case Kind::Timeout: return fmt::format("job timed out: {}", text_);
    case Kind::Config: return fmt::format("config error: {}", text_);
    case Kind::DependencyNotFound: return fmt::format("dependency not found: {}", text_);
    case Kind::LockNotAcquired: return fmt::format("lock not acquired: {}", text_);
    case Kind::SettingContended:
      return fmt::format("setting '{}' was changed by another writer on every attempt", text_);
    case Kind::ContractTooLow: {
      const auto& c = std::get<ContractInfo>(extra_);
      return fmt::format(
          "storage requires contract {}, but this build speaks contract {}:          upgrade this "
          "process, or lower the floor from one that is already current",
          c.required, c.spoken);
    }
    case Kind::ClaimLost: return fmt::format("execution claim lost for job {}", text_);
    case Kind::StepDivergence: {
      const auto& d = std::get<DivergenceInfo>(extra_);
      return fmt::format("step divergence on job {} at position {}: expected {}, found {}", d.job_id,
                         d.position, d.expected, d.found);
    }
    case Kind::StepSequenceChanged: {
      const auto& d = *std::get<std::shared_ptr<const StepSequenceDetail>>(extra_);
      // The placeholders are numbered because the position, {1}, appears twice; reordering the
      // arguments below means renumbering the text.
      return fmt::format(
          "step sequence changed for job {0} at position {1}\n  recorded: {2}\n  running:  {3}\n"
          "  step {1} was {4}, now {5}\nA memoized result would answer a different question than "
          "the step asking for it. Drain or dead-letter this task's in-flight jobs before deploying "
          "a change to its step sequence.",
          d.job_id, d.position, d.recorded, d.running, d.was, d.now);
    }
    case Kind::StepLimitExceeded: {
      const auto& l = std::get<LimitInfo>(extra_);
      return fmt::format("step '{}' exceeds the {} limit: {} > {}", l.step, l.limit, l.value, l.maximum);
    }
    case Kind::Permanent:
    case Kind::Other: return text_;
    case Kind::Interrupted: return fmt::format("interrupted: {}", text_);
  }
  // Reached only when kind_ holds a value that none of the cases names, since each case returns.
  return text_;
}

// Turns the failure class of a refused step commit into an error kind. A null detail is replaced
// by a sentence naming the job. Superseded drops the detail and passes just the job id, because
// the claim-lost message supplies its own wording around an id. Retryable leaves the switch and
// becomes a general error that keeps the message.
CoreError step_ack_error(std::string_view job_id, const std::string* detail, StepAckFailure failure) {
  std::string msg = detail ? *detail
                           : fmt::format("a step commit for job {} was refused without saying why", job_id);
  switch (failure) {
    case StepAckFailure::Permanent: return CoreError::permanent(std::move(msg));
    case StepAckFailure::Superseded: return CoreError::claim_lost(std::string(job_id));
    case StepAckFailure::Retryable: break;
  }
  return CoreError::other(std::move(msg));
}

}  // namespace kestal

namespace kestal::json {
// Keeps the rendered text alone, so callers can no longer inspect the parts of the JSON error.
CoreError into_core_error(const Error& e) { return CoreError::json(e.render()); }
}  // namespace kestal::json
