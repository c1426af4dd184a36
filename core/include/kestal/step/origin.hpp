// The run key of a durable run: the id of the job it began as, carried in
// job metadata under "__origin_job_id" when a dead letter is retried as a new
// job, so the new job replays the steps of the run it continues.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kestal/common/json_value.hpp"
#include "kestal/model/job.hpp"

namespace kestal {

inline constexpr std::string_view kOriginJobIdKey = "__origin_job_id";

// The metadata's non-empty "__origin_job_id" string, else the job's own id
// (also when the metadata is no readable JSON object).
std::string origin_job_id(const Job& job);
std::string origin_job_id(std::string_view job_id, const std::optional<std::string>& metadata);

// Sets "__origin_job_id" in `object` to the first of: `origin` when non-empty,
// the object's own non-empty string value, `job_id`. A value that is not an
// object is replaced by an object first.
void set_origin_job_id(json::Value& object, const std::optional<std::string>& origin, std::string_view job_id);

}  // namespace kestal
