// Where a thread of this process waits, read from /proc: how a test holds a
// call at the point where its request has gone out and it waits for the
// answer, with no hook in the code under test.
#pragma once

#include <fstream>
#include <optional>
#include <string>
#include <utility>

namespace kestal::testing {

// The system call the thread `tid` of this process waits in, and its first
// argument; none while it runs.
inline std::optional<std::pair<long, long>> waiting_in(long tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string nr, arg;
  if (!(f >> nr >> arg) || nr == "running") return std::nullopt;
  return std::pair{std::stol(nr), std::stol(arg, nullptr, 16)};
}

}  // namespace kestal::testing
