// A scheduler that accepts one executor attachment, for the tests: it listens
// on a Unix socket in a temporary folder or on TCP loopback, reads the hello,
// and then plays the part the test gives it (answer, refuse, stay silent ...).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kestal/protocol/byte_stream.hpp"
#include "kestal/protocol/scheduler_frames.hpp"
#include "socket_path.hpp"

namespace kestal::executor::testing {

// One accepted connection, with frame reading and writing on it.
struct SchedulerSide {
  int fd = -1;
  protocol::FdSource source{fd};
  protocol::FdSink sink{fd};
  protocol::BufferedReader reader{source};
  protocol::BufferedWriter writer{sink};

  explicit SchedulerSide(int accepted) : fd(accepted), source(fd), sink(fd), reader(source), writer(sink) {
    // A test waiting for a frame that never comes fails instead of hanging.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // Bytes as they are, for frames this build cannot write itself.
  bool raw(const std::string& bytes) {
    return writer.write_all(protocol::as_bytes(bytes)).has_value() && writer.flush().has_value();
  }
  ~SchedulerSide() { ::close(fd); }

  protocol::FrameResult<protocol::ExecutorFrame> read() { return protocol::read_executor_frame(reader); }
  bool send(const protocol::SchedulerMessage& m, protocol::ByteView payload = {}) {
    return protocol::write_scheduler_frame(writer, m, payload).has_value();
  }
  bool ack(std::vector<std::string> capabilities = {"steps", "side_channel"}, std::uint32_t version = 1) {
    return send(protocol::SchedulerMessage{
        protocol::SchedulerMessage::HelloAck{"sched-1", version, std::move(capabilities)}});
  }
};

class TestScheduler {
 public:
  enum class Listen { Unix, Tcp };

  // `play` runs on the scheduler's thread with the accepted connection.
  TestScheduler(Listen how, std::function<void(SchedulerSide&)> play,
                std::vector<std::string> capabilities = {"steps", "side_channel"})
      : capabilities_(std::move(capabilities)) {
    if (how == Listen::Unix) {
      // In a folder of its own in the temporary folder (the test command's
      // run keeps its files there, and removes them however it ends).
      std::string tmpl = (std::filesystem::temp_directory_path() / "kestal-attach-XXXXXX").string();
      if (::mkdtemp(tmpl.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp " << tmpl << ": " << std::strerror(errno);
        return;
      }
      dir_ = tmpl;
      socket_ = ::kestal::testing::SocketPath(dir_, "sched.sock");
      EXPECT_EQ(socket_.error(), "");
      path_ = socket_.path();
      listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
      EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      address_ = "unix:" + path_;
    } else {
      listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      socklen_t len = sizeof a;
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
      address_ = "127.0.0.1:" + std::to_string(port_);
    }
    EXPECT_EQ(::listen(listener_, 4), 0);
    thread_ = std::thread([this, play = std::move(play)] {
      const int c = ::accept(listener_, nullptr, nullptr);
      if (c < 0) return;
      auto side = std::make_unique<SchedulerSide>(c);
      auto hello = side->read();
      if (hello) hello_ = std::move(*hello);
      if (play) {
        play(*side);
      } else {
        side->ack(capabilities_);
        kept_ = std::move(side);
      }
    });
  }

  // A scheduler that acknowledges the hello with `capabilities` and then
  // leaves the connection to the test (see side()).
  TestScheduler(Listen how, std::vector<std::string> capabilities)
      : TestScheduler(how, nullptr, std::move(capabilities)) {}

  // The accepted connection, once the hello was acknowledged.
  SchedulerSide& side() {
    join();
    EXPECT_TRUE(kept_) << "no executor attached";
    return *kept_;
  }
  ~TestScheduler() {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    kept_.reset();
    ::close(listener_);
    socket_ = ::kestal::testing::SocketPath();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  // Waits for the play to end.
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  const std::string& address() const { return address_; }
  const std::string& path() const { return path_; }
  int port() const { return port_; }
  // The hello the executor sent (after join()).
  const std::optional<protocol::ExecutorFrame>& hello() const { return hello_; }

 private:
  int listener_ = -1;
  ::kestal::testing::SocketPath socket_;  // in dir_
  std::string dir_, path_, address_;
  int port_ = 0;
  std::thread thread_;
  std::optional<protocol::ExecutorFrame> hello_;
  std::vector<std::string> capabilities_;
  std::unique_ptr<SchedulerSide> kept_;
};

}  // namespace kestal::executor::testing
