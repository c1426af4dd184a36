// Loopback listeners for tests of what a client does when its server
// misbehaves: refuses connections, answers wrongly, or accepts and then never
// answers.
//
//   LoopbackServer silent([](int, LoopbackServer& s) { s.hold(); });  // accepts, never answers
//   auto c = PostgresConnection::connect(silent.url("postgresql"), std::chrono::milliseconds(200));
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace kestal::testing {

// A loopback TCP port nothing listens on: bound by the kernel's choice, then
// closed again.
inline std::uint16_t refused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A listener on a free loopback port. Each accepted client is handed to
// `serve` on the listener's thread, one after the other, and closed when
// `serve` returns. stop() (or the destructor) ends a `serve` that waits
// through wait_readable() or hold(), and refuses later connections.
class LoopbackServer {
 public:
  using Serve = std::function<void(int fd, LoopbackServer& self)>;

  // Listens on `port`, or on a free one for 0 (port() tells which).
  explicit LoopbackServer(Serve serve, std::uint16_t port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int reuse = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    (void)!::pipe(stop_pipe_);
    thread_ = std::thread([this, serve = std::move(serve)] {
      while (wait_readable(fd_)) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        accepted_.fetch_add(1);
        serve(c, *this);
        ::close(c);
      }
    });
  }
  ~LoopbackServer() {
    stop();
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  void stop() {
    if (!thread_.joinable()) return;
    (void)!::write(stop_pipe_[1], "x", 1);
    thread_.join();
    ::close(fd_);
    fd_ = -1;
  }

  // Whether `fd` became readable before stop() was called.
  bool wait_readable(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    for (;;) {
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return false;
      if (p[0].revents) return true;
    }
  }
  // Keeps the client connected, answering nothing, until stop().
  void hold() {
    pollfd p{stop_pipe_[0], POLLIN, 0};
    while (::poll(&p, 1, -1) <= 0) {
    }
  }
  // Reads exactly `n` bytes; false when the client hung up or stop() came first.
  bool read_exact(int fd, char* out, std::size_t n) {
    while (n > 0) {
      if (!wait_readable(fd)) return false;
      const ssize_t got = ::read(fd, out, n);
      if (got <= 0) return false;
      out += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }

  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  int fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace kestal::testing
