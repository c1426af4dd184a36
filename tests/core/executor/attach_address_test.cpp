// Attach addresses as users write them, and opening the connections they name.
#include <gtest/gtest.h>

#include "assert_ok.hpp"
#include "kestal/executor/attach_address.hpp"
#include "test_scheduler.hpp"

namespace kestal::executor {
namespace {

using Kind = AttachAddress::Kind;
using namespace std::string_literals;

// One row of the table: the text as typed and what the parser must make of it. When want is set
// the test does not read error, so those rows leave it "".
struct ParseCase {
  std::string text;
  std::optional<AttachAddress> want;
  std::string error;  // when want is none: the text shown to the user
};

// Expected messages are joined from the quoted address and these endings: "'localhost'" + kNoPort
// is the whole text for "localhost". They are std::string because two plain literals cannot be
// joined with +.
const std::string kNoPort = " has no port \u2014 an attach address looks like host:port or unix:/run/kestal.sock";
// For a port that does not read as a decimal number: "h:-1", "h:0x50" and the empty port of
// "host:" all end this way.
const std::string kBadPort = " is not a valid host:port: invalid port value";
// For a port that is a number but out of range. The large ones in the table would pass if they
// wrapped: 105659 - 65536 is 40123, and 4294967377 cut to 32 bits is 81.
const std::string kPortRange = " is not a valid host:port: the port must be from 1 to 65535";
// Ends in a colon and a space because the reason follows it, either one of the strings below or
// one written out in the row.
const std::string kShape = " is not a valid host:port: ";
const std::string kScheme = "the only scheme is tcp:// (in lower case)";
const std::string kColons = "more than one ':' (an IPv6 address goes in brackets, as in [::1]:80)";
const std::string kEmptyBrackets = "no host between '[' and ']'";
// Tabs and carriage returns do not come under this one: "a\tb:80" is reported as white space,
// "a\x7f:80" as a control character.
const std::string kControl = "a control character in the host";

class ParseAttachAddress : public ::testing::TestWithParam<ParseCase> {};

// The error text is compared whole, so a change to the parser's wording has to be made in the
// strings above as well.
TEST_P(ParseAttachAddress, GivesTheAddressOrTheUsersMistake) {
  const auto& c = GetParam();
  // The text may hold a NUL. Those rows use the s suffix, which keeps the bytes after it; a plain
  // literal made into a std::string would end at the first \0. "a\x01" "b:80" is written in two
  // pieces because \x takes in every hex digit that follows, and b is one.
  auto got = parse_attach_address(c.text);
  if (c.want) {
    ASSERT_OK(got);
    EXPECT_EQ(*got, *c.want);
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), CoreError::Kind::Config);
    EXPECT_EQ(got.error().text(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseAttachAddress,
    ::testing::Values(
        ParseCase{"  unix:/run/sched.sock  ", AttachAddress{Kind::Unix, "/run/sched.sock"}, ""},
        ParseCase{"unix: /x", AttachAddress{Kind::Unix, " /x"}, ""},
        ParseCase{"unix:", std::nullopt, "a unix attach address needs a socket path, e.g. unix:/run/kestal.sock"},
        ParseCase{":7000", AttachAddress{Kind::Tcp, "127.0.0.1:7000"}, ""},
        ParseCase{"tcp://:7000", AttachAddress{Kind::Tcp, "127.0.0.1:7000"}, ""},
        ParseCase{"tcp://sched.local:7000", AttachAddress{Kind::Tcp, "sched.local:7000"}, ""},
        ParseCase{"[::1]:7000", AttachAddress{Kind::Tcp, "[::1]:7000"}, ""},
        ParseCase{"\u00a0\u2003host:1\u3000", AttachAddress{Kind::Tcp, "host:1"}, ""},
        ParseCase{"", std::nullopt, "an attach address must not be empty"},
        ParseCase{" \t ", std::nullopt, "an attach address must not be empty"},
        ParseCase{"localhost", std::nullopt, "'localhost'" + kNoPort},
        ParseCase{"tcp://", std::nullopt, "'tcp://'" + kNoPort},
        // Ports: a number from 1 to 65535, never read modulo 65536 as the
        // resolver would; the text named is the host:port as it would be used.
        ParseCase{"h:1", AttachAddress{Kind::Tcp, "h:1"}, ""},
        ParseCase{"h:65535", AttachAddress{Kind::Tcp, "h:65535"}, ""},
        ParseCase{"h:+80", AttachAddress{Kind::Tcp, "h:+80"}, ""},
        ParseCase{"h:0000065535", AttachAddress{Kind::Tcp, "h:0000065535"}, ""},
        ParseCase{"[::1]:65535", AttachAddress{Kind::Tcp, "[::1]:65535"}, ""},
        ParseCase{"127.0.0.1:0", std::nullopt, "'127.0.0.1:0'" + kPortRange},
        ParseCase{"h:00000", std::nullopt, "'h:00000'" + kPortRange},
        ParseCase{"127.0.0.1:65536", std::nullopt, "'127.0.0.1:65536'" + kPortRange},
        ParseCase{"127.0.0.1:105659", std::nullopt, "'127.0.0.1:105659'" + kPortRange},
        ParseCase{"h:4294967377", std::nullopt, "'h:4294967377'" + kPortRange},
        ParseCase{"h:99999999999999999999999999", std::nullopt, "'h:99999999999999999999999999'" + kPortRange},
        ParseCase{":70000", std::nullopt, "'127.0.0.1:70000'" + kPortRange},
        ParseCase{"tcp://h:0", std::nullopt, "'h:0'" + kPortRange},
        ParseCase{"[::1]:65536", std::nullopt, "'[::1]:65536'" + kPortRange},
        ParseCase{"host:", std::nullopt, "'host:'" + kBadPort},
        ParseCase{"h:-1", std::nullopt, "'h:-1'" + kBadPort},
        ParseCase{"h:+", std::nullopt, "'h:+'" + kBadPort},
        ParseCase{"h:++80", std::nullopt, "'h:++80'" + kBadPort},
        ParseCase{"h: 80", std::nullopt, "'h: 80'" + kBadPort},
        ParseCase{"h:8 0", std::nullopt, "'h:8 0'" + kBadPort},
        ParseCase{"h:0x50", std::nullopt, "'h:0x50'" + kBadPort},
        ParseCase{"h:http", std::nullopt, "'h:http'" + kBadPort},
        ParseCase{"h:\uff18\uff10", std::nullopt, "'h:\uff18\uff10'" + kBadPort},
        ParseCase{"[::1]", std::nullopt, "'[::1]'" + kBadPort},
        ParseCase{"UNIX:/x", std::nullopt, "'UNIX:/x'" + kBadPort},
        // Text that is no host:port at all is refused here, named as given,
        // never handed to the resolver (which may ask DNS about it).
        ParseCase{"udp://127.0.0.1:80", std::nullopt, "'udp://127.0.0.1:80'" + kShape + kScheme},
        ParseCase{"TCP://127.0.0.1:80", std::nullopt, "'TCP://127.0.0.1:80'" + kShape + kScheme},
        ParseCase{"tcp://tcp://127.0.0.1:80", std::nullopt, "'tcp://tcp://127.0.0.1:80'" + kShape + kScheme},
        ParseCase{"unix://x", AttachAddress{Kind::Unix, "//x"}, ""},
        ParseCase{"user@127.0.0.1:80", std::nullopt, "'user@127.0.0.1:80'" + kShape + "a host takes no user name ('@')"},
        ParseCase{"tcp://u:pw@h:80", std::nullopt, "'tcp://u:pw@h:80'" + kShape + "a host takes no user name ('@')"},
        ParseCase{"127.0.0.1:80:90", std::nullopt, "'127.0.0.1:80:90'" + kShape + kColons},
        ParseCase{"[::1]:80:90", std::nullopt, "'[::1]:80:90'" + kShape + kColons},
        ParseCase{"::1:80", std::nullopt, "'::1:80'" + kShape + "an IPv6 address goes in brackets: [::1]:80"},
        ParseCase{"tcp://fe80::1:7000", std::nullopt,
                  "'tcp://fe80::1:7000'" + kShape + "an IPv6 address goes in brackets: [fe80::1]:7000"},
        ParseCase{"[::1:80", std::nullopt, "'[::1:80'" + kShape + "the '[' is not closed by a ']'"},
        ParseCase{"[::1]x:80", std::nullopt, "'[::1]x:80'" + kShape + "text after the ']' (a ':' and the port go there)"},
        ParseCase{"127.0.0.1 :80", std::nullopt, "'127.0.0.1 :80'" + kShape + "white space in the host"},
        ParseCase{"my\u00a0host:80", std::nullopt, "'my\u00a0host:80'" + kShape + "white space in the host"},
        ParseCase{"  tcp://a b:80 ", std::nullopt, "'tcp://a b:80'" + kShape + "white space in the host"},
        ParseCase{"[fe80::1%eth0]:80", AttachAddress{Kind::Tcp, "[fe80::1%eth0]:80"}, ""},
        // An empty host is the loopback only where none is written; brackets
        // holding nothing would ask the resolver for an empty name.
        ParseCase{"[]:80", std::nullopt, "'[]:80'" + kShape + kEmptyBrackets},
        ParseCase{"tcp://[]:80", std::nullopt, "'tcp://[]:80'" + kShape + kEmptyBrackets},
        ParseCase{"[]", std::nullopt, "'[]'" + kShape + kEmptyBrackets},
        // The resolver reads a host up to a NUL: "a\0b" would be "a". The
        // text is shown as given, its control characters written out.
        ParseCase{"a\0b:80"s, std::nullopt, "'a\\x00b:80'" + kShape + kControl},
        ParseCase{"tcp://a\0b:80"s, std::nullopt, "'tcp://a\\x00b:80'" + kShape + kControl},
        ParseCase{"\0:80"s, std::nullopt, "'\\x00:80'" + kShape + kControl},
        ParseCase{"localhost\0"s, std::nullopt, "'localhost\\x00'" + kShape + kControl},
        ParseCase{"[::1\0]:80"s, std::nullopt, "'[::1\\x00]:80'" + kShape + kControl},
        ParseCase{"a\x01" "b:80", std::nullopt, "'a\\x01b:80'" + kShape + kControl},
        ParseCase{"a\x7f:80", std::nullopt, "'a\\x7f:80'" + kShape + kControl},
        ParseCase{"a\tb:80", std::nullopt, "'a\\tb:80'" + kShape + "white space in the host"},
        ParseCase{"h:8\0"s, std::nullopt, "'h:8\\x00'" + kBadPort},
        ParseCase{"local\rhost", std::nullopt, "'local\\rhost'" + kShape + "white space in the host"},
        ParseCase{"unix:/tmp/a\0b"s, std::nullopt, "'unix:/tmp/a\\x00b' is not a valid socket path: a NUL byte in the path"}));

TEST(AttachAddressDisplay, NamesTheTransport) {
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ((AttachAddress{Kind::Tcp, "127.0.0.1:7000"}).display(), "tcp://127.0.0.1:7000");
  EXPECT_EQ((AttachAddress{Kind::Unix, "/run/s"}).display(), "unix:/run/s");
  // A path may hold any byte but NUL; a message shows it on one line.
  EXPECT_EQ((AttachAddress{Kind::Unix, "/run/a\nb\x1b[2J"}).display(), "unix:/run/a\\nb\\x1b[2J");
}

using testing::SchedulerSide;
using testing::TestScheduler;

TEST(ConnectAttachAddress, ReachesAListeningSchedulerAndNamesThePeer) {
  for (auto how : {TestScheduler::Listen::Unix, TestScheduler::Listen::Tcp}) {
    // The handler does nothing, since only the connection itself is tested. The scheduler is
    // declared before the transport t, so it is still there when t is destroyed.
    TestScheduler sched(how, [](SchedulerSide&) {});
    auto address = parse_attach_address(sched.address());
    ASSERT_OK(address);
    auto t = connect_attach_address(*address, std::chrono::seconds(5));
    ASSERT_OK(t);
    if (how == TestScheduler::Listen::Unix) {
      EXPECT_EQ(t->peer_label(), "unix:" + sched.path());
    } else {
      EXPECT_EQ(t->peer_label(), "tcp:127.0.0.1:" + std::to_string(sched.port()));
    }
  }
}

TEST(ConnectAttachAddress, APortWrittenWithSignOrZerosReachesThatPort) {
  TestScheduler sched(TestScheduler::Listen::Tcp, [](SchedulerSide&) {});
  const std::string port = std::to_string(sched.port());
  // The parser keeps a port as it was written, so the connect has to cope with the sign and the
  // zeros. For port 7000 the texts end in ":+7000" and ":0007000", and both must give a label with
  // the plain 7000.
  for (const std::string& text : {"127.0.0.1:+" + port, "127.0.0.1:000" + port}) {
    SCOPED_TRACE(text);
    auto address = parse_attach_address(text);
    ASSERT_OK(address);
    auto t = connect_attach_address(*address, std::chrono::seconds(5));
    ASSERT_OK(t);
    EXPECT_EQ(t->peer_label(), "tcp:127.0.0.1:" + port);
  }
}

// A peer that did not answer may answer later (transient); an address that
// names no peer is the user's mistake (Config). Either way the text is the
// system's or the resolver's own.
TEST(ConnectAttachAddress, KeepsTheSystemsReasonForAFailure) {
  // A port nothing listens on: bind one, learn its number, close it.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so sin_port is 0 and bind() lets the system choose a free port.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // getsockname() reads this as the size of the buffer, then writes the address with the chosen
  // port over a. The socket never listens.
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  // sin_port is in network byte order; without ntohs a little-endian machine would name a
  // different port.
  const std::string closed = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  // Built as values, not parsed: the connect checks a port itself, so an
  // address the parser would refuse is refused here too, before resolving.
  using K = CoreError::Kind;
  struct Case {
    AttachAddress address;
    // Only the start of the text is compared, which leaves room for details after the system's
    // reason.
    std::string error_prefix;
    K kind;
    bool transient;
  } cases[] = {
      {{Kind::Tcp, closed}, "Connection refused", K::Other, true},
      {{Kind::Unix, "/nonexistent/kestal/sched.sock"}, "No such file or directory", K::Other, true},
      {{Kind::Unix, "/" + std::string(200, 'x')}, "File name too long", K::Config, false},
      {{Kind::Tcp, "UNIX:/x"}, "'UNIX:/x' is not a valid host:port: invalid port value", K::Config, false},
      {{Kind::Tcp, "127.0.0.1:"}, "'127.0.0.1:' is not a valid host:port: invalid port value", K::Config, false},
      {{Kind::Tcp, "127.0.0.1:abc"}, "'127.0.0.1:abc' is not a valid host:port: invalid port value", K::Config,
       false},
      {{Kind::Tcp, "127.0.0.1:105659"}, "'127.0.0.1:105659' is not a valid host:port: the port must be from 1 to 65535",
       K::Config, false},
      {{Kind::Tcp, "u@127.0.0.1:80"}, "'u@127.0.0.1:80' is not a valid host:port: a host takes no user name ('@')",
       K::Config, false},
      {{Kind::Tcp, "a\0b:80"s}, "'a\\x00b:80' is not a valid host:port: a control character in the host", K::Config,
       false},
      {{Kind::Tcp, "[]:80"}, "'[]:80' is not a valid host:port: no host between '[' and ']'", K::Config, false},
      {{Kind::Tcp, ":80"}, "':80' is not a valid host:port: no host before the ':'", K::Config, false},
      {{Kind::Unix, "/tmp/kestal-none\0/x"s},
       "'unix:/tmp/kestal-none\\x00/x' is not a valid socket path: a NUL byte in the path", K::Config, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address.target);
    // The limit keeps a row that unexpectedly finds something to wait for from hanging the test;
    // the expected failures do not depend on it running out.
    auto t = connect_attach_address(c.address, std::chrono::seconds(2));
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().text().starts_with(c.error_prefix)) << t.error().text();
    EXPECT_EQ(t.error().kind(), c.kind);
    // Checked apart from the kind, since a caller that retries needs to tell a peer that is not up
    // yet from an address that has to be corrected.
    EXPECT_EQ(t.error().transient(), c.transient);
  }
}

}  // namespace
}  // namespace kestal::executor
