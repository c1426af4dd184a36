#include "kestal/scheduler/result_writer.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

namespace kestal::scheduler {

namespace {
// How long the thread waits for a result before it looks again for kept
// results that are due, and whether it is to leave.
constexpr std::chrono::milliseconds kWait{100};
}  // namespace

struct ResultWriter::State {
  std::shared_ptr<Scheduler> scheduler;
  std::shared_ptr<ResultChannel> results;
  Gathering gathering;

  mutable std::mutex mu;
  std::condition_variable answered;
  // State below is protected by mu.
  std::shared_ptr<const db::WaitLimit> limit;
  Outcomes outcomes;              // not yet taken
  std::vector<std::string> jobs;  // of the write under way
  bool writing = false;
  bool leaving = false;
  // leaving, for the gathering's wait, which asks it under the channel's lock.
  std::atomic<bool> gone{false};

  // Marks a write under way over the jobs of `results` (taken from the
  // channel, to be written by write), or, `joining` one under way, adds
  // theirs to it; false once the writer has left.
  bool under_way(std::span<const JobResult> results, bool joining = false) {
    std::lock_guard lock(mu);
    // Once the writer has left, nothing more is written.
    if (leaving) return false;
    if (!joining) jobs.clear();
    for (const auto& r : results) jobs.push_back(job_id_of(r));
    writing = true;
    return true;
  }

  // One write: its outcomes kept for take, unless the writer has left.
  template <class Write>
  void write(Write&& make) {
    std::shared_ptr<const db::WaitLimit> under;
    {
      std::lock_guard lock(mu);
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

  bool kept_due() const {
    const auto due = scheduler->next_kept_due();
    return due && *due <= std::chrono::steady_clock::now();
  }

  // Whether more results are on their way to join the `in_hand` ones: jobs
  // are flowing, and a job in flight has no result in hand yet or the loop
  // may claim another (a job keeps its in-flight place until its result is
  // written).
  bool more_coming(std::size_t in_hand) const {
    if (!scheduler->claims_finding() || results->is_closed() || left() || kept_due()) return false;
    const std::size_t in_flight = scheduler->registry().in_flight();
    const auto& most = scheduler->config().max_in_flight;
    return in_flight > in_hand || !most || in_flight < *most;
  }

  // Adds to `batch` the results that come while more are on their way, up
  // to the gathering's count and wait.
  void gather(std::vector<JobResult>& batch) {
    const auto until = std::chrono::steady_clock::now() + gathering.wait;
    while (batch.size() < gathering.most && more_coming(batch.size())) {
      const auto left = until - std::chrono::steady_clock::now();
      if (left <= decltype(left)::zero()) return;
      auto more = results->recv_all_for(left, [&] {
        return !scheduler->claims_finding() || gone.load(std::memory_order_acquire);
      });
      if (more.empty()) return;
      const std::size_t had = batch.size();
      batch.insert(batch.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
      // The jobs joining the write under way, for whoever asks which it is.
      if (!under_way(std::span<const JobResult>(batch).subspan(had), true)) return;
    }
  }

  void run() {
    while (!left()) {
      // Kept results first, so that a steady stream of new ones cannot hold
      // them back.
      if (kept_due()) {
        // Results still kept when the run ends are named as it gives them up.
        if (under_way({})) write([&] { return scheduler->write_kept(); });
        continue;
      }
      auto batch = results->recv_all_for(kWait);
      if (batch.empty() || !under_way(batch)) continue;
      if (gathering.most > 1) gather(batch);
      // Results gathered go on to their write, even once the writer has
      // left: they are a write under way.
      write([&] {
        auto answers = scheduler->handle_results(std::move(batch));
        // Finished jobs free in-flight places: the scheduler may claim more now.
        scheduler->wake();
        return answers;
      });
    }
  }
};

std::unique_ptr<ResultWriter> ResultWriter::start(std::shared_ptr<Scheduler> scheduler,
                                                  std::shared_ptr<ResultChannel> results,
                                                  std::shared_ptr<const db::WaitLimit> limit, Gathering gathering) {
  auto state = std::make_shared<State>();
  state->gathering = gathering;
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
  // A gathering under way ends: its results are written now.
  state_->gone.store(true, std::memory_order_release);
  state_->results->wake_receivers();
  if (under_way)
    thread_.detach();
  else
    thread_.join();
}

}  // namespace kestal::scheduler
