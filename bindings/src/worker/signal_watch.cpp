#include "worker/signal_watch.hpp"

#include <Python.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <utility>

#include "pyhelpers.hpp"
#include "worker/python_calls.hpp"

namespace kestal::py::worker {

namespace {

// The innermost watch in force, in this process; the GIL guards it.
SignalWatch* g_watch_in_force = nullptr;

void set_wakeup_fd(int fd) {
  if (Ref set = module_attr("signal", "set_wakeup_fd")) Ref::steal(PyObject_CallFunction(set.get(), "i", fd));
}

}  // namespace

std::unique_ptr<SignalWatch> SignalWatch::start() {
  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return nullptr;
  std::unique_ptr<SignalWatch> w(new SignalWatch(fds[0], fds[1]));
  Ref set = module_attr("signal", "set_wakeup_fd");
  Ref old = set ? Ref::steal(PyObject_CallFunction(set.get(), "i", fds[1])) : Ref();
  if (!old || !PyLong_Check(old.get())) {
    PyErr_Clear();  // not the main thread
    return nullptr;
  }
  w->previous_ = static_cast<int>(PyLong_AsLong(old.get()));
  w->thread_ = std::thread([raw = w.get()] { raw->watch(); });
  w->outer_ = std::exchange(g_watch_in_force, w.get());
  return w;
}

SignalWatch::~SignalWatch() {
  if (left_) {
    // The watcher thread is the parent's: there is none to join here, and
    // the handle of it is dropped as it is.
    (void)new std::thread(std::move(thread_));
    return;
  }
  if (thread_.joinable()) {
    if (g_watch_in_force == this) g_watch_in_force = outer_;
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    set_wakeup_fd(previous_);
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
    stop_.store(true);
    const char wake = 0;
    (void)!::write(write_fd_, &wake, 1);
    without_gil([&] { thread_.join(); });
  }
  ::close(read_fd_);
  ::close(write_fd_);
}

std::shared_ptr<db::WaitLimit> SignalWatch::write_limit() {
  auto limit = std::make_shared<db::WaitLimit>();
  std::lock_guard lock(mu_);
  current_ = limit;
  return limit;
}

void SignalWatch::leave_after_fork() {
  SignalWatch* innermost = std::exchange(g_watch_in_force, nullptr);
  if (innermost == nullptr) return;
  // The records are the parent's, copied with its memory.
  int original = -1;
  for (SignalWatch* w = innermost; w != nullptr; w = w->outer_) original = w->previous_;
  set_wakeup_fd(original);
  PyErr_Clear();
  // Closed only now: until the line above, a signal wrote to a watch's pipe.
  for (SignalWatch* w = innermost; w != nullptr; w = w->outer_) {
    w->left_ = true;
    ::close(w->read_fd_);
    ::close(w->write_fd_);
  }
}

void SignalWatch::watch() {
  while (!stop_.load()) {
    pollfd p{read_fd_, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    char bytes[64];
    const ssize_t n = ::read(read_fd_, bytes, sizeof bytes);
    if (n <= 0 || stop_.load()) continue;
    if (previous_ >= 0) (void)!::write(previous_, bytes, static_cast<std::size_t>(n));
    std::lock_guard lock(mu_);
    if (current_) current_->end_by(std::chrono::steady_clock::now());
  }
}

}  // namespace kestal::py::worker
