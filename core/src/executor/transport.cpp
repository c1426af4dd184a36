// Descriptors of the scheduler connection: ownership, duplicates, time-outs,
// shutdown and the peer's label.
#include "kestal/executor/transport.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace kestal::executor {

namespace {

CoreError os_error(int err) { return CoreError::other(std::strerror(err)); }

Result<OwnedFd> duplicate(int fd) {
  // The new descriptor refers to the same socket and gets close-on-exec in the same call, so a
  // process started by another thread in between cannot inherit it.
  const int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (d < 0) return std::unexpected(os_error(errno));
  return OwnedFd(d);
}

// With no value the zeroed timeval is passed on, which turns the time-out off. 1500ms becomes 1s
// and 500000us; 0ms becomes 1us.
Result<void> set_timeout(int fd, int option, std::optional<std::chrono::milliseconds> t) {
  timeval tv{};
  if (t) {
    // A zero time-out would mean "none" to the kernel; the shortest real one is 1 us.
    const auto us = std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::microseconds>(*t).count());
    tv.tv_sec = static_cast<time_t>(us / 1'000'000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1'000'000);
  }
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return std::unexpected(os_error(errno));
  return {};
}

}  // namespace

OwnedFd& OwnedFd::operator=(OwnedFd&& o) noexcept {
  // Without this test, a self-move would close the descriptor and then keep its number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> ConnectionControl::set_read_timeout(std::optional<std::chrono::milliseconds> t) {
  // The option belongs to the socket, not the descriptor, so it also governs reads through
  // ReadHalf's duplicate.
  return set_timeout(fd_.get(), SO_RCVTIMEO, t);
}

Result<void> ConnectionControl::set_write_timeout(std::optional<std::chrono::milliseconds> t) {
  return set_timeout(fd_.get(), SO_SNDTIMEO, t);
}

// Acts on the connection behind all duplicates, so a read blocked in ReadHalf returns. Nothing is
// closed; each owner still closes its own descriptor.
void ConnectionControl::shutdown_both() { (void)::shutdown(fd_.get(), SHUT_RDWR); }

// source_ uses the number held by fd_ and reader_ uses source_, so the members must be declared in
// that order.
ReadHalf::ReadHalf(OwnedFd fd) : fd_(std::move(fd)), source_(fd_.get()), reader_(source_) {}

WriteHalf::WriteHalf(OwnedFd fd) : fd_(std::move(fd)), sink_(fd_.get()), writer_(sink_) {}

std::string Transport::peer_label() const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  const bool got = ::getpeername(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  if (unix_) {
    if (!got || addr.ss_family != AF_UNIX) return "unix:unnamed";
    const auto* un = reinterpret_cast<const sockaddr_un*>(&addr);
    // An unnamed peer returns only the family, so the path length comes from len. strnlen is
    // needed because a full sun_path may lack a terminator.
    const std::size_t max = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
    const std::string path(un->sun_path, strnlen(un->sun_path, std::min(max, sizeof un->sun_path)));
    return path.empty() ? "unix:unnamed" : "unix:" + path;
  }
  if (!got) return "tcp:unknown";
  char host[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    if (!::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host)) return "tcp:unknown";
    return fmt::format("tcp:{}:{}", host, ntohs(in->sin_port));
  }
  if (addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    if (!::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host)) return "tcp:unknown";
    return fmt::format("tcp:[{}]:{}", host, ntohs(in6->sin6_port));
  }
  return "tcp:unknown";
}

// Both duplicates are made before fd_ is moved, so a failure leaves the transport still owning its
// descriptor.
Result<SplitTransport> Transport::split() && {
  KESTAL_TRY_ASSIGN(auto read_fd, duplicate(fd_.get()));
  KESTAL_TRY_ASSIGN(auto control_fd, duplicate(fd_.get()));
  SplitTransport out;
  out.read = std::make_unique<ReadHalf>(std::move(read_fd));
  out.write = std::make_unique<WriteHalf>(std::move(fd_));
  out.control = std::make_shared<ConnectionControl>(std::move(control_fd));
  return out;
}

}  // namespace kestal::executor
