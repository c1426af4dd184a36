// The durable steps of one job on Redis live in the hash job_steps:<id>: a
// field per position ("0", "1", ...) holding "<written ms>\n<StepDoc JSON>",
// a field "k:<step key>" per step holding its position, and "__ns" (the job's
// namespace at the first write, "" for none), "__wake" (the latest sleep
// deadline) and "__total" (the result bytes of all run steps).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/storage/redis/connection.hpp"
#include "kestal/model/error.hpp"
#include "kestal/step/limits.hpp"
#include "kestal/step/stored_step.hpp"
#include "kestal/storage/attempt.hpp"
#include "kestal/storage/redis/keys.hpp"

namespace kestal::storage::redis {

// The StepDoc JSON of a step, with the sleep deadline when given.
std::string step_row(const StepWrite& step, std::optional<std::int64_t> deadline);

// One stored row read back: Serialization for a row without a line feed or
// with a malformed time, Json for a document that does not parse.
Result<StoredStep> parse_step_row(std::string_view job_id, std::int32_t position, std::string_view row);

// The position a hash field names (a signed 32-bit decimal, '+' or '-'
// allowed); none for every other field.
std::optional<std::int32_t> step_position(std::string_view field);

// The error of a step script's refusal (any reply but "ok", "already" and
// "retry"); `limits` are the limits in force.
CoreError step_script_outcome(const StepWrite& step, const StepLimits& limits,
                              const std::vector<std::string>& reply);

// One try at committing a sleep and parking its job, from the job document
// as the caller read it (`job_text`). `replay` says the caller found this
// sleep stored with `deadline`. True when done; false when the caller must
// read again: the stored document is no longer `job_text` (a cancellation
// request or progress change came in), or the stored row is not what the
// caller found. Nothing is written then but a missing claim's restore.
Result<bool> try_sleep(Connection& c, const Keys& keys, const StepWrite& step, const Attempt& attempt, bool replay,
                       std::int64_t deadline, std::string job_text, const StepLimits& limits,
                       const std::optional<std::string>& ns);

}  // namespace kestal::storage::redis
