// One child process with piped standard input and output (standard error is
// inherited), and the byte streams over its pipes.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "kestal/model/error.hpp"
#include "kestal/protocol/byte_stream.hpp"

namespace kestal::prefork {

// Owns the process until it has been waited for; not thread-safe (the pool
// keeps it in a mutex-guarded cell).
class ChildProcess {
 public:
  // Starts `program` with `args` (argv[1..]) in this process's environment,
  // where `claim_owner` sets KESTAL_CLAIM_OWNER, or removes it when none.
  // On failure CoreError::Other with the text of the system error.
  static Result<ChildProcess> spawn(const std::string& program, const std::vector<std::string>& args,
                                    const std::optional<std::string>& claim_owner);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Closes what is still open and reaps the process if it has ended; a
  // process still running is neither signalled nor waited for.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // The pipe ends; -1 once handed over or closed.
  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }
  // Hands the descriptor over to the caller, who closes it.
  int release_stdin();
  int release_stdout();
  void close_stdin();

  // Whether the process has ended (asked without blocking); a failing
  // question counts as ended.
  bool exited();
  // SIGKILL, close standard input, wait. Errors are ignored.
  void kill_and_reap();

 private:
  ChildProcess() = default;
  void close_all();
  pid_t pid_ = -1;
  bool reaped_ = false;
  int in_ = -1;
  int out_ = -1;
};

// Reads the child's standard output (owning the descriptor). With a deadline
// set, a read that would wait past it fails with a time-out; once `abort`
// (when given) is set, a read that would wait fails at once. The latter lets
// the pool end a reader whose pipe is held open by a process it cannot see
// (a grandchild that inherited it).
class PipeSource final : public protocol::ByteSource {
 public:
  explicit PipeSource(int fd);
  ~PipeSource() override;
  PipeSource(const PipeSource&) = delete;
  PipeSource& operator=(const PipeSource&) = delete;
  void set_deadline(std::optional<std::chrono::steady_clock::time_point> d) { deadline_ = d; }
  void set_abort(const std::atomic<bool>* abort) { abort_ = abort; }
  std::expected<std::size_t, protocol::IoError> read_some(std::span<std::uint8_t> buf) override;

 private:
  int fd_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  const std::atomic<bool>* abort_ = nullptr;
};

// Writes the child's standard input (owning the descriptor). A child that
// has gone away is an error value, never a SIGPIPE for the process. A child
// that does not read (stopped, or busy with its pipe full) holds a write
// only until the deadline, when one is set, or until `abort` (when given) is
// set: then the write fails with what it had not written, instead of holding
// the writer's lock, and the pool's end, for as long as the child lasts.
class PipeSink final : public protocol::ByteSink {
 public:
  explicit PipeSink(int fd);
  ~PipeSink() override;
  PipeSink(const PipeSink&) = delete;
  PipeSink& operator=(const PipeSink&) = delete;
  void set_deadline(std::optional<std::chrono::steady_clock::time_point> d) { deadline_ = d; }
  void set_abort(const std::atomic<bool>* abort) { abort_ = abort; }
  std::expected<void, protocol::IoError> write_all(protocol::ByteView bytes) override;

 private:
  int fd_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  const std::atomic<bool>* abort_ = nullptr;
};

// Blocks SIGPIPE on the calling thread for the guard's life (writes to a
// dead child then fail with EPIPE); a SIGPIPE raised meanwhile is consumed.
class SigpipeGuard {
 public:
  SigpipeGuard();
  ~SigpipeGuard();
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  bool was_blocked_ = false;
  bool ok_ = false;
};

}  // namespace kestal::prefork
