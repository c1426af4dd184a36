// The handshake of an executor that attaches itself to a scheduler: send
// "hello", wait for "hello_ack", and hand the introduced connection on.
//
//   auto session = attach(std::move(*transport), ExecutorConfig::with_defaults());
//   if (!session && session.error().kind == AttachError::Kind::Refused) ...  // bad token
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestal/executor/transport.hpp"
#include "kestal/protocol/frame_error.hpp"

namespace kestal::executor {

struct ExecutorConfig {
  std::string executor_id;  // "<sdk>-executor-<uuid v7>" unless given
  std::string sdk = "python";
  std::string version = "2.0.0";
  std::vector<std::string> tasks;
  std::vector<std::string> capabilities;
  std::optional<std::string> token;
  std::uint32_t slots = 1;
  std::chrono::milliseconds handshake_timeout{10'000};  // reading the hello_ack
  std::chrono::milliseconds write_timeout{30'000};      // every write of the session
  std::chrono::milliseconds heartbeat_interval{5'000};
  std::chrono::milliseconds shutdown_budget{30'000};
  std::chrono::milliseconds step_ack_timeout{30'000};
  std::size_t side_channel_capacity = 4096;  // task-log lines waiting to be sent

  // The defaults, with a fresh executor id.
  static ExecutorConfig with_defaults();
};

struct AttachError {
  enum class Kind : unsigned char { Transport, Frame, Refused };
  Kind kind = Kind::Transport;
  std::string transport;  // Transport: the socket's error text (the CoreError's text())
  std::optional<protocol::FrameError> frame;

  static AttachError of_transport(std::string text) { return {Kind::Transport, std::move(text), std::nullopt}; }
  static AttachError of_frame(protocol::FrameError e) { return {Kind::Frame, {}, std::move(e)}; }
  static AttachError refused() { return {Kind::Refused, {}, std::nullopt}; }
  std::string message() const;
};

// An introduced connection, ready for the executor runtime.
struct AttachedSession {
  ExecutorConfig config;
  std::string peer_label;
  std::string scheduler_id;
  std::vector<std::string> scheduler_capabilities;
  std::unique_ptr<ReadHalf> read;
  std::unique_ptr<WriteHalf> write;
  std::shared_ptr<ConnectionControl> control;
};

// Blocks for at most about the write time-out plus the handshake time-out. A
// scheduler that closes the connection without answering refused the attach
// (a wrong token, typically). On failure every handle is closed.
std::expected<AttachedSession, AttachError> attach(Transport transport, ExecutorConfig config);

}  // namespace kestal::executor
