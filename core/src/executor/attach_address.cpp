// Parsing an attach address and opening the connection it names.
#include "kestal/executor/attach_address.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "kestal/common/log_text.hpp"
#include "kestal/common/utf8.hpp"

namespace kestal::executor {

namespace {

constexpr std::string_view kUnixPrefix = "unix:";
constexpr std::string_view kTcpPrefix = "tcp://";
constexpr std::string_view kDefaultHost = "127.0.0.1";

// A failure to reach the peer, in the operating system's words: the peer
// may be there later.
CoreError not_reached(int err) { return std::move(CoreError::other(std::strerror(err)).mark_transient()); }

// An address that names no peer at all.
CoreError bad_address(std::string text) { return CoreError::config(std::move(text)); }

// "'<text>' is not a valid host:port: <why>", the text as given with its
// control characters written out (a NUL as \x00), so that the message shows
// what was typed rather than a terminal's reading of it.
CoreError not_host_port(std::string_view text, std::string_view why) {
  return bad_address(fmt::format("'{}' is not a valid host:port: {}", escaped_text(text), why));
}

// A socket path holding a NUL byte: the system reads a path up to the first one.
std::string socket_path_fault(std::string_view path) {
  return fmt::format("'unix:{}' is not a valid socket path: a NUL byte in the path", escaped_text(path));
}

Result<Transport> connect_unix(const std::string& path) {
  // The path would end at the NUL and reach another socket.
  if (path.find('\0') != std::string::npos) return std::unexpected(bad_address(socket_path_fault(path)));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path that does not fit would be cut short and reach another socket.
  if (path.size() >= sizeof addr.sun_path) return std::unexpected(bad_address(std::strerror(ENAMETOOLONG)));
  std::memcpy(addr.sun_path, path.data(), path.size());
  OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(not_reached(errno));
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(not_reached(errno));
  return Transport(std::move(fd), true);
}

// Connects within `timeout`: a non-blocking connect, a poll for writability,
// then back to blocking mode for the session.
Result<OwnedFd> connect_one(const addrinfo& ai, std::chrono::milliseconds timeout) {
  OwnedFd fd(::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol));
  if (!fd) return std::unexpected(not_reached(errno));
  if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(not_reached(errno));
    pollfd p{fd.get(), POLLOUT, 0};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::unexpected(not_reached(ETIMEDOUT));
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
      if (ready > 0) break;
      if (ready == 0) return std::unexpected(not_reached(ETIMEDOUT));
      if (errno != EINTR) return std::unexpected(not_reached(errno));
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return std::unexpected(not_reached(errno));
    if (err != 0) return std::unexpected(not_reached(err));
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(not_reached(errno));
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

// The port of a host:port text: ASCII digits after at most one "+", from 1 to
// 65535. The resolver is not asked: it reads any number modulo 65536 (so
// 105659 would reach port 40123) and takes service names too.
Result<std::uint16_t> port_of(const std::string& host_port) {
  std::string_view digits = std::string_view(host_port).substr(host_port.rfind(':') + 1);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  const auto invalid = [&](std::string_view why) { return std::unexpected(not_host_port(host_port, why)); };
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return invalid("invalid port value");
  std::uint32_t port = 0;
  for (const char c : digits) {
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    if (port > 65535) return invalid("the port must be from 1 to 65535");
  }
  if (port == 0) return invalid("the port must be from 1 to 65535");
  return static_cast<std::uint16_t>(port);
}

// Why `rest` (an address without its "tcp://") is no host:port, in a few
// words, or nothing when it may be one. Each shape refused here would
// otherwise go to the resolver, which may ask DNS about it and answer only
// "Name or service not known". The port itself is checked by port_of.
std::optional<std::string> shape_fault(std::string_view rest) {
  if (rest.find("://") != std::string_view::npos) return "the only scheme is tcp:// (in lower case)";
  if (rest.find('@') != std::string_view::npos) return "a host takes no user name ('@')";
  std::string_view host = rest;
  std::string_view after = rest;  // the text after the host, from its ':'
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return "the '[' is not closed by a ']'";
    host = rest.substr(0, close + 1);
    after = rest.substr(close + 1);
    if (!after.empty() && after.front() != ':') return "text after the ']' (a ':' and the port go there)";
    // The resolver would be asked for an empty name.
    if (close == 1) return "no host between '[' and ']'";
  } else if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    after = rest.substr(colon);
  } else {
    after = {};
  }
  if (after.find(':', 1) != std::string_view::npos) {
    // An IPv6 address without brackets: where it ends and the port begins
    // cannot be told.
    const auto last = rest.rfind(':');
    const std::string address(rest.substr(0, last));
    in6_addr ip{};
    if (!rest.starts_with('[') && ::inet_pton(AF_INET6, address.c_str(), &ip) == 1)
      return fmt::format("an IPv6 address goes in brackets: [{}]{}", address, rest.substr(last));
    return "more than one ':' (an IPv6 address goes in brackets, as in [::1]:80)";
  }
  for (std::size_t i = 0; i < host.size();) {
    const utf8::Sequence c = utf8::decode(host, i);
    if (c.valid && utf8::is_white_space(c.code_point)) return "white space in the host";
    i += c.length;
  }
  // The resolver reads a host up to a NUL byte ("a\x00b" would be "a"), and
  // no host name holds a control character.
  if (std::any_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
    return "a control character in the host";
  return std::nullopt;
}

Result<Transport> connect_tcp(const std::string& text, std::chrono::milliseconds timeout) {
  // An address built without the parser is checked here all the same.
  if (auto why = shape_fault(text)) return std::unexpected(not_host_port(text, *why));
  KESTAL_TRY_ASSIGN(const std::uint16_t port, port_of(text));
  const std::string host = host_and_port(text).first;
  // The parser writes the loopback host into ":port"; the resolver would be
  // asked for an empty name.
  if (host.empty()) return std::unexpected(not_host_port(text, "no host before the ':'"));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) return std::unexpected(not_host_port(text, rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  std::optional<CoreError> last_error;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    auto fd = connect_one(*ai, timeout);
    if (!fd) {
      last_error = std::move(fd).error();
      continue;
    }
    // Frames are small and answered one by one: never wait to coalesce them.
    const int one = 1;
    if (::setsockopt(fd->get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
      return std::unexpected(CoreError::other(std::strerror(errno)));
    return Transport(std::move(*fd), false);
  }
  if (last_error) return std::unexpected(std::move(*last_error));
  return std::unexpected(bad_address(fmt::format("'{}' resolved to no address", escaped_text(text))));
}

}  // namespace

std::string AttachAddress::display() const {
  return kind == Kind::Unix ? fmt::format("unix:{}", escaped(target)) : fmt::format("tcp://{}", escaped(target));
}

Result<AttachAddress> parse_attach_address(std::string_view text) {
  const std::string_view trimmed = utf8::trim_white_space(text);
  if (trimmed.empty()) return std::unexpected(bad_address("an attach address must not be empty"));
  if (trimmed.starts_with(kUnixPrefix)) {
    const std::string_view path = trimmed.substr(kUnixPrefix.size());
    if (path.empty())
      return std::unexpected(bad_address("a unix attach address needs a socket path, e.g. unix:/run/kestal.sock"));
    if (path.find('\0') != std::string_view::npos) return std::unexpected(bad_address(socket_path_fault(path)));
    return AttachAddress{AttachAddress::Kind::Unix, std::string(path)};
  }
  std::string_view rest = trimmed;
  if (rest.starts_with(kTcpPrefix)) rest.remove_prefix(kTcpPrefix.size());
  if (auto why = shape_fault(rest)) return std::unexpected(not_host_port(trimmed, *why));
  std::string host_port = rest.starts_with(':') ? fmt::format("{}{}", kDefaultHost, rest) : std::string(rest);
  if (host_port.find(':') == std::string::npos)
    return std::unexpected(bad_address(fmt::format(
        "'{}' has no port \u2014 an attach address looks like host:port or unix:/run/kestal.sock",
        escaped_text(trimmed))));
  // The host is left to the resolver; a bad port is refused here and now.
  KESTAL_TRY(port_of(host_port));
  return AttachAddress{AttachAddress::Kind::Tcp, std::move(host_port)};
}

Result<Transport> connect_attach_address(const AttachAddress& address, std::chrono::milliseconds timeout) {
  if (address.kind == AttachAddress::Kind::Unix) return connect_unix(address.target);
  return connect_tcp(address.target, timeout);
}

}  // namespace kestal::executor
