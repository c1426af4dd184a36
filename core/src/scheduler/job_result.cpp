#include "kestal/scheduler/job_result.hpp"

namespace kestal::scheduler {

const std::string& job_id_of(const JobResult& r) {
  return std::visit([](const auto& v) -> const std::string& { return v.job_id; }, r);
}

const std::string& task_name_of(const JobResult& r) {
  return std::visit([](const auto& v) -> const std::string& { return v.task_name; }, r);
}

}  // namespace kestal::scheduler
