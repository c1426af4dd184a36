// The name an engine thread shows in ps and debuggers.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include "kestal/common/thread_name.hpp"

namespace kestal {
namespace {

// The name the kernel shows for the calling thread.
std::string shown_name() {
  std::ifstream comm("/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

TEST(ThreadNameTest, AThreadShowsItsNameCutToWhatTheKernelKeeps) {
  const struct {
    std::string given, shown;
  } cases[] = {
      {"kestal-claim", "kestal-claim"},
      {"exactly15-bytes", "exactly15-bytes"},
      // The kernel refuses a longer name outright; the thread keeps the head.
      {"kestal-executor-remote-7", "kestal-executor"},
  };
  for (const auto& c : cases) {
    std::string shown;
    std::thread([&] {
      name_this_thread(c.given);
      shown = shown_name();
    }).join();
    EXPECT_EQ(shown, c.shown) << c.given;
  }
}

}  // namespace
}  // namespace kestal
