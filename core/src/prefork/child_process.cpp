#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kestal/common/poll_wait.hpp"

extern char** environ;

namespace kestal::prefork {

namespace {

using protocol::IoError;

std::string errno_text(int e) { return std::strerror(e); }

CoreError spawn_error(int e) { return CoreError::other(errno_text(e)); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

constexpr std::string_view kOwnerVar = "KESTAL_CLAIM_OWNER=";

// After a read or write found the pipe not ready (EAGAIN): waits for it in
// slices short enough to notice `abort`, up to the deadline. An error says
// why the caller gives up (`stopped` once abort is set).
std::expected<void, IoError> wait_for_pipe(int fd, short events, const std::optional<MonoTime>& deadline,
                                           const std::atomic<bool>* abort, std::string_view stopped) {
  constexpr std::chrono::milliseconds kSlice{200};
  if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(IoError{IoError::Kind::Other, errno_text(errno)});
  switch (poll_with_stop(fd, events, kSlice, deadline.value_or(MonoTime::max()),
                         [abort] { return abort && abort->load(std::memory_order_acquire); })) {
    case PollWait::Ready: return {};
    case PollWait::Stopped: return std::unexpected(IoError{IoError::Kind::Other, std::string(stopped)});
    case PollWait::TimedOut: return std::unexpected(IoError{IoError::Kind::Other, "timed out"});
    case PollWait::Failed: break;
  }
  return std::unexpected(IoError{IoError::Kind::Other, errno_text(errno)});
}

}  // namespace

Result<ChildProcess> ChildProcess::spawn(const std::string& program, const std::vector<std::string>& args,
                                         const std::optional<std::string>& claim_owner) {
  // Both pipes close on exec in this process, so no other child inherits an
  // end (a child holding another's stdin would keep it from seeing EOF).
  int to_child[2] = {-1, -1};
  int from_child[2] = {-1, -1};
  if (::pipe2(to_child, O_CLOEXEC) != 0) return std::unexpected(spawn_error(errno));
  if (::pipe2(from_child, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(to_child[0]);
    ::close(to_child[1]);
    return std::unexpected(spawn_error(e));
  }

  std::vector<std::string> env_store;
  for (char** e = environ; e && *e; ++e) {
    if (std::string_view(*e).starts_with(kOwnerVar)) continue;
    env_store.emplace_back(*e);
  }
  if (claim_owner) env_store.push_back(std::string(kOwnerVar) + *claim_owner);
  std::vector<char*> envp;
  envp.reserve(env_store.size() + 1);
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_store;
  argv_store.push_back(program);
  for (const auto& a : args) argv_store.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the target descriptors 0 and 1.
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal dispositions and an empty mask,
  // whatever the worker's threads block or ignore.
  sigset_t all, none;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(to_child[0]);
  ::close(from_child[1]);
  if (rc != 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    return std::unexpected(spawn_error(rc));
  }
  ChildProcess child;
  child.pid_ = pid;
  child.in_ = to_child[1];
  child.out_ = from_child[0];
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), reaped_(other.reaped_), in_(other.in_), out_(other.out_) {
  other.pid_ = -1;
  other.reaped_ = true;
  other.in_ = -1;
  other.out_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this == &other) return *this;
  close_all();
  pid_ = other.pid_;
  reaped_ = other.reaped_;
  in_ = other.in_;
  out_ = other.out_;
  other.pid_ = -1;
  other.reaped_ = true;
  other.in_ = -1;
  other.out_ = -1;
  return *this;
}

ChildProcess::~ChildProcess() { close_all(); }

void ChildProcess::close_all() {
  close_fd(in_);
  close_fd(out_);
  if (pid_ > 0 && !reaped_) (void)exited();
}

int ChildProcess::release_stdin() {
  const int fd = in_;
  in_ = -1;
  return fd;
}

int ChildProcess::release_stdout() {
  const int fd = out_;
  out_ = -1;
  return fd;
}

void ChildProcess::close_stdin() { close_fd(in_); }

bool ChildProcess::exited() {
  if (pid_ <= 0 || reaped_) return true;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return false;
  // Ended (r == pid), or the question failed: either way it is not ours to
  // wait for any more.
  reaped_ = true;
  return true;
}

void ChildProcess::kill_and_reap() {
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
  close_stdin();
  if (pid_ > 0 && !reaped_) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
}

PipeSource::~PipeSource() {
  if (fd_ >= 0) ::close(fd_);
}

PipeSource::PipeSource(int fd) : fd_(fd) {
  // Reads never block in the kernel: a read with nothing to take waits in
  // poll, in slices short enough to notice the abort flag.
  if (fd_ >= 0) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

std::expected<std::size_t, IoError> PipeSource::read_some(std::span<std::uint8_t> buf) {
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (auto waited = wait_for_pipe(fd_, POLLIN, deadline_, abort_, "the pool stopped reading"); !waited)
      return std::unexpected(waited.error());
  }
}

PipeSink::~PipeSink() {
  if (fd_ >= 0) ::close(fd_);
}

PipeSink::PipeSink(int fd) : fd_(fd) {
  // Writes never block in the kernel: a write that finds the pipe full waits
  // in poll, in slices short enough to notice the abort flag.
  if (fd_ >= 0) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

std::expected<void, IoError> PipeSink::write_all(protocol::ByteView bytes) {
  SigpipeGuard guard;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (auto waited = wait_for_pipe(fd_, POLLOUT, deadline_, abort_, "the pool stopped writing to the child"); !waited)
      return std::unexpected(waited.error());
  }
  return {};
}

SigpipeGuard::SigpipeGuard() {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  if (::pthread_sigmask(SIG_BLOCK, &pipe_set, &old) != 0) return;
  ok_ = true;
  was_blocked_ = sigismember(&old, SIGPIPE) == 1;
}

SigpipeGuard::~SigpipeGuard() {
  if (!ok_ || was_blocked_) return;
  // Consume a SIGPIPE this thread raised while it was blocked, so that
  // unblocking does not deliver it.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  const timespec zero{0, 0};
  while (::sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
  }
  ::pthread_sigmask(SIG_UNBLOCK, &pipe_set, nullptr);
}

}  // namespace kestal::prefork
