// A child of fork() that runs one function and reports what it found, for the
// tests of what a child inherits. The child never returns into the test
// framework: it writes the function's answer to a pipe and ends with _exit.
// The parent goes on with its own work meanwhile, then waits for the child,
// at most `limit`: a child still running then is killed and reported as hung.
// Nothing outlives the object: a child not waited for is killed and reaped.
// kill_now() kills it part way, on purpose.
//
//   ForkedChild child([&] { return conn_in_child_is_new() ? "" : "reused"; });
//   ...the parent's own calls...
//   ChildReport r = child.wait();
//   EXPECT_TRUE(r.ok()) << r.describe();   // ended with 0, answered ""
//
// Keep the child single-threaded: the parent's other threads are not in it,
// and a sanitizer that watches threads does not follow a child that starts
// its own.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <thread>

namespace kestal::testing {

struct ChildReport {
  bool hung = false;
  bool exited = false;  // by _exit or exit, not by a signal
  int code = -1;
  std::string answer;   // what the function gave back; empty when all was well

  bool ok() const { return !hung && exited && code == 0 && answer.empty(); }
  std::string describe() const {
    if (hung) return "the child hung: " + answer;
    if (!exited) return "the child was killed by signal " + std::to_string(code);
    return "the child ended with " + std::to_string(code) + ": " + answer;
  }
};

class ForkedChild {
 public:
  // The bound of a wait, ample on a busy machine: a hang is what it catches.
  static constexpr std::chrono::seconds kLimit{60};

  explicit ForkedChild(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      int code = 0;
      std::string answer;
      try {
        answer = body();
      } catch (const std::exception& e) {
        answer = std::string("threw: ") + e.what();
        code = 2;
      } catch (...) {
        answer = "threw";
        code = 2;
      }
      const char* p = answer.data();
      for (std::size_t left = answer.size(); left > 0;) {
        const ssize_t n = ::write(fds[1], p, left);
        if (n <= 0) break;
        p += n;
        left -= static_cast<std::size_t>(n);
      }
      ::_exit(code);
    }
    ::close(fds[1]);
    if (pid_ < 0) {
      ::close(fds[0]);
      return;
    }
    out_ = fds[0];
  }
  ~ForkedChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;

  bool started() const { return pid_ > 0; }

  // Kills the child at once (SIGKILL, by its pid), as `kill -9` would, and
  // reaps it: what a caller killed part way leaves, the test then looks at.
  void kill_now() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  ChildReport wait(std::chrono::seconds limit = kLimit) {
    ChildReport r;
    if (pid_ <= 0) {
      r.answer = "fork failed";
      return r;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The answer first: the pipe closes when the child ends.
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000))) <= 0) continue;
      char buf[512];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      r.answer.append(buf, static_cast<std::size_t>(n));
    }
    int status = 0;
    for (;;) {
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) break;
      if (done < 0 || std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        r.hung = true;
        return r;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    r.exited = WIFEXITED(status);
    r.code = r.exited ? WEXITSTATUS(status) : WTERMSIG(status);
    return r;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// Waits until another thread sets `flag`, at most ForkedChild::kLimit: how a
// thread that stands inside a call waits for the test's fork to be done.
inline void wait_for_flag(const std::atomic<bool>& flag) {
  const auto end = std::chrono::steady_clock::now() + ForkedChild::kLimit;
  while (!flag.load() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace kestal::testing
