// A connected pair of stream sockets, closed on destruction, and a writer
// thread for one end.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kestal/protocol/byte_stream.hpp"

namespace kestal::protocol::testing {

struct SocketPair {
  int a = -1;
  int b = -1;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    a = fds[0];
    b = fds[1];
  }
  ~SocketPair() {
    close_a();
    close_b();
  }
  void close_a() {
    if (a >= 0) ::close(a);
    a = -1;
  }
  void close_b() {
    if (b >= 0) ::close(b);
    b = -1;
  }
};

// Runs `write(fd)` on its own thread against end `a`, so that large frames
// cannot deadlock against the socket buffer. On destruction it hangs up the
// reading end first, so a reader that gave up early cannot leave the writer
// blocked, and then joins.
class BackgroundWriter {
 public:
  BackgroundWriter(SocketPair& pair, std::function<void(int)> write)
      : pair_(pair), thread_([fd = pair.a, write = std::move(write)] { write(fd); }) {}
  // Writes `bytes`, then ends the stream.
  BackgroundWriter(SocketPair& pair, std::string bytes)
      : BackgroundWriter(pair, [bytes = std::move(bytes)](int fd) {
          FdSink sink(fd);
          (void)sink.write_all(as_bytes(bytes));
          ::shutdown(fd, SHUT_WR);
        }) {}
  ~BackgroundWriter() {
    ::shutdown(pair_.b, SHUT_RDWR);
    thread_.join();
  }

 private:
  SocketPair& pair_;
  std::thread thread_;
};

}  // namespace kestal::protocol::testing
