#include "kestal/common/process_mark.hpp"

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string_view>

#include <fmt/format.h>

#include "kestal/common/fork.hpp"

namespace kestal {

namespace {

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

std::string read_link(const char* path) {
  char buf[128];
  const ssize_t n = ::readlink(path, buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

// The state letter, the flags (field 9) and the start time (field 22, in
// clock ticks since the boot) of /proc/<pid>/stat. The command name (field 2)
// may hold blanks and parentheses: the fields after it are counted from its
// last ')'.
struct Stat {
  char state = '?';
  unsigned long flags = 0;
  std::string start;
};
std::optional<Stat> read_stat(pid_t pid) {
  auto text = read_file(fmt::format("/proc/{}/stat", pid));
  if (!text) return std::nullopt;
  const auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text->substr(close + 1));
  Stat s;
  std::string field;
  // Field 3 is the state; field 9 the flags; field 22 the start time.
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return std::nullopt;
    if (i == 3) s.state = field.empty() ? '?' : field[0];
    if (i == 9) std::from_chars(field.data(), field.data() + field.size(), s.flags);
  }
  s.start = field;
  return s;
}

// Whether the process `pid` is on its way out: killed (a SIGKILL pending,
// which it cannot block or handle) or exiting already (PF_EXITING). It may
// still be there a while, its memory being freed, but it does nothing more.
bool ending(pid_t pid, const Stat& stat) {
  constexpr unsigned long kExiting = 0x4;  // PF_EXITING
  if (stat.flags & kExiting) return true;
  auto status = read_file(fmt::format("/proc/{}/status", pid));
  if (!status) return false;
  constexpr unsigned long long kKill = 1ULL << (SIGKILL - 1);
  std::istringstream lines(*status);
  for (std::string line; std::getline(lines, line);) {
    for (const std::string_view name : {"SigPnd:", "ShdPnd:"}) {
      if (!line.starts_with(name)) continue;
      std::string_view hex(line);
      hex.remove_prefix(name.size());
      while (!hex.empty() && (hex.front() == ' ' || hex.front() == '\t')) hex.remove_prefix(1);
      unsigned long long mask = 0;
      std::from_chars(hex.data(), hex.data() + hex.size(), mask, 16);
      if (mask & kKill) return true;
    }
  }
  return false;
}

struct Host {
  std::string boot;
  std::string pid_namespace;
};

Host this_host() {
  Host h;
  if (auto boot = read_file("/proc/sys/kernel/random/boot_id")) {
    h.boot = *boot;
    while (!h.boot.empty() && (h.boot.back() == '\n' || h.boot.back() == ' ')) h.boot.pop_back();
  }
  h.pid_namespace = read_link("/proc/self/ns/pid");
  return h;
}

std::string make_mark() {
  const Host h = this_host();
  const pid_t pid = ::getpid();
  // A /proc of another pid namespace than this process's names it otherwise.
  if (h.boot.empty() || h.pid_namespace.empty() || read_link("/proc/self") != std::to_string(pid)) return {};
  auto stat = read_stat(pid);
  if (!stat || stat->start.empty()) return {};
  return fmt::format("{}/{}/{}/{}", h.boot, h.pid_namespace, pid, stat->start);
}

struct Mark {
  std::string text = make_mark();
};

ProcessLocal<Mark>& marks() {
  static auto& m = *new ProcessLocal<Mark>();
  return m;
}

struct Parsed {
  std::string_view boot, pid_namespace, start;
  pid_t pid = 0;
};

// "<boot>/<pid namespace>/<pid>/<start>": the boot id and the namespace hold
// no '/'.
std::optional<Parsed> parse(std::string_view mark) {
  Parsed p;
  std::string_view parts[4];
  for (int i = 0; i < 3; ++i) {
    const auto slash = mark.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    parts[i] = mark.substr(0, slash);
    mark.remove_prefix(slash + 1);
  }
  parts[3] = mark;
  long long pid = 0;
  const auto* end = parts[2].data() + parts[2].size();
  if (auto [at, ec] = std::from_chars(parts[2].data(), end, pid); ec != std::errc() || at != end) return std::nullopt;
  if (pid <= 0 || pid > INT_MAX || parts[3].empty()) return std::nullopt;
  p.boot = parts[0];
  p.pid_namespace = parts[1];
  p.pid = static_cast<pid_t>(pid);
  p.start = parts[3];
  return p;
}

}  // namespace

const std::string& this_process_mark() { return marks().get().text; }

ProcessState process_state(std::string_view mark) {
  const std::string& own = this_process_mark();
  const auto theirs = parse(mark);
  const auto ours = parse(own);
  if (!theirs || !ours || theirs->boot != ours->boot || theirs->pid_namespace != ours->pid_namespace)
    return ProcessState::Unknown;
  if (mark == own) return ProcessState::Alive;
  if (::kill(theirs->pid, 0) != 0 && errno == ESRCH) return ProcessState::Gone;
  // It exists, or this process may not signal it: its start time tells
  // whether it is the one marked; a /proc that hides it tells nothing.
  auto stat = read_stat(theirs->pid);
  if (!stat) return ProcessState::Unknown;
  if (stat->state == 'Z' || stat->state == 'X' || stat->start != theirs->start) return ProcessState::Gone;
  if (ending(theirs->pid, *stat)) return ProcessState::Gone;
  return ProcessState::Alive;
}

}  // namespace kestal
