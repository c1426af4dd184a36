// The hello / hello_ack exchange that turns a connection into an attached
// executor session.
#include "kestal/executor/attach.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kestal/common/log.hpp"
#include "kestal/common/uuid.hpp"
#include "kestal/protocol/executor_frames.hpp"
#include "kestal/protocol/handshake.hpp"

namespace kestal::executor {

namespace {

constexpr const char* kTarget = "kestal_core::worker::executor";

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Copies from the config, which attach still needs for the session. The lease capability is added
// to the copy alone, so session.config lists it only if the caller did.
protocol::ExecutorMessage hello_of(const ExecutorConfig& config) {
  protocol::ExecutorMessage::Hello hello;
  hello.executor_id = config.executor_id;
  hello.sdk = config.sdk;
  hello.version = config.version;
  hello.tasks = config.tasks;
  hello.slots = config.slots;
  hello.protocol_version = protocol::WORKER_PROTOCOL_VERSION;
  hello.capabilities = config.capabilities;
  // Our frames always echo the dispatch lease, so say so.
  if (!contains(hello.capabilities, protocol::CAP_LEASE)) hello.capabilities.emplace_back(protocol::CAP_LEASE);
  hello.token = config.token;
  return protocol::ExecutorMessage{std::move(hello)};
}

}  // namespace

// The random part keeps two executors of one sdk apart. The id is built here once: changing sdk
// afterwards leaves the old name in it.
ExecutorConfig ExecutorConfig::with_defaults() {
  ExecutorConfig c;
  c.executor_id = fmt::format("{}-executor-{}", c.sdk, new_uuid());
  return c;
}

std::string AttachError::message() const {
  switch (kind) {
    case Kind::Transport: return fmt::format("attach transport failed: {}", transport);
    // The frame error is optional, hence the fixed text when there is none.
    case Kind::Frame: return frame ? frame->message() : std::string("malformed frame header");
    case Kind::Refused: return "the scheduler refused the attach (check the attach token)";
  }
  return {};
}

// Takes both arguments over. The order is fixed: timeouts first, then our hello, then the
// scheduler's answer, and a session only once that answer has passed each check. An early return
// drops the split halves with the local that owns them.
std::expected<AttachedSession, AttachError> attach(Transport transport, ExecutorConfig config) {
  // Read before the split, which consumes the transport.
  std::string peer = transport.peer_label();
  auto split = std::move(transport).split();
  if (!split) return std::unexpected(AttachError::of_transport(split.error().text()));
  auto& control = *split->control;
  // Not lifted later in this function, unlike the read timeout, which covers the handshake only.
  if (auto w = control.set_write_timeout(config.write_timeout); !w)
    return std::unexpected(AttachError::of_transport(w.error().text()));
  if (auto r = control.set_read_timeout(config.handshake_timeout); !r)
    return std::unexpected(AttachError::of_transport(r.error().text()));

  const auto hello = hello_of(config);
  if (auto sent = protocol::write_executor_frame(split->write->writer(), hello, {}); !sent)
    return std::unexpected(AttachError::of_frame(std::move(sent).error()));

  // Waits at most handshake_timeout for a read; running out of it is reported as a frame error,
  // not as a refusal.
  auto answer = protocol::read_scheduler_frame_strict(split->read->reader());
  if (!answer) {
    // Closing without a word is how a scheduler turns a hello down.
    if (answer.error().kind() == protocol::FrameError::Kind::PeerClosed)
      return std::unexpected(AttachError::refused());
    return std::unexpected(AttachError::of_frame(std::move(answer).error()));
  }
  // Points into answer, so answer must outlive each use of ack.
  const auto* ack = std::get_if<protocol::SchedulerMessage::HelloAck>(&answer->message.value);
  if (!ack) return std::unexpected(AttachError::of_frame(protocol::FrameError::unexpected_frame("hello_ack")));
  // Only an equal version will do: a scheduler one version newer is turned down just like an older
  // one.
  if (ack->protocol_version != protocol::WORKER_PROTOCOL_VERSION)
    return std::unexpected(AttachError::of_frame(protocol::FrameError::version_mismatch(
        protocol::WORKER_PROTOCOL_VERSION, static_cast<std::uint32_t>(ack->protocol_version))));
  // From here on reads wait for as long as the scheduler is quiet.
  if (auto r = control.set_read_timeout(std::nullopt); !r)
    return std::unexpected(AttachError::of_transport(r.error().text()));

  KESTAL_INFO(kTarget, "[kestal] executor {} attached to scheduler {} at {} with {} slot(s)",
              escaped(config.executor_id), escaped(ack->scheduler_id), escaped(peer), config.slots);
  // Lacking this capability does not fail the attach; it is only logged.
  if (!contains(ack->capabilities, "side_channel")) {
    KESTAL_INFO(kTarget,
                "[kestal] scheduler {} advertises no side-channel; progress and task logs from tasks on executor {} "
                "will be dropped",
                escaped(ack->scheduler_id), escaped(config.executor_id));
  }
  AttachedSession session;
  session.scheduler_id = ack->scheduler_id;
  session.scheduler_capabilities = ack->capabilities;
  // Moved only now, because the log lines above still read config and peer.
  session.config = std::move(config);
  session.peer_label = std::move(peer);
  session.read = std::move(split->read);
  session.write = std::move(split->write);
  session.control = std::move(split->control);
  return session;
}

}  // namespace kestal::executor
