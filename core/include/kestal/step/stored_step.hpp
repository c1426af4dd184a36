// Steps as a step store hands them over and takes them in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestal/model/step_documents.hpp"

namespace kestal {

// One recorded step as loaded.
struct StoredStep {
  std::int32_t seq = 0;
  std::string step_key;
  StepKind kind = StepKind::Run;
  std::optional<std::vector<std::uint8_t>> result;
  std::optional<std::int64_t> wake_at;
  std::int64_t created_at = 0;
  std::string job_id;

  bool operator==(const StoredStep&) const = default;
};

// One step handed to a store to record.
struct StepWrite {
  std::string job_id;
  std::string step_key;
  std::optional<std::vector<std::uint8_t>> result;  // absent for a sleep
  std::uint32_t position = 0;
  StepKind kind = StepKind::Run;

  bool operator==(const StepWrite&) const = default;
};

}  // namespace kestal
