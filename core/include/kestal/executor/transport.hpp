// A connected stream socket to the scheduler, and the three handles it splits
// into so that reading, writing and shutting down can run on different threads:
// a buffered reader over one duplicate of the descriptor, a writer over the
// descriptor itself, and a control over a second duplicate (time-outs, and a
// shutdown that makes a blocked read return).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "kestal/model/error.hpp"
#include "kestal/protocol/byte_stream.hpp"

namespace kestal::executor {

// Owns one descriptor and closes it once.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& o) noexcept : fd_(o.release()) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd();

  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

class ConnectionControl {
 public:
  explicit ConnectionControl(OwnedFd fd) : fd_(std::move(fd)) {}
  // None clears the time-out (block for as long as it takes). A failure is
  // CoreError::Other with the operating system's error text.
  Result<void> set_read_timeout(std::optional<std::chrono::milliseconds> timeout);
  Result<void> set_write_timeout(std::optional<std::chrono::milliseconds> timeout);
  // Both directions; a read blocked on another handle returns. Errors ignored:
  // the connection may already be gone.
  void shutdown_both();

 private:
  OwnedFd fd_;
};

// The reading half: owns its descriptor and the buffered reader over it.
class ReadHalf {
 public:
  explicit ReadHalf(OwnedFd fd);
  protocol::BufferedReader& reader() { return reader_; }

 private:
  OwnedFd fd_;
  protocol::FdSource source_;
  protocol::BufferedReader reader_;
};

// The writing half: owns its descriptor and a buffered writer over it.
class WriteHalf {
 public:
  explicit WriteHalf(OwnedFd fd);
  protocol::BufferedWriter& writer() { return writer_; }

 private:
  OwnedFd fd_;
  protocol::FdSink sink_;
  protocol::BufferedWriter writer_;
};

struct SplitTransport {
  std::unique_ptr<ReadHalf> read;
  std::unique_ptr<WriteHalf> write;
  std::shared_ptr<ConnectionControl> control;
};

class Transport {
 public:
  Transport(OwnedFd fd, bool unix_socket) : fd_(std::move(fd)), unix_(unix_socket) {}

  // "tcp:<peer address>" / "unix:<peer path>", with "tcp:unknown" and
  // "unix:unnamed" when the address cannot be read.
  std::string peer_label() const;
  // Consumes the transport. Duplicates are close-on-exec; a failure to
  // duplicate is CoreError::Other with the operating system's error text.
  Result<SplitTransport> split() &&;

  int fd() const { return fd_.get(); }

 private:
  OwnedFd fd_;
  bool unix_;
};

}  // namespace kestal::executor
