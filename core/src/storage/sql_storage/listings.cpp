// The job listings over live and archived jobs, and the archive listings.
#include "sql_storage.hpp"

namespace kestal::storage {

Result<std::vector<Job>> SqlStorage::list_jobs(std::optional<std::int32_t>, std::optional<std::string>,
                                               std::optional<std::string>, std::int64_t, std::int64_t,
                                               const std::optional<std::string>&) {
  return std::unexpected(CoreError::other("not implemented"));
}

Result<std::vector<Job>> SqlStorage::list_jobs_filtered(const JobFilter&, std::int64_t, std::int64_t) {
  return std::unexpected(CoreError::other("not implemented"));
}

Result<std::vector<Job>> SqlStorage::list_jobs_after(std::optional<std::int32_t>, std::optional<std::string>,
                                                     std::optional<std::string>, std::int64_t,
                                                     const std::optional<KeysetCursor>&,
                                                     const std::optional<std::string>&) {
  return std::unexpected(CoreError::other("not implemented"));
}

Result<std::vector<Job>> SqlStorage::list_jobs_filtered_after(const JobFilter&, std::int64_t,
                                                              const std::optional<KeysetCursor>&) {
  return std::unexpected(CoreError::other("not implemented"));
}

Result<std::vector<Job>> SqlStorage::list_archived(std::int64_t, std::int64_t, const std::optional<std::string>&) {
  return std::unexpected(CoreError::other("not implemented"));
}

Result<std::vector<Job>> SqlStorage::list_archived_after(std::int64_t, const std::optional<KeysetCursor>&,
                                                         const std::optional<std::string>&) {
  return std::unexpected(CoreError::other("not implemented"));
}

}  // namespace kestal::storage
