// The mark that names a process for others of the same host, and the check of
// whether the process it names is alive.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kestal/common/process_mark.hpp"

namespace kestal {
namespace {

// The parts of a mark: boot, pid namespace, pid, start time.
std::vector<std::string> parts(const std::string& mark) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (std::size_t at; (at = mark.find('/', from)) != std::string::npos; from = at + 1)
    out.push_back(mark.substr(from, at - from));
  out.push_back(mark.substr(from));
  return out;
}

std::string join(const std::vector<std::string>& p) { return p[0] + "/" + p[1] + "/" + p[2] + "/" + p[3]; }

// A child that tells its mark and stands still until killed (at most 60 s).
struct Child {
  pid_t pid = -1;
  std::string mark;
  Child() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      const std::string& m = this_process_mark();
      (void)!::write(fds[1], m.data(), m.size());
      ::close(fds[1]);
      ::sleep(60);
      ::_exit(0);
    }
    ::close(fds[1]);
    char buf[256];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) mark.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
  }
  ~Child() { end(true); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // SIGKILL; reaped unless `reap` is false (it is a zombie then).
  void end(bool reap) {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    if (!reap) {
      siginfo_t info{};
      ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
      return;
    }
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

// A process of this boot and pid namespace is Alive while it runs as the one
// marked, and Gone once ended (reaped or not) or where its pid names a
// process started at another time; what this process cannot see is Unknown.
TEST(ProcessMark, TellsALiveProcessFromAnEndedOneAndKeepsToWhatItCannotSee) {
  const std::string own = this_process_mark();
  if (own.empty()) GTEST_SKIP() << "this host tells no process marks (no /proc)";
  const auto p = parts(own);
  ASSERT_EQ(p.size(), 4u) << own;
  EXPECT_EQ(p[2], std::to_string(::getpid()));

  Child child;
  ASSERT_FALSE(child.mark.empty());
  EXPECT_NE(child.mark, own) << "a child makes a mark of its own";
  EXPECT_EQ(process_state(child.mark), ProcessState::Alive);
  child.end(false);
  EXPECT_EQ(process_state(child.mark), ProcessState::Gone) << "killed, not reaped yet";
  child.end(true);
  auto reused = p;
  reused[3] += "0";  // this pid, started at another time
  auto other_boot = parts(child.mark);
  other_boot[0] = "00000000-0000-0000-0000-000000000000";
  auto other_namespace = parts(child.mark);
  other_namespace[1] = "pid:[1]";

  struct Case {
    std::string what;
    std::string mark;
    ProcessState want;
  };
  const std::vector<Case> cases{
      {"this process", own, ProcessState::Alive},
      {"a child that ended, reaped", child.mark, ProcessState::Gone},
      {"this pid started at another time", join(reused), ProcessState::Gone},
      {"another boot", join(other_boot), ProcessState::Unknown},
      {"another pid namespace", join(other_namespace), ProcessState::Unknown},
      {"no mark", "", ProcessState::Unknown},
      {"not a mark", "x/y", ProcessState::Unknown},
      {"a pid that is no number", p[0] + "/" + p[1] + "/12a/5", ProcessState::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(process_state(c.mark), c.want) << c.what << ": " << c.mark;
}

}  // namespace
}  // namespace kestal
