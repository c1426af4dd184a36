// The per-run tables the pool's threads share: one cell per child number,
// each with its slot list, its process and its stdin writer behind mutexes
// of their own (never two held at once), plus the pool-wide holders.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "kestal/common/bounded_channel.hpp"
#include "kestal/prefork/prefork_pool.hpp"
#include "kestal/prefork/slot_table.hpp"
#include "kestal/protocol/byte_stream.hpp"
#include "kestal/protocol/scheduler_frames.hpp"

namespace kestal::prefork {

inline constexpr std::string_view kTarget = "_kestal::prefork";
inline constexpr std::string_view kWatchdogTarget = "_kestal::prefork::watchdog";

// A buffered writer on a child's standard input, owning the descriptor.
struct ChildWriter {
  explicit ChildWriter(int fd) : sink(fd), writer(sink) {}
  PipeSink sink;
  protocol::BufferedWriter writer;
};

// A buffered reader on a child's standard output, owning the descriptor.
struct ChildInput {
  explicit ChildInput(int fd) : source(fd), reader(source) {}
  PipeSource source;
  protocol::BufferedReader reader;
};

struct ChildCell {
  SlotTable slots;

  // Guards proc and proc_generation.
  std::mutex proc_mu;
  std::optional<ChildProcess> proc;
  std::uint64_t proc_generation = 0;

  // Guards writer. Held for the whole of one frame write, so frames to one
  // child never interleave.
  std::mutex writer_mu;
  std::unique_ptr<ChildWriter> writer;

  // The capabilities of the current process's hello.
  std::atomic<bool> steps{false};
  std::atomic<bool> lease{false};

  // Set before the watchdog kills the process (its job overran), so that
  // its restart is not held back as after a crash.
  std::atomic<bool> killed_on_purpose{false};
};

struct RunTables {
  explicit RunTables(std::size_t n, std::shared_ptr<scheduler::ResultChannel> r) : results(std::move(r)) {
    cells.reserve(n);
    for (std::size_t i = 0; i < n; ++i) cells.push_back(std::make_unique<ChildCell>());
  }
  std::vector<std::unique_ptr<ChildCell>> cells;
  std::shared_ptr<scheduler::ResultChannel> results;
  std::atomic<bool> watchdog_stop{false};
  // Set once the children were waited for at shutdown: readers still waiting
  // on a pipe (held open by some other process) give up.
  std::atomic<bool> readers_abort{false};
  // Set when the children are told to shut down: a child that ends its
  // stream after that is leaving in order, not lost.
  std::atomic<bool> shutting_down{false};
};

struct PreforkPool::State {
  PreforkOptions options;
  std::string python;

  // Guards side, steps and leases; locked only to read or replace them.
  std::mutex holders_mu;
  std::shared_ptr<scheduler::AttachmentSide> side;
  std::shared_ptr<scheduler::AttachmentSteps> steps;
  std::shared_ptr<scheduler::LeaseRegistry> leases;

  // Guards cancel_tx: set while the pool runs.
  std::mutex cancel_mu;
  std::shared_ptr<BoundedChannel<std::string>> cancel_tx;

  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> restarts{0};

  // Guards gave_up: why run() gave up without serving.
  mutable std::mutex gave_up_mu;
  std::optional<std::string> gave_up;

  std::shared_ptr<scheduler::AttachmentSide> side_handle() {
    std::lock_guard lock(holders_mu);
    return side;
  }
  std::shared_ptr<scheduler::AttachmentSteps> steps_handle() {
    std::lock_guard lock(holders_mu);
    return steps;
  }
  std::shared_ptr<scheduler::LeaseRegistry> lease_map() {
    std::lock_guard lock(holders_mu);
    return leases;
  }
};

// Sends, waiting while the channel is full; false once it is closed.
bool send_result(scheduler::ResultChannel& results, scheduler::JobResult value);

// A retryable failure of an attempt the pool could not see through.
scheduler::JobResult lost_attempt(const SlotRecord& r, std::string error);

// Writes one frame to child `cell` under its writer mutex; false with the
// error text when there is no writer or the write failed.
std::optional<std::string> write_to_child(ChildCell& cell, const protocol::SchedulerMessage& msg,
                                          protocol::ByteView payload);

// The reader thread of one child process (generation `generation` of cell i).
void read_child_frames(std::shared_ptr<PreforkPool::State> state, std::shared_ptr<RunTables> tables,
                       std::size_t i, std::uint64_t generation, std::unique_ptr<ChildInput> input,
                       std::shared_ptr<scheduler::LeaseRegistry> leases);

void watchdog_loop(std::shared_ptr<RunTables> tables);

void route_cancels(std::shared_ptr<BoundedChannel<std::string>> channel, std::shared_ptr<RunTables> tables);

}  // namespace kestal::prefork
