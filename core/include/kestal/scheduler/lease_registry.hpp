// Job id -> lease text of the job's current dispatch, shared by the scheduler
// (which fills it just before a hand-over) and the executor pools (which stamp
// their frames with it). A frame carrying a lease that is no longer current
// comes from a superseded attempt.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kestal::scheduler {

// The epoch's 8 bytes, big-endian, in unpadded URL-safe base64 (11 characters).
std::string lease_text(std::uint64_t epoch);

class LeaseRegistry {
 public:
  // Replaces an earlier lease of the job.
  void insert(std::string_view job_id, std::string_view lease);
  void remove(std::string_view job_id);
  // Forgets the job's lease only when it is still `lease`, so the late answer
  // of an old attempt cannot erase the lease of a newer one.
  void remove_if_current(std::string_view job_id, std::string_view lease);
  std::optional<std::string> lease_of(std::string_view job_id) const;
  std::size_t size() const;

 private:
  // Guards leases_.
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::string> leases_;
};

}  // namespace kestal::scheduler
