// The filters of the job listings, shared by the storage seam and the SQL
// statements that apply them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kestal {

// Each filter applies only when given, in this order: status code, queue,
// task, metadata search, error search, created from (inclusive), created until
// (inclusive), namespace. Without a namespace every namespace is listed.
// Searches are literal, case-sensitive substring tests.
struct JobFilter {
  std::optional<std::int32_t> status;
  std::optional<std::string> queue;
  std::optional<std::string> task_name;
  std::optional<std::string> metadata_like;
  std::optional<std::string> error_like;
  std::optional<std::int64_t> created_after;
  std::optional<std::int64_t> created_before;
  std::optional<std::string> ns;
};

}  // namespace kestal
