/*
 * Reads and writes the origin job id kept in a job's metadata, falling back to the job's own id
 * when none is recorded.
 */
#include "kestal/step/origin.hpp"

#include <array>

namespace kestal {

std::string origin_job_id(std::string_view job_id, const std::optional<std::string>& metadata) {
  if (metadata) {
    std::array<std::optional<json::Reader>, 1> at;
    if (json::find_members(*metadata, std::array<std::string_view, 1>{kOriginJobIdKey}, at) && at[0] &&
        at[0]->peek() == json::Reader::Token::String) {
      // Unparsable metadata, a missing member, a value that is not a string and an empty string
      // all end in the fallback below.
      if (auto origin = at[0]->read_string(); origin && !origin->empty()) return *std::move(origin);
    }
  }
  return std::string(job_id);
}

std::string origin_job_id(const Job& job) { return origin_job_id(job.id, job.metadata); }

void set_origin_job_id(json::Value& object, const std::optional<std::string>& origin, std::string_view job_id) {
  // Anything but an object is replaced, and its former value is lost.
  if (!object.is_object()) object = json::Value::object();
  std::string value;
  const json::Value* existing = object.find(kOriginJobIdKey);
  const std::string* existing_text = existing != nullptr ? existing->as_string() : nullptr;
  // A given origin wins over the one already in the object, and job_id comes last.
  if (origin && !origin->empty()) value = *origin;
  else if (existing_text != nullptr && !existing_text->empty()) value = *existing_text;
  else value = std::string(job_id);
  object.set(kOriginJobIdKey, json::Value::string(std::move(value)));
}

}  // namespace kestal
