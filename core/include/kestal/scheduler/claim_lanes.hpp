// Threads that run a loop's passes beside the loop's own thread, for a
// scheduler whose store serves claims side by side (see
// Storage::claims_side_by_side): while claims find jobs, each lane claims on
// a connection of its own, so that the claims' commits share the store's
// syncs to disk instead of waiting for one another.
//
//   ClaimLanes lanes(2);  // two threads beside the caller's
//   lanes.run(lane_pass,  // one pass on a lane: true when it found a job
//             pass);      // one pass on the caller's thread
//                         // returns once every one has ended
//
// Each thread passes while passes find jobs. One whose pass finds nothing
// (its scan met only rows the others' claims had locked, or no place was
// free for a job) rests until another pass finds a job, and passes again;
// the round is over once every thread's last pass has found nothing.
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

  // Passes `lane_pass` on every lane and `own_pass` on the calling thread at
  // once, as above; returns once all of them have ended. Without lanes, only
  // `own_pass` runs.
  void run(const std::function<bool()>& lane_pass, const std::function<bool()>& own_pass);

  std::size_t lanes() const { return lanes_; }

 private:
  void serve();
  // Passes until the round is over, as above.
  void take_turn(const std::function<bool()>& pass);

  const std::size_t lanes_;
  std::vector<std::thread> threads_;

  std::mutex mu_;
  std::condition_variable cv_;
  // Protected by mu_.
  const std::function<bool()>* pass_ = nullptr;
  const db::WaitLimit* limit_ = nullptr;
  std::uint64_t round_ = 0;
  std::size_t running_ = 0;
  // The round's threads yet to end their turn, those of them resting until a
  // pass finds a job (counted by found_), and whether the round is over.
  std::size_t taking_ = 0;
  std::size_t resting_ = 0;
  std::uint64_t found_ = 0;
  bool over_ = false;
  bool ending_ = false;
};

}  // namespace kestal::scheduler
