#include "worker/result_writer.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace kestal::py::worker {

namespace {
// How long the thread waits for a result before it looks again for kept
// results that are due, and whether it is to leave.
constexpr std::chrono::milliseconds kWait{100};
}  // namespace

struct ResultWriter::State {
  std::shared_ptr<scheduler::Scheduler> scheduler;
  std::shared_ptr<ResultChannel> results;

  mutable std::mutex mu;
  std::condition_variable answered;
  // State below is protected by mu.
  std::shared_ptr<const db::WaitLimit> limit;
  Outcomes outcomes;              // not yet taken
  std::vector<std::string> jobs;  // of the write under way
  bool writing = false;
  bool leaving = false;

  // One write: its outcomes kept for take, unless the writer has left.
  template <class Write>
  void write(std::vector<std::string> ids, Write&& make) {
    std::shared_ptr<const db::WaitLimit> under;
    {
      std::lock_guard lock(mu);
      // Once the writer has left, nothing more is written.
      if (leaving) return;
      jobs = std::move(ids);
      writing = true;
      under = limit;
    }
    Outcomes out;
    {
      db::ScopedWaitLimit scope(std::move(under));
      out = make();
    }
    {
      std::lock_guard lock(mu);
      if (!leaving) outcomes.insert(outcomes.end(), std::make_move_iterator(out.begin()),
                                    std::make_move_iterator(out.end()));
      jobs.clear();
      writing = false;
    }
    answered.notify_all();
  }

  bool left() const {
    std::lock_guard lock(mu);
    return leaving;
  }

  void run() {
    while (!left()) {
      // Kept results first, so that a steady stream of new ones cannot hold
      // them back.
      if (const auto due = scheduler->next_kept_due(); due && *due <= std::chrono::steady_clock::now()) {
        // Results still kept when the run ends are named as it gives them up.
        write({}, [&] { return scheduler->write_kept(); });
        continue;
      }
      auto batch = results->recv_all_for(kWait);
      if (batch.empty() || left()) continue;
      std::vector<std::string> ids;
      ids.reserve(batch.size());
      for (const auto& r : batch) ids.push_back(scheduler::job_id_of(r));
      write(std::move(ids), [&] {
        auto answers = scheduler->handle_results(std::move(batch));
        // Finished jobs free in-flight places: the scheduler may claim more now.
        scheduler->wake();
        return answers;
      });
    }
  }
};

std::unique_ptr<ResultWriter> ResultWriter::start(std::shared_ptr<scheduler::Scheduler> scheduler,
                                                  std::shared_ptr<ResultChannel> results,
                                                  std::shared_ptr<const db::WaitLimit> limit) {
  auto state = std::make_shared<State>();
  state->scheduler = std::move(scheduler);
  state->results = std::move(results);
  state->limit = std::move(limit);
  return std::unique_ptr<ResultWriter>(new ResultWriter(std::move(state)));
}

ResultWriter::ResultWriter(std::shared_ptr<State> state)
    : state_(std::move(state)), thread_([state = state_] { state->run(); }) {}

ResultWriter::~ResultWriter() { leave(); }

void ResultWriter::limit_to(std::shared_ptr<const db::WaitLimit> limit) {
  std::lock_guard lock(state_->mu);
  state_->limit = std::move(limit);
}

ResultWriter::Outcomes ResultWriter::take(std::chrono::milliseconds bound) {
  std::unique_lock lock(state_->mu);
  state_->answered.wait_for(lock, bound, [&] { return !state_->outcomes.empty(); });
  return std::exchange(state_->outcomes, {});
}

bool ResultWriter::idle() const {
  std::lock_guard lock(state_->mu);
  return !state_->writing && state_->outcomes.empty();
}

std::vector<std::string> ResultWriter::jobs() const {
  std::lock_guard lock(state_->mu);
  return state_->jobs;
}

void ResultWriter::leave() {
  if (!thread_.joinable()) return;
  bool under_way = false;
  {
    std::lock_guard lock(state_->mu);
    state_->leaving = true;
    under_way = state_->writing;
  }
  if (under_way)
    thread_.detach();
  else
    thread_.join();
}

}  // namespace kestal::py::worker
