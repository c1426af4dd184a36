// A signal cannot be handled while the result loop writes to a store that
// does not answer: the interpreter runs signal handlers on the main thread,
// between its own steps. SIGTERM would wait for the write to give up (ten
// seconds on PostgreSQL), past the worker's bound. While a run is served on
// the main thread, the signal module's wakeup fd tells a watcher thread of
// each signal as it arrives, and the watcher ends the store waits of the
// write under way: the result is kept to write again, and the loop runs the
// handler at once. The bytes go on to the wakeup fd the watch replaced.
//
// A child of fork() is not the run's: it gets back the wakeup fd the watches
// in force replaced, so that its signals reach its own, and drops its copies
// of their pipes.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "kestal/db/wait_limit.hpp"

namespace kestal::py::worker {

class SignalWatch {
 public:
  // A watch, or none when not on the main thread (no signal handler runs
  // there) or when the wakeup fd cannot be set. Needs the GIL.
  static std::unique_ptr<SignalWatch> start();

  // Gives the wakeup fd back. Needs the GIL; an exception being raised
  // (a signal handler's) stays set.
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // The limit of one write of the result loop: a signal ends it.
  std::shared_ptr<db::WaitLimit> write_limit();

  // In a child of fork(), on its main thread with the GIL: the signal module's
  // wakeup fd is again the one the outermost watch in force replaced, and the
  // watches' pipes are closed. A watch left behind this way, should the child
  // ever unwind through it, ends without touching the fd or the pipe again.
  static void leave_after_fork();

 private:
  SignalWatch(int read_fd, int write_fd) : read_fd_(read_fd), write_fd_(write_fd) {}

  void watch();

  const int read_fd_;
  const int write_fd_;
  int previous_ = -1;  // set before the thread starts
  SignalWatch* outer_ = nullptr;  // the watch in force before this one; GIL
  bool left_ = false;  // a child of fork() left it (leave_after_fork); GIL
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::shared_ptr<db::WaitLimit> current_;  // protected by mu_
};

}  // namespace kestal::py::worker
