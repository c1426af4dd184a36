// The thread that writes a run's results. Signal handlers run on the main
// thread only, between the interpreter's own steps: a result loop that
// waited there for its store (a write lock another process holds, a server
// stopped, paused or restarting) would run them only once the store
// answered, and a Ctrl-C would wait as long. So the results go from the
// runners to this thread, which hands them to the scheduler in batches (and
// writes again, when due, those the store could not take), and the main
// thread only takes the outcomes, to raise their events, waiting for them a
// short while at a time with the handlers run in between. A write that the
// run gives up on (a Ctrl-C, the end of the drain) goes on here alone; the
// thread ends once it returns, or with the program.
//
// On SQLite every write transaction takes the store's one write turn, which
// the claims of the loop wait for too: there the writer may gather the
// results that come while jobs keep flowing, and write them together (see
// Gathering).
//
//   auto writer = ResultWriter::start(scheduler, results, limit);
//   auto outcomes = writer->take(100ms);   // without the GIL; then the events
//   writer->leave();
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kestal/db/wait_limit.hpp"
#include "kestal/model/error.hpp"
#include "kestal/scheduler/scheduler.hpp"
#include "kestal/scheduler/task_runner.hpp"

namespace kestal::scheduler {

// How long the writer waits for more results after the first, and for how
// many, before it writes them in one go. It waits only while more are on
// their way: the loop's claims find jobs (Scheduler::claims_finding), and a
// job in flight has no result in hand yet or the loop may claim another. It
// writes at once when the claims stop finding jobs, the scheduler stops, the
// channel closes, the writer leaves or a kept result is due. The default
// writes each batch as it comes.
struct Gathering {
  std::size_t most = 1;
  std::chrono::microseconds wait{0};
};

// SQLite's: measured with the worker's own claims at batch size 1, where a
// result write between two claims costs the next claim a wait for the turn.
inline constexpr Gathering kSqliteGathering{64, std::chrono::milliseconds(5)};

class ResultWriter {
 public:
  using Outcomes = std::vector<Result<JobOutcome>>;

  // Writes the results of `results` as they come, gathered by `gathering`,
  // with the store waits of each write under `limit`.
  static std::unique_ptr<ResultWriter> start(std::shared_ptr<Scheduler> scheduler,
                                             std::shared_ptr<ResultChannel> results,
                                             std::shared_ptr<const db::WaitLimit> limit, Gathering gathering = {});
  // Leaves the writer (see leave).
  ~ResultWriter();
  ResultWriter(const ResultWriter&) = delete;
  ResultWriter& operator=(const ResultWriter&) = delete;

  // The store waits of the writes begun from now on end by `limit`.
  void limit_to(std::shared_ptr<const db::WaitLimit> limit);
  // The outcomes of the writes made since the last take, in order, waiting
  // up to `bound` for one when there is none yet.
  Outcomes take(std::chrono::milliseconds bound);
  // No write is under way and every outcome has been taken. A result taken
  // from the channel is a write under way from then on, while it is gathered
  // with others too (its job leaves the scheduler's in-flight set only after
  // the write).
  bool idle() const;
  // The jobs whose results that write holds; empty when none is under way.
  std::vector<std::string> jobs() const;
  // Ends the thread: it takes no more results, and a write under way goes on
  // alone until it returns, its outcomes taken by nobody. Waits for the
  // thread only when no write is under way (a moment at most).
  void leave();

 private:
  struct State;
  explicit ResultWriter(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace kestal::scheduler
