// The one error type of the engine. Every fallible core operation returns
// Result<T>; nothing is thrown across a layer.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "kestal/common/try.hpp"

namespace kestal {

// Detail of a replayed step sequence that no longer matches the running code.
struct StepSequenceDetail {
  std::string job_id;
  std::uint64_t position = 0;
  std::string recorded;
  std::string running;
  std::string was;
  std::string now;
};

// Class of a refused step commit, carried by name in step acknowledgements.
enum class StepAckFailure : std::uint8_t { Retryable = 0, Permanent = 1, Superseded = 2 };

class CoreError {
 public:
  // Declaration order is part of the contract (it is the variant index).
  enum class Kind : std::uint8_t {
    Storage,
    Pool,
    Redis,
    Json,
    JobNotFound,
    TaskNotRegistered,
    Serialization,
    Worker,
    Scheduler,
    RateLimited,
    QueueFull,
    Timeout,
    Config,
    DependencyNotFound,
    LockNotAcquired,
    SettingContended,
    ContractTooLow,
    ClaimLost,
    StepDivergence,
    StepSequenceChanged,
    StepLimitExceeded,
    Permanent,
    Other,
    // The caller asked the call to stop before its writes were committed
    // (db::StopCheck): nothing of it was stored. Neither a store failure nor
    // an answer of the store.
    Interrupted,
  };

  struct QueueFullInfo {
    std::string queue;
    std::int64_t pending = 0;
    std::int64_t max_pending = 0;
  };
  struct ContractInfo {
    std::uint32_t required = 0;
    std::uint32_t spoken = 0;
  };
  struct DivergenceInfo {
    std::string job_id;
    std::int32_t position = 0;
    std::string expected;
    std::string found;
  };
  struct LimitInfo {
    std::string step;
    std::string limit;
    std::uint64_t value = 0;
    std::uint64_t maximum = 0;
  };

  // Variants that carry one text (the wrapped layer's message for the first four).
  static CoreError storage(std::string msg) { return {Kind::Storage, std::move(msg)}; }
  static CoreError pool(std::string msg) { return {Kind::Pool, std::move(msg)}; }
  static CoreError redis(std::string msg) { return {Kind::Redis, std::move(msg)}; }
  // `msg` is the reader's rendered message ("{} at line {} column {}" when it has a position).
  static CoreError json(std::string msg) { return {Kind::Json, std::move(msg)}; }
  static CoreError job_not_found(std::string id) { return {Kind::JobNotFound, std::move(id)}; }
  static CoreError task_not_registered(std::string t) { return {Kind::TaskNotRegistered, std::move(t)}; }
  static CoreError serialization(std::string m) { return {Kind::Serialization, std::move(m)}; }
  static CoreError worker(std::string m) { return {Kind::Worker, std::move(m)}; }
  static CoreError scheduler(std::string m) { return {Kind::Scheduler, std::move(m)}; }
  static CoreError rate_limited(std::string m) { return {Kind::RateLimited, std::move(m)}; }
  static CoreError timeout(std::string m) { return {Kind::Timeout, std::move(m)}; }
  static CoreError config(std::string m) { return {Kind::Config, std::move(m)}; }
  static CoreError dependency_not_found(std::string id) { return {Kind::DependencyNotFound, std::move(id)}; }
  static CoreError lock_not_acquired(std::string m) { return {Kind::LockNotAcquired, std::move(m)}; }
  static CoreError setting_contended(std::string key) { return {Kind::SettingContended, std::move(key)}; }
  static CoreError claim_lost(std::string id) { return {Kind::ClaimLost, std::move(id)}; }
  static CoreError permanent(std::string m) { return {Kind::Permanent, std::move(m)}; }
  static CoreError other(std::string m) { return {Kind::Other, std::move(m)}; }
  static CoreError interrupted(std::string m) { return {Kind::Interrupted, std::move(m)}; }

  static CoreError queue_full(std::string queue, std::int64_t pending, std::int64_t max_pending);
  static CoreError contract_too_low(std::uint32_t required, std::uint32_t spoken);
  static CoreError step_divergence(std::string job_id, std::int32_t position, std::string expected,
                                   std::string found);
  static CoreError step_sequence_changed(StepSequenceDetail detail);
  static CoreError step_limit_exceeded(std::string step, std::string limit, std::uint64_t value,
                                       std::uint64_t maximum);

  CoreError(const CoreError&) = default;
  CoreError(CoreError&&) noexcept = default;
  CoreError& operator=(const CoreError&) = default;
  CoreError& operator=(CoreError&&) noexcept = default;

  Kind kind() const { return kind_; }
  // The text payload of the single-text variants (empty for the others).
  const std::string& text() const { return text_; }
  const QueueFullInfo* queue_full_info() const { return std::get_if<QueueFullInfo>(&extra_); }
  const ContractInfo* contract_info() const { return std::get_if<ContractInfo>(&extra_); }
  const DivergenceInfo* divergence_info() const { return std::get_if<DivergenceInfo>(&extra_); }
  const LimitInfo* limit_info() const { return std::get_if<LimitInfo>(&extra_); }
  const StepSequenceDetail* sequence_detail() const {
    auto p = std::get_if<std::shared_ptr<const StepSequenceDetail>>(&extra_);
    return p ? p->get() : nullptr;
  }

  // The display form, word for word what a Python caller sees.
  std::string message() const;

  // Set on the error of a call that found its store unreachable: no connection
  // could be opened, and the connection layer has already logged that the
  // store is down (it logs again when the store is back). A caller that keeps
  // polling through an outage logs such errors quietly instead of once per
  // attempt. Not part of message().
  bool store_unreachable() const { return store_unreachable_; }
  CoreError& mark_store_unreachable() {
    store_unreachable_ = true;
    return *this;
  }
  // Set on the error of a call that the store could not serve now but may
  // serve later unchanged: it was unreachable, busy past its wait, or the
  // connection broke. A caller whose write must land (the end of an attempt)
  // tries such a call again; any other error is an answer. Not part of
  // message().
  bool transient() const { return transient_ || store_unreachable_; }
  CoreError& mark_transient() {
    transient_ = true;
    return *this;
  }

  // Set on the error of a call that met a key of another type where the store
  // keeps its data (a Redis shared with another program): the key's name. It
  // stays so until someone removes the key, so a caller that meets it on
  // every pass reports it now and then, not each time. Not part of
  // message(); none on any other error. Marked on the single-text variants
  // only (the others keep their payload in the same place).
  const std::string* wrong_type_key() const {
    auto p = std::get_if<WrongTypeKey>(&extra_);
    return p ? &p->key : nullptr;
  }
  CoreError& mark_wrong_type_key(std::string key) {
    extra_ = WrongTypeKey{std::move(key)};
    return *this;
  }

  // Set on a storage error whose write broke a unique, foreign key, NOT NULL or
  // CHECK constraint: the same write fails the same way on every retry. Not
  // part of message().
  bool constraint_violation() const { return constraint_violation_; }
  CoreError& mark_constraint_violation() {
    constraint_violation_ = true;
    return *this;
  }

  // Set on the error of a write that reached the store whole but whose answer
  // never came (the connection broke, or the wait for the answer ran out):
  // it may have run, all of it. A caller that counts what its writes did
  // knows then only a lower bound. Not part of message().
  bool answer_lost() const { return answer_lost_; }
  CoreError& mark_answer_lost() {
    answer_lost_ = true;
    return *this;
  }

  // The same error, its marks kept, with `more` after its text: what a caller
  // that had done part of its work when the error came adds to it. Only the
  // single-text variants take it; any other comes back as it is.
  CoreError with_more_text(std::string_view more) const;

 private:
  struct WrongTypeKey {
    std::string key;
  };
  CoreError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}
  Kind kind_;
  bool store_unreachable_ = false;
  bool transient_ = false;
  bool constraint_violation_ = false;
  bool answer_lost_ = false;
  std::string text_;
  std::variant<std::monostate, QueueFullInfo, ContractInfo, DivergenceInfo, LimitInfo,
               std::shared_ptr<const StepSequenceDetail>, WrongTypeKey>
      extra_;
};

template <class T>
using Result = std::expected<T, CoreError>;

// Builds the error a refused step commit reports.
CoreError step_ack_error(std::string_view job_id, const std::string* detail, StepAckFailure failure);

}  // namespace kestal

namespace kestal::json {
struct Error;
// The JSON variant of the engine error, carrying the rendered message.
CoreError into_core_error(const Error& e);
}  // namespace kestal::json
