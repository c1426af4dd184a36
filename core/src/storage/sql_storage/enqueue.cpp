// The enqueue forms of SqlStorage.
#include "sql_storage.hpp"

namespace kestal::storage {

Result<Job> SqlStorage::insert_job(const NewJob&) { return std::unexpected(CoreError::other("not implemented")); }

Result<std::vector<Job>> SqlStorage::enqueue_batch(std::span<const NewJob>) {
  return std::unexpected(CoreError::other("not implemented"));
}

Result<UniqueEnqueue> SqlStorage::enqueue_unique(const NewJob&) {
  return std::unexpected(CoreError::other("not implemented"));
}

Result<std::vector<Job>> SqlStorage::enqueue_unique_batch(std::span<const NewJob>) {
  return std::unexpected(CoreError::other("not implemented"));
}

Result<Job> SqlStorage::enqueue_debounced(const NewJob&, const DebounceOptions&) {
  return std::unexpected(CoreError::other("not implemented"));
}

}  // namespace kestal::storage
