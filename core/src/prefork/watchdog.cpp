// Job deadlines: four times a second, the job each child is running, when
// past its deadline, is taken out of its slot list, the child is killed, and
// the job is reported as a timed-out, retryable failure. The killed child's
// reader then reports any other job that child still held.
#include <thread>

#include "kestal/common/log.hpp"
#include "tables.hpp"

namespace kestal::prefork {

namespace {

constexpr auto kPeriod = std::chrono::milliseconds(250);

// Sleeps one period in short steps, so a stop is seen promptly.
bool sleep_period(const std::atomic<bool>& stop) {
  const auto until = std::chrono::steady_clock::now() + kPeriod;
  while (std::chrono::steady_clock::now() < until) {
    if (stop.load(std::memory_order_acquire)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return !stop.load(std::memory_order_acquire);
}

}  // namespace

void watchdog_loop(std::shared_ptr<RunTables> tables) {
  while (!tables->watchdog_stop.load(std::memory_order_acquire)) {
    if (!sleep_period(tables->watchdog_stop)) return;
    const auto now = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < tables->cells.size(); ++i) {
      ChildCell& cell = *tables->cells[i];
      std::uint64_t generation = 0;
      auto expired = cell.slots.take_expired(now, &generation);
      if (expired.empty()) continue;
      for (const auto& rec : expired)
        KESTAL_WARN(kWatchdogTarget, "[kestal] prefork child {} exceeded {}ms timeout on job {}, killing", i,
                    rec.timeout_ms, rec.job_id);
      {
        std::lock_guard lock(cell.proc_mu);
        if (cell.proc && cell.proc_generation == generation) {
          cell.killed_on_purpose.store(true, std::memory_order_release);
          cell.proc->kill_and_reap();
        }
      }
      for (const auto& rec : expired) {
        if (!send_result(*tables->results,
                         scheduler::timed_out_failure(rec.job_id, rec.task_name, rec.timeout_ms, rec.retry_count,
                                                      rec.max_retries, elapsed_ns(rec.started_at))))
          return;
      }
    }
  }
}

void route_cancels(std::shared_ptr<BoundedChannel<std::string>> channel, std::shared_ptr<RunTables> tables) {
  for (;;) {
    auto id = channel->recv_for(std::chrono::milliseconds(200));
    if (!id) {
      if (channel->is_closed() && channel->size() == 0) return;
      continue;
    }
    for (std::size_t i = 0; i < tables->cells.size(); ++i) {
      ChildCell& cell = *tables->cells[i];
      if (!cell.slots.holds(*id)) continue;
      if (auto err = write_to_child(cell, protocol::SchedulerMessage{protocol::SchedulerMessage::Cancel{*id}}, {}))
        KESTAL_WARN(kTarget, "[kestal] failed to forward cancel for {} to child {}: {}", escaped(*id), i, *err);
      break;
    }
  }
}

}  // namespace kestal::prefork
