// Threads that run a loop's passes beside the loop's own thread, for a
// scheduler whose store serves claims side by side (see
// Storage::claims_side_by_side): while claims find jobs, each lane claims on
// a connection of its own, so that the claims' commits share the store's
// syncs to disk instead of waiting for one another.
//
//   ClaimLanes lanes(2);  // two threads beside the caller's
//   lanes.run([&] { while (lane_pass()) {} },  // on each lane,
//             [&] { while (pass()) {} });      // on the caller; returns once
//                                              // every one has ended
//
// The lanes start at the first run and end with the object. A lane's waits
// are under the calling thread's wait limit (db::current_wait_limit) for the
// run.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "kestal/db/wait_limit.hpp"

namespace kestal::scheduler {

class ClaimLanes {
 public:
  explicit ClaimLanes(std::size_t lanes) : lanes_(lanes) {}
  ~ClaimLanes();
  ClaimLanes(const ClaimLanes&) = delete;
  ClaimLanes& operator=(const ClaimLanes&) = delete;

  // Runs `lane_passes` on every lane and `own_passes` on the calling thread
  // at once; returns once all of them have returned. Without lanes, only
  // `own_passes` runs.
  void run(const std::function<void()>& lane_passes, const std::function<void()>& own_passes);

  std::size_t lanes() const { return lanes_; }

 private:
  void serve();

  const std::size_t lanes_;
  std::vector<std::thread> threads_;

  std::mutex mu_;
  std::condition_variable cv_;
  // Protected by mu_.
  const std::function<void()>* passes_ = nullptr;
  const db::WaitLimit* limit_ = nullptr;
  std::uint64_t round_ = 0;
  std::size_t running_ = 0;
  bool ending_ = false;
};

}  // namespace kestal::scheduler
