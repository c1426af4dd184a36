// The reader thread of one child process: turns the child's answers into
// results, keeps its slot list in step with them, forwards side frames,
// relays or refuses step commits, and when the child can no longer be heard
// reports the jobs it still held.
#include <fmt/format.h>

#include <thread>

#include "child_frames.hpp"
#include "kestal/common/log.hpp"
#include "kestal/protocol/handshake.hpp"
#include "kestal/protocol/log_text.hpp"
#include "tables.hpp"

namespace kestal::prefork {

namespace {

using protocol::ExecutorMessage;
using protocol::SchedulerMessage;
namespace result = scheduler::result;

// Sends the verdict on a step commit, with an empty payload. A failed write is only logged, and
// the reader goes on to the child's next frame.
void answer_child(ChildCell& cell, std::size_t i, const SchedulerMessage& ack) {
  if (auto err = write_to_child(cell, ack, {}))
    KESTAL_WARN(kTarget, "[kestal] could not answer a step commit from prefork child {}: {}", i, *err);
}

// Settles one step commit. Each of the three ways out answers the child once: refused because this
// process does not hold the job, committed through the steps holder, or refused because steps are
// not relayed for this child.
void relay_step_commit(PreforkPool::State& state, ChildCell& cell, std::size_t i, std::uint64_t generation,
                       const ExecutorMessage::StepCommit& c, protocol::Bytes payload) {
  // The generation is part of the test, so a commit from an earlier process is refused even when
  // its successor in the same cell now holds the same job.
  if (!cell.slots.holds(generation, c.job_id)) {
    KESTAL_WARN(kTarget, "[kestal] prefork child {} committed step '{}' of job {}, which it is not running; refusing it",
                i, escaped(c.step_key), escaped(c.job_id));
    answer_child(cell, i, SchedulerMessage{protocol::refuse_superseded_step(c)});
    return;
  }
  // Takes its own shared pointer, so the holder can be replaced meanwhile without ending this
  // commit, and holders_mu is not held while it runs.
  auto steps = state.steps_handle();
  if (steps && state.options.relay_steps && cell.steps.load()) {
    // Only a Sleep becomes "sleep"; any other kind is passed on as "run".
    scheduler::StepCommit commit{c.job_id, c.seq, c.step_key, c.kind == StepKind::Sleep ? "sleep" : "run",
                                 c.wake_at, std::move(payload)};
    // The commit runs on the reader thread, so frames the child sends after it are read only once
    // the commit has returned and been answered.
    answer_child(cell, i, SchedulerMessage{steps->commit_step(commit, std::nullopt)});
    return;
  }
  KESTAL_WARN(kTarget, "[kestal] prefork child {} committed step '{}' of job {}, but this pool relays no steps; refusing it",
              i, escaped(c.step_key), escaped(c.job_id));
  answer_child(cell, i, SchedulerMessage{protocol::refuse_unrelayed_step(c)});
}

// Neither kind of frame touches the slot list or gets an answer, and both are dropped while no
// side is attached.
void forward_side(PreforkPool::State& state, const ExecutorMessage& msg, const protocol::Bytes& payload) {
  auto side = state.side_handle();
  if (!side) return;
  if (const auto* p = std::get_if<ExecutorMessage::Progress>(&msg.value)) {
    side->send_progress(p->job_id, p->progress);
    return;
  }
  if (const auto* l = std::get_if<ExecutorMessage::TaskLog>(&msg.value)) {
    std::optional<std::string> extra;
    // Goes by the presence of extra_len, not its value: a length of 0 still gives an extra, an
    // absent one gives none.
    if (l->extra_len) extra = protocol::lossy_utf8(payload);
    side->send_task_log(l->job_id, l->task_name, l->level, l->message, extra);
  }
}

// The result a final answer makes, for the record it answers.
std::optional<scheduler::JobResult> to_result(const ExecutorMessage& msg, protocol::Bytes payload,
                                              const SlotRecord& rec) {
  return std::visit(
      [&](const auto& m) -> std::optional<scheduler::JobResult> {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, ExecutorMessage::Success>) {
          std::optional<Bytes> value;
          // An absent result_len means no value, while 0 means a value of zero bytes. The payload
          // is empty either way, so only the header tells them apart.
          if (m.result_len) value = std::move(payload);
          // The success frame carries no retry count, so it comes from the slot record.
          return result::Success{m.job_id, m.task_name, std::move(value), m.wall_time_ns, rec.retry_count};
        } else if constexpr (std::is_same_v<T, ExecutorMessage::Failure>) {
          // A failure frame brings its own retry counts, and those are used instead of the
          // record's.
          return result::Failure{m.job_id,       m.task_name,    m.error,     m.retry_count,
                                 m.max_retries, m.wall_time_ns, m.should_retry, m.timed_out};
        } else if constexpr (std::is_same_v<T, ExecutorMessage::Cancelled>) {
          return result::Cancelled{m.job_id, m.task_name, m.wall_time_ns, rec.retry_count};
        } else if constexpr (std::is_same_v<T, ExecutorMessage::Slept>) {
          return result::Slept{m.job_id, m.task_name, m.wake_at, m.wall_time_ns};
        } else {
          // Covers the types that end no job; the read loop has dealt with those before it calls
          // this.
          return std::nullopt;
        }
      },
      msg.value);
}

// These are the same four types that to_result turns into results, so a new kind of final answer
// has to be added in both places.
bool is_final(const ExecutorMessage& msg) {
  return std::holds_alternative<ExecutorMessage::Success>(msg.value) ||
         std::holds_alternative<ExecutorMessage::Failure>(msg.value) ||
         std::holds_alternative<ExecutorMessage::Cancelled>(msg.value) ||
         std::holds_alternative<ExecutorMessage::Slept>(msg.value);
}

}  // namespace

// Runs until the stream ends or fails or the results channel closes; each of these leads to the
// clean-up after the loop. A frame about a job meets the lease check first and is then sorted by
// type, so a stale answer can neither reach the side nor close the current attempt's record.
void read_child_frames(std::shared_ptr<PreforkPool::State> state, std::shared_ptr<RunTables> tables,
                       std::size_t i, std::uint64_t generation, std::unique_ptr<ChildInput> input,
                       std::shared_ptr<scheduler::LeaseRegistry> leases) {
  ChildCell& cell = *tables->cells[i];
  for (;;) {
    auto frame = read_child_frame(input->reader);
    if (!frame) {
      // A child told to shut down ends its stream once it has answered its
      // jobs: that end is the orderly one, and nothing is wrong.
      if (frame.error().kind() == protocol::FrameError::Kind::PeerClosed &&
          tables->shutting_down.load(std::memory_order_acquire))
        KESTAL_DEBUG(kTarget, "[kestal] prefork child {} closed its output after the shutdown", i);
      else
        KESTAL_WARN(kTarget, "[kestal] prefork child {} reader error: {}", i, frame.error().message());
      break;
    }
    if (const auto* skipped = std::get_if<SkippedFrame>(&*frame)) {
      KESTAL_DEBUG(kTarget, "[kestal] prefork child {} sent a frame of unknown type '{}'; skipped", i,
                   escaped(skipped->type));
      continue;
    }
    auto& [msg, payload] = std::get<protocol::ExecutorFrame>(*frame);
    const std::string* job_id = msg.job_id();
    if (!job_id) continue;  // hello, heartbeat
    const std::optional<std::string>* lease = msg.lease();

    // Without a lease registry this check is left out and the slot list alone decides which
    // answers count.
    if (leases && !protocol::passes_lease_fence(msg, leases->lease_of(*job_id))) {
      KESTAL_ERROR(kTarget,
                   "[kestal] prefork child {} answered for job {} under a lease that is no longer current; refusing "
                   "it — the job was re-dispatched while that attempt was still running",
                   i, escaped(*job_id));
      // A stale commit is still answered, with a refusal, while a stale progress or log frame is
      // dropped without a reply.
      if (const auto* c = std::get_if<ExecutorMessage::StepCommit>(&msg.value)) {
        answer_child(cell, i, SchedulerMessage{protocol::refuse_superseded_step(*c)});
      } else if (is_final(msg)) {
        // Only the record written under that old lease is closed; the current
        // attempt's record stays.
        (void)cell.slots.take_exact(generation, *job_id, *lease);
      }
      continue;
    }

    if (std::holds_alternative<ExecutorMessage::Progress>(msg.value) ||
        std::holds_alternative<ExecutorMessage::TaskLog>(msg.value)) {
      forward_side(*state, msg, payload);
      continue;
    }
    if (const auto* c = std::get_if<ExecutorMessage::StepCommit>(&msg.value)) {
      relay_step_commit(*state, cell, i, generation, *c, std::move(payload));
      continue;
    }
    // A final answer closes exactly its own job's record; an answer whose
    // record is gone (the watchdog reported it) is late and dropped.
    auto rec = cell.slots.take(generation, *job_id, lease ? *lease : std::nullopt);
    if (!rec) continue;
    auto r = to_result(msg, std::move(payload), *rec);
    // False means the results channel is closed, so reading on would serve nobody; the clean-up
    // below then stops the child.
    if (r && !send_result(*tables->results, std::move(*r))) break;
  }

  // The child can no longer be heard: it must not run on unheard, and the
  // jobs it held are reported rather than left claimed.
  std::vector<SlotRecord> orphans = cell.slots.retire(generation);
  {
    // The slot mutex was released when retire returned, so the two are not nested. Since retire
    // also closed the list to new jobs of this generation, none can slip in after the orphans were
    // collected.
    std::lock_guard lock(cell.proc_mu);
    // The cell may already hold a newer process: a reader of generation 4 that finds
    // proc_generation 5 leaves that process running.
    if (cell.proc && cell.proc_generation == generation) cell.proc->kill_and_reap();
  }
  for (const auto& rec : orphans) {
    KESTAL_ERROR(kTarget, "[kestal] prefork child {} was lost while running job {}", i, rec.job_id);
    if (!send_result(*tables->results,
                     lost_attempt(rec, fmt::format("the prefork child running job {} exited before answering",
                                                   rec.job_id))))
      break;
  }
}

// Blocks the calling thread for as long as the channel stays full. The value is not moved into
// try_send, because a full channel means it has to be offered again.
bool send_result(scheduler::ResultChannel& results, scheduler::JobResult value) {
  auto pause = std::chrono::microseconds(50);
  for (;;) {
    const SendStatus s = results.try_send(value);
    if (s == SendStatus::Sent) return true;
    if (s == SendStatus::Closed) return false;
    std::this_thread::sleep_for(pause);
    // The pause doubles from 50 µs while it is below 5 ms: 50, 100, 200 and so on to 3200, then
    // 6400 µs, where it stays.
    if (pause < std::chrono::milliseconds(5)) pause *= 2;
  }
}

// Marked as retryable and not timed out. The wall time counts from started_at, which for a job
// still waiting behind another is the value its record was put with.
scheduler::JobResult lost_attempt(const SlotRecord& r, std::string error) {
  return result::Failure{r.job_id,      r.task_name, std::move(error), r.retry_count, r.max_retries,
                         elapsed_ns(r.started_at), true, false};
}

// An empty optional means the frame was written; a string is the reason it was not.
std::optional<std::string> write_to_child(ChildCell& cell, const protocol::SchedulerMessage& msg,
                                          protocol::ByteView payload) {
  std::lock_guard lock(cell.writer_mu);
  if (!cell.writer) return std::string("no live writer");
  auto w = protocol::write_scheduler_frame(cell.writer->writer, msg, payload);
  if (!w) return w.error().message();
  return std::nullopt;
}

}  // namespace kestal::prefork
