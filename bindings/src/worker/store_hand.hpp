// The thread that makes the result loop's store calls. Signal handlers run on
// the main thread only, between the interpreter's own steps: a result loop
// that waited there for its store (a write lock another process holds, a
// server stopped, paused or restarting) would run them only once the store
// answered, and a Ctrl-C would wait as long. So the loop hands each of its
// store calls (a batch of results, the kept results that are due) to this
// thread and waits for the answer a short while at a time, running the
// handlers in between. A call that the run gives up on (a Ctrl-C, the end of
// the drain) goes on here alone, and the thread ends once it returns, or with
// the program.
//
//   auto hand = StoreHand::start();
//   hand->give([scheduler, batch] { return scheduler->handle_results(batch); }, limit, ids);
//   while (!(outcomes = hand->wait_for(100ms))) { ...signals... }
//   hand->leave();
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kestal/db/wait_limit.hpp"
#include "kestal/model/error.hpp"
#include "kestal/scheduler/job_result.hpp"

namespace kestal::py::worker {

class StoreHand {
 public:
  using Outcomes = std::vector<Result<scheduler::JobOutcome>>;

  static std::unique_ptr<StoreHand> start();
  // Leaves the hand (see leave).
  ~StoreHand();
  StoreHand(const StoreHand&) = delete;
  StoreHand& operator=(const StoreHand&) = delete;

  // Hands `call` over, to run with its store waits under `limit`; `jobs` are
  // the jobs whose results it writes. Only while the hand is idle; `call`
  // owns what it uses, since it may outlive the caller.
  void give(std::function<Outcomes()> call, std::shared_ptr<const db::WaitLimit> limit,
            std::vector<std::string> jobs);
  // Waits up to `bound` for the call handed over: its outcomes once it has
  // returned (the hand is idle again), else none.
  std::optional<Outcomes> wait_for(std::chrono::milliseconds bound);
  // A call was handed over and its outcomes not yet taken.
  bool busy() const;
  // The jobs of that call; empty when idle.
  std::vector<std::string> jobs() const;
  // Ends the thread: now when idle, else once the call under way returns,
  // whose outcomes nobody takes.
  void leave();

 private:
  struct State;
  explicit StoreHand(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace kestal::py::worker
