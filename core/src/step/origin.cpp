#include "kestal/step/origin.hpp"

namespace kestal {
namespace {

const std::string* non_empty_string(const nlohmann::json& object) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(kOriginJobIdKey);
  if (it == object.end() || !it->is_string()) return nullptr;
  const auto* s = it->get_ptr<const std::string*>();
  return s->empty() ? nullptr : s;
}

}  // namespace

std::string origin_job_id(std::string_view job_id, const std::optional<std::string>& metadata) {
  if (metadata) {
    const auto parsed = nlohmann::json::parse(*metadata, nullptr, /*allow_exceptions=*/false);
    if (const std::string* origin = non_empty_string(parsed)) return *origin;
  }
  return std::string(job_id);
}

std::string origin_job_id(const Job& job) { return origin_job_id(job.id, job.metadata); }

void set_origin_job_id(nlohmann::json& object, const std::optional<std::string>& origin, std::string_view job_id) {
  if (!object.is_object()) object = nlohmann::json::object();
  std::string value;
  if (origin && !origin->empty()) value = *origin;
  else if (const std::string* existing = non_empty_string(object)) value = *existing;
  else value = std::string(job_id);
  object[std::string(kOriginJobIdKey)] = std::move(value);
}

}  // namespace kestal
