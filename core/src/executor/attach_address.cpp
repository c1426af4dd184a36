// Parsing an attach address and opening the connection it names.
#include "kestal/executor/attach_address.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "kestal/common/utf8.hpp"

namespace kestal::executor {

namespace {

constexpr std::string_view kUnixPrefix = "unix:";
constexpr std::string_view kTcpPrefix = "tcp://";
constexpr std::string_view kDefaultHost = "127.0.0.1";

std::string os_text(int err) { return std::strerror(err); }

std::expected<Transport, std::string> connect_unix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path that does not fit would be cut short and reach another socket.
  if (path.size() >= sizeof addr.sun_path) return std::unexpected(os_text(ENAMETOOLONG));
  std::memcpy(addr.sun_path, path.data(), path.size());
  OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(os_text(errno));
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(os_text(errno));
  return Transport(std::move(fd), true);
}

// Connects within `timeout`: a non-blocking connect, a poll for writability,
// then back to blocking mode for the session.
std::expected<OwnedFd, std::string> connect_one(const addrinfo& ai, std::chrono::milliseconds timeout) {
  OwnedFd fd(::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol));
  if (!fd) return std::unexpected(os_text(errno));
  if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(os_text(errno));
    pollfd p{fd.get(), POLLOUT, 0};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::unexpected(os_text(ETIMEDOUT));
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
      if (ready > 0) break;
      if (ready == 0) return std::unexpected(os_text(ETIMEDOUT));
      if (errno != EINTR) return std::unexpected(os_text(errno));
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return std::unexpected(os_text(errno));
    if (err != 0) return std::unexpected(os_text(err));
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(os_text(errno));
  return fd;
}

// Splits "host:port" at its last colon; a bracketed IPv6 host loses its brackets.
std::pair<std::string, std::string> host_and_port(const std::string& text) {
  const auto colon = text.rfind(':');
  std::string host = text.substr(0, colon);
  std::string port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {std::move(host), std::move(port)};
}

std::expected<Transport, std::string> connect_tcp(const std::string& text, std::chrono::milliseconds timeout) {
  const auto [host, port] = host_and_port(text);
  if (port.empty()) return std::unexpected(fmt::format("'{}' is not a valid host:port: invalid port value", text));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    const std::string why = rc == EAI_SYSTEM ? os_text(errno) : ::gai_strerror(rc);
    return std::unexpected(fmt::format("'{}' is not a valid host:port: {}", text, why));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  std::optional<std::string> last_error;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    auto fd = connect_one(*ai, timeout);
    if (!fd) {
      last_error = fd.error();
      continue;
    }
    // Frames are small and answered one by one: never wait to coalesce them.
    const int one = 1;
    if (::setsockopt(fd->get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return std::unexpected(os_text(errno));
    return Transport(std::move(*fd), false);
  }
  if (last_error) return std::unexpected(*last_error);
  return std::unexpected(fmt::format("'{}' resolved to no address", text));
}

}  // namespace

std::string AttachAddress::display() const {
  return kind == Kind::Unix ? fmt::format("unix:{}", target) : fmt::format("tcp://{}", target);
}

std::expected<AttachAddress, std::string> parse_attach_address(std::string_view text) {
  const std::string_view trimmed = utf8::trim_white_space(text);
  if (trimmed.empty()) return std::unexpected(std::string("an attach address must not be empty"));
  if (trimmed.starts_with(kUnixPrefix)) {
    const std::string_view path = trimmed.substr(kUnixPrefix.size());
    if (path.empty())
      return std::unexpected(std::string("a unix attach address needs a socket path, e.g. unix:/run/kestal.sock"));
    return AttachAddress{AttachAddress::Kind::Unix, std::string(path)};
  }
  std::string_view rest = trimmed;
  if (rest.starts_with(kTcpPrefix)) rest.remove_prefix(kTcpPrefix.size());
  std::string host_port = rest.starts_with(':') ? fmt::format("{}{}", kDefaultHost, rest) : std::string(rest);
  if (host_port.find(':') == std::string::npos)
    return std::unexpected(fmt::format(
        "'{}' has no port \u2014 an attach address looks like host:port or unix:/run/kestal.sock", trimmed));
  return AttachAddress{AttachAddress::Kind::Tcp, std::move(host_port)};
}

std::expected<Transport, std::string> connect_attach_address(const AttachAddress& address,
                                                             std::chrono::milliseconds timeout) {
  if (address.kind == AttachAddress::Kind::Unix) return connect_unix(address.target);
  return connect_tcp(address.target, timeout);
}

}  // namespace kestal::executor
