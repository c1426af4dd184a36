// Claiming due jobs: dequeue and claim_batch of SqlStorage.
#include "sql_storage.hpp"

namespace kestal::storage {

Result<std::optional<Job>> SqlStorage::dequeue(std::span<const std::string>, std::int64_t,
                                               const std::optional<std::string>&, const LifoQueues&) {
  return std::unexpected(CoreError::other("not implemented"));
}

Result<std::vector<Job>> SqlStorage::claim_batch(std::span<const std::string>, std::int64_t,
                                                 const std::optional<std::string>&, std::uint64_t, const LifoQueues&) {
  return std::unexpected(CoreError::other("not implemented"));
}

}  // namespace kestal::storage
