// Where an attached executor finds its scheduler: "unix:" and a socket path,
// or host:port (optionally written tcp://host:port; ":port" means loopback).
//
//   auto address = parse_attach_address("tcp://sched.local:7000");
//   if (!address) fail(address.error().text());   // the user's mistake, worded
//   auto transport = connect_attach_address(*address, std::chrono::seconds(10));
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "kestal/executor/transport.hpp"
#include "kestal/model/error.hpp"

namespace kestal::executor {

struct AttachAddress {
  enum class Kind : unsigned char { Tcp, Unix };
  Kind kind = Kind::Tcp;
  // host:port for Tcp (resolved only when connecting), the socket path for Unix.
  std::string target;

  // "tcp://host:port" or "unix:path", for a message: control characters
  // written out as the parser's errors write them.
  std::string display() const;
  bool operator==(const AttachAddress&) const = default;
};

// Pure: touches no network. The error is CoreError::Config; its text() is
// the text to show the user. A host:port address has its port checked here:
// ASCII digits after at most one "+", from 1 to 65535 ("'{}' is not a valid
// host:port: {}" otherwise). Its host is left to the resolver, but for text
// that cannot be a host:port at all, which is refused here in the same form
// with the text as given: a scheme other than "tcp://", a '@', more than one
// ':' outside brackets (an IPv6 address goes in brackets: [::1]:80), a '['
// not closed, brackets holding no host ("[]:80"), or white space or a
// control character (a NUL among them) in the host. A socket path holding a
// NUL is refused too ("'unix:{}' is not a valid socket path: ..."). Wherever
// an error quotes the text, its control characters are written out as
// Python's repr writes them (a NUL as \x00).
Result<AttachAddress> parse_attach_address(std::string_view text);

// Opens the connection: a Unix stream socket, or TCP to the first resolved
// address that accepts within `timeout` (Nagle's algorithm off). The error's
// text() keeps the operating system's or the resolver's own message. An
// address that cannot name a peer (a bad port, a host that does not resolve,
// a socket path too long) is CoreError::Config; a peer that did not answer (refused, timed
// out, no socket at the path yet) is CoreError::Other marked transient, as
// trying again later may succeed.
Result<Transport> connect_attach_address(const AttachAddress& address, std::chrono::milliseconds timeout);

}  // namespace kestal::executor
