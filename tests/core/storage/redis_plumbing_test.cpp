// Connections of the Redis backend: the pool, timeouts, and the errors of a
// server that cannot be reached or refuses PING.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "../../../core/src/storage/redis/pool.hpp"
#include "kestal/storage/redis/open.hpp"
#include "kestal/storage/redis/redis_storage.hpp"
#include "redis_fixtures.hpp"

namespace kestal::storage::redis {
namespace {

using testing::RedisKeySpace;

// A listener on a loopback port that answers the first command of its first
// client with a fixed reply and then hangs up.
class FakeServer {
 public:
  explicit FakeServer(std::string reply) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, reply = std::move(reply)] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[512];
      if (::read(c, buf, sizeof buf) > 0) (void)!::write(c, reply.data(), reply.size());
      ::close(c);
    });
  }
  ~FakeServer() { stop(); }
  // Stops listening: later connections are refused.
  void stop() {
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A loopback port nothing listens on.
std::string refused_url() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return "redis://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

TEST(RedisConnect, FailuresWhileTheHandleIsBuilt) {
  struct Case {
    const char* name;
    std::string url;
    const char* starts;
  };
  FakeServer refuses_ping("-ERR not today\r\n");
  const std::vector<Case> cases = {
      {"unparsable URL", "127.0.0.1:6379", "Redis connection error: Redis URL did not parse"},
      {"not a Redis URL", "http://127.0.0.1", "Redis connection error: not a Redis URL"},
      {"nobody listens", refused_url(), "Redis connection error: "},
      {"PING refused", refuses_ping.url(), "Redis ping failed: ERR not today"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = open_redis(c.url);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), CoreError::Kind::Config);
    EXPECT_TRUE(s.error().text().starts_with(c.starts)) << s.error().text();
  }
}

TEST(RedisConnect, ServerGoneAfterTheHandleIsBuilt) {
  FakeServer once("+PONG\r\n");
  RedisOptions o;
  o.idle_check_after = std::chrono::milliseconds(0);
  auto s = open_redis(once.url(), o);
  ASSERT_TRUE(s) << s.error().message();
  once.stop();
  auto job = (*s)->get_job("x", std::nullopt);
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error().kind(), CoreError::Kind::Other);
  EXPECT_TRUE(job.error().message().starts_with("Redis connection error: ")) << job.error().message();
}

class RedisPoolTest : public ::testing::Test {
 protected:
  void SetUp() override { KESTAL_REQUIRE_REDIS(space_); }
  ConnectionPool pool(RedisOptions o = {}) {
    auto u = parse_redis_url(space_.url());
    EXPECT_TRUE(u) << u.error();
    return ConnectionPool(*u, o);
  }
  static std::int64_t client_id(ConnectionPool::Lease& lease) {
    auto r = lease->run({"CLIENT", "ID"});
    EXPECT_TRUE(r) << r.error().message();
    auto n = r ? integer_of(**r) : Result<std::int64_t>(-1);
    return n ? *n : -1;
  }
  RedisKeySpace space_;
};

TEST_F(RedisPoolTest, ConnectionsAreReusedAndConcurrentLeasesAreDistinct) {
  auto p = pool();
  std::int64_t first = 0;
  {
    auto a = p.acquire();
    ASSERT_TRUE(a) << a.error().message();
    first = client_id(*a);
  }
  for (int i = 0; i < 20; ++i) {
    auto again = p.acquire();
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(client_id(*again), first) << "a new connection per operation";
  }
  auto a = p.acquire();
  auto b = p.acquire();
  ASSERT_TRUE(a && b);
  EXPECT_NE(client_id(*a), client_id(*b));
}

TEST_F(RedisPoolTest, BrokenConnectionIsDroppedNotReused) {
  auto p = pool();
  std::int64_t killed = 0;
  {
    auto a = p.acquire();
    ASSERT_TRUE(a) << a.error().message();
    killed = client_id(*a);
    EXPECT_EQ(space_.raw().integer({"CLIENT", "KILL", "ID", std::to_string(killed)}), 1);
    auto r = (*a)->run({"PING"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Redis);
    EXPECT_TRUE((*a)->broken());
  }
  auto b = p.acquire();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_NE(client_id(*b), killed);
}

TEST_F(RedisPoolTest, LongIdleConnectionIsCheckedBeforeReuse) {
  RedisOptions o;
  o.idle_check_after = std::chrono::milliseconds(0);
  auto p = pool(o);
  std::int64_t killed = 0;
  {
    auto a = p.acquire();
    ASSERT_TRUE(a) << a.error().message();
    killed = client_id(*a);
  }
  EXPECT_EQ(space_.raw().integer({"CLIENT", "KILL", "ID", std::to_string(killed)}), 1);
  // The dead idle connection fails its PING and a fresh one serves instead.
  auto b = p.acquire();
  ASSERT_TRUE(b) << b.error().message();
  const auto id = client_id(*b);
  EXPECT_GT(id, 0);
  EXPECT_NE(id, killed);
}

TEST_F(RedisPoolTest, ReadTimeoutEndsABlockedCommand) {
  RedisOptions o;
  o.read_timeout = std::chrono::milliseconds(100);
  auto p = pool(o);
  auto a = p.acquire();
  ASSERT_TRUE(a) << a.error().message();
  // Would block for 5 s; the read timeout gives up long before.
  auto r = (*a)->run({"BLPOP", space_.prefix() + "never", "5"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Redis);
  EXPECT_TRUE((*a)->broken());
}

}  // namespace
}  // namespace kestal::storage::redis
