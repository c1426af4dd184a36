// Connections of the Redis backend: the pool, timeouts, and the errors of a
// server that cannot be reached or refuses PING.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <latch>
#include <optional>
#include <set>
#include <thread>

#include "../../../core/src/storage/redis/pool.hpp"
#include "kestal/storage/redis/open.hpp"
#include "../../../core/src/storage/redis/redis_storage.hpp"
#include "forked_child.hpp"
#include "log_capture.hpp"
#include "loopback_server.hpp"
#include "own_redis.hpp"
#include "redis_fixtures.hpp"

namespace kestal::storage::redis {
namespace {

using testing::RedisKeySpace;

using testing::LoopbackServer;

std::string url_of(std::uint16_t port) { return "redis://127.0.0.1:" + std::to_string(port); }

// Answers the first command of each client with a fixed reply, then hangs up.
LoopbackServer::Serve answer_once(std::string reply) {
  return [reply = std::move(reply)](int c, LoopbackServer& self) {
    char buf[512];
    if (self.wait_readable(c) && ::read(c, buf, sizeof buf) > 0) (void)!::write(c, reply.data(), reply.size());
  };
}

TEST(RedisConnect, FailuresWhileTheHandleIsBuilt) {
  struct Case {
    const char* name;
    std::string url;
    const char* starts;
  };
  LoopbackServer refuses_ping(answer_once("-ERR not today\r\n"));
  LoopbackServer refuses_without_a_word(answer_once("-\r\n"));
  const std::vector<Case> cases = {
      {"unparsable URL", "127.0.0.1:6379", "Redis connection error: Redis URL did not parse"},
      {"not a Redis URL", "http://127.0.0.1", "Redis connection error: not a Redis URL"},
      {"nobody listens", url_of(testing::refused_port()), "Redis connection error: "},
      {"PING refused", url_of(refuses_ping.port()), "Redis ping failed: ERR not today"},
      {"PING refused without a word", url_of(refuses_without_a_word.port()),
       "Redis ping failed: an error reply without a text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = open_redis(c.url);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), CoreError::Kind::Config);
    EXPECT_TRUE(s.error().text().starts_with(c.starts)) << s.error().text();
  }
}

// A URL's password shows in no error of the connect, whatever failed: the
// URL, the connection, or AUTH (even from a server that quotes what it got).
TEST(RedisConnect, FailuresNeverShowThePassword) {
  struct Case {
    const char* name;
    std::string url;
    const char* says;  // part of the text
  };
  LoopbackServer refuses_auth(answer_once("-WRONGPASS invalid username-password pair\r\n"));
  LoopbackServer quotes_auth(answer_once("-ERR AUTH S3CRET called without any password configured\r\n"));
  const auto at = [](std::uint16_t port) { return "u:S3CRET@127.0.0.1:" + std::to_string(port); };
  const std::vector<Case> cases = {
      {"bad database", "redis://" + at(6379) + "/x", "(redis://u:***@127.0.0.1:6379/x)"},
      {"no scheme", at(6379), "(u:***@127.0.0.1:6379)"},
      {"nobody listens", "redis://" + at(testing::refused_port()), "Redis connection error: "},
      {"AUTH refused", "redis://" + at(refuses_auth.port()), "WRONGPASS"},
      {"AUTH refusal quoting the password", "redis://" + at(quotes_auth.port()), "ERR AUTH *** called"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = open_redis(c.url);
    ASSERT_FALSE(s);
    const std::string text = s.error().message();
    EXPECT_EQ(text.find("S3CRET"), std::string::npos) << text;
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
  }
}

// Opening a connection: the client's or the server's own text, marked
// transient only when the server was not reached or hung up, not when it
// answered with a refusal.
TEST(RedisConnect, OpenSaysWhetherTryingAgainCanHelp) {
  struct Case {
    const char* name;
    std::string url;
    const char* text;  // prefix of text()
    bool transient;
  };
  LoopbackServer refuses_auth(answer_once("-WRONGPASS invalid username-password pair\r\n"));
  LoopbackServer hangs_up(answer_once(""));
  const std::vector<Case> cases = {
      {"nobody listens", url_of(testing::refused_port()), "Connection refused", true},
      {"AUTH refused", "redis://:secret@127.0.0.1:" + std::to_string(refuses_auth.port()),
       "WRONGPASS invalid username-password pair", false},
      {"hangs up during SELECT", url_of(hangs_up.port()) + "/3", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto url = parse_redis_url(c.url);
    ASSERT_TRUE(url) << url.error().message();
    auto conn = Connection::open(*url, RedisOptions{});
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().kind(), CoreError::Kind::Redis);
    EXPECT_FALSE(conn.error().text().empty());
    EXPECT_TRUE(conn.error().text().starts_with(c.text)) << conn.error().text();
    EXPECT_EQ(conn.error().transient(), c.transient) << conn.error().text();
  }
}

TEST(RedisConnect, ServerGoneAfterTheHandleIsBuilt) {
  LoopbackServer once(answer_once("+PONG\r\n"));
  RedisOptions o;
  o.idle_check_after = std::chrono::milliseconds(0);
  auto s = open_redis(url_of(once.port()), o);
  ASSERT_TRUE(s) << s.error().message();
  once.stop();
  auto job = (*s)->get_job("x", std::nullopt);
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error().kind(), CoreError::Kind::Other);
  EXPECT_TRUE(job.error().message().starts_with("Redis connection error: ")) << job.error().message();
}

// A server that went away is tried again only after the backoff's pause, one
// call at a time; the calls in between fail at once, say that the store is
// unreachable, and the outage is logged once.
TEST(RedisConnect, UnreachableServerIsRetriedAfterAPauseAndLoggedOnce) {
  LoopbackServer first(answer_once("+PONG\r\n"));
  const std::uint16_t port = first.port();
  RedisOptions o;
  o.idle_check_after = std::chrono::milliseconds(0);
  o.reconnect.base = std::chrono::hours(1);  // no second attempt within the test
  o.reconnect.cap = std::chrono::hours(1);
  auto s = open_redis(url_of(port), o);
  ASSERT_TRUE(s) << s.error().message();
  first.stop();
  testing::LogCapture logs;
  auto failed = (*s)->get_job("x", std::nullopt);
  ASSERT_FALSE(failed);
  // Back on the same port, but the pause is not over: nobody connects.
  LoopbackServer back(answer_once("+PONG\r\n"), port);
  for (int i = 0; i < 5; ++i) {
    auto job = (*s)->get_job("x", std::nullopt);
    ASSERT_FALSE(job);
    EXPECT_EQ(job.error().message(), failed.error().message());
    EXPECT_TRUE(job.error().store_unreachable());
  }
  EXPECT_EQ(back.accepted(), 0);
  EXPECT_TRUE(failed.error().message().starts_with("Redis connection error: ")) << failed.error().message();
  EXPECT_TRUE(failed.error().store_unreachable());
  EXPECT_EQ(logs.count("warn Redis cannot be reached; reconnecting with backoff: "), 1u);
}

class RedisPoolTest : public ::testing::Test {
 protected:
  void SetUp() override { KESTAL_REQUIRE_REDIS(space_); }
  ConnectionPool pool(RedisOptions o = {}) {
    auto u = parse_redis_url(space_.url());
    EXPECT_TRUE(u) << u.error().message();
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

// Sets and reads back keys of its own on `lease`; the first answer that is not
// its own ("" when all are).
std::string round_trips(ConnectionPool::Lease& lease, const std::string& prefix, int count) {
  for (int i = 0; i < count; ++i) {
    const std::string key = prefix + std::to_string(i);
    auto set = lease->run({"SET", key, key});
    if (!set) return set.error().message();
    auto got = lease->run({"GET", key});
    if (!got) return got.error().message();
    auto text = text_of(**got);
    if (!text || *text != key) return "asked for " + key + ", got another answer";
  }
  return "";
}

// A pool used, then a fork, while another thread of the parent is inside a
// transaction (MULTI, its commands queued). The child opens connections of
// its own, each process gets the answers to its own commands while both work
// at once, and the child, ending with its pool destroyed and the lease its
// forking thread held given back, ends none of the parent's connections: the
// parent goes on with all three and the transaction executes whole.
TEST_F(RedisPoolTest, AChildOfForkUsesConnectionsOfItsOwnAndEndsNoneOfItsParents) {
  auto u = parse_redis_url(space_.url());
  ASSERT_TRUE(u) << u.error().message();
  auto p = std::make_unique<ConnectionPool>(*u, RedisOptions{});
  std::optional<ConnectionPool::Lease> held;
  std::optional<ConnectionPool::Lease> other;
  {
    auto a = p->acquire();
    auto b = p->acquire();
    ASSERT_TRUE(a && b);
    held.emplace(std::move(*a));
    other.emplace(std::move(*b));
  }
  const auto held_id = client_id(*held);
  const auto idle_id = client_id(*other);

  std::latch inside(1);
  std::atomic<bool> forked{false};
  std::atomic<std::int64_t> busy_id{0};
  std::string executed = "not run";
  const std::string key = space_.prefix() + "in-transaction";
  std::thread writer([&] {
    auto lease = p->acquire();
    if (!lease) {
      executed = lease.error().message();
      inside.count_down();
      return;
    }
    busy_id = client_id(*lease);
    auto multi = (*lease)->run({"MULTI"});
    auto one = (*lease)->run({"INCR", key});
    inside.count_down();
    testing::wait_for_flag(forked);
    auto two = (*lease)->run({"INCR", key});
    auto exec = (*lease)->run({"EXEC"});
    executed = multi && one && two && exec ? "" : "the parent's transaction failed";
  });
  inside.wait();
  other.reset();

  testing::ForkedChild child([&]() -> std::string {
    {
      auto lease = p->acquire();
      if (!lease) return lease.error().message();
      const auto id = client_id(*lease);
      if (id == held_id || id == idle_id || id == busy_id.load()) return "the child was handed its parent's connection";
      if (auto wrong = round_trips(*lease, space_.prefix() + "child:", 200); !wrong.empty()) return wrong;
    }
    held.reset();
    p.reset();
    return "";
  });
  {
    auto lease = p->acquire();
    ASSERT_TRUE(lease) << lease.error().message();
    EXPECT_EQ(client_id(*lease), idle_id);
    EXPECT_EQ(round_trips(*lease, space_.prefix() + "parent:", 200), "");
  }
  const auto report = child.wait();
  forked.store(true);
  writer.join();
  ASSERT_TRUE(report.ok()) << report.describe();
  EXPECT_EQ(executed, "");
  EXPECT_EQ(space_.raw().get(key), std::optional<std::string>("2"));

  EXPECT_EQ(client_id(*held), held_id);
  auto lease = p->acquire();
  auto next = p->acquire();
  ASSERT_TRUE(lease && next);
  EXPECT_EQ(std::set({client_id(*lease), client_id(*next)}), std::set({idle_id, busy_id.load()}));
  const std::string clients = space_.raw().cmd({"CLIENT", "LIST"}).text;
  for (const auto id : {held_id, idle_id, busy_id.load()})
    EXPECT_NE(clients.find("id=" + std::to_string(id) + " "), std::string::npos) << clients;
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

// A server that stops answering (a server of the test's own, paused): a call
// gives up after the socket's timeout and says that the read timed out and
// after how long, whatever the kind of call, where the client gives only its
// errno's text; the failure is transient (the server may come back) and the
// connection is not used again.
TEST(RedisReadTimeout, ACallThatTimesOutSaysAfterHowLong) {
  testing::OwnRedis server;
  KESTAL_REQUIRE_OWN_REDIS(server);
  auto url = parse_redis_url(server.url());
  ASSERT_TRUE(url) << url.error().message();
  RedisOptions o;
  o.read_timeout = std::chrono::milliseconds(200);
  auto done = [](const auto& r) -> Result<void> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  auto sent_then = [](Connection& c, auto read) -> Result<void> {
    if (auto s = c.send(Command{"PING"}); !s) return s;
    return read(c);
  };
  struct Case {
    const char* name;
    std::function<Result<void>(Connection&)> call;
    const char* waited;
  };
  const std::vector<Case> cases = {
      {"a command", [&](Connection& c) { return done(c.run({"PING"})); }, "200"},
      {"a pipeline", [&](Connection& c) { return done(c.pipeline({{"PING"}, {"PING"}})); }, "200"},
      {"the replies of commands sent before",
       [&](Connection& c) { return sent_then(c, [&](Connection& k) { return done(k.read_replies(1)); }); }, "200"},
      {"a reply awaited longer than the read timeout",
       [&](Connection& c) {
         return sent_then(c, [&](Connection& k) { return done(k.read_replies(1, std::chrono::milliseconds(300))); });
       },
       "300"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = Connection::open(*url, o);
    ASSERT_TRUE(conn) << conn.error().message();
    server.pause();
    auto r = c.call(**conn);
    server.resume();
    ASSERT_FALSE(r) << "answered by a paused server";
    EXPECT_EQ(r.error().message(),
              std::string("redis error: reading the server's answer timed out after ") + c.waited + " ms");
    EXPECT_TRUE(r.error().transient());
    EXPECT_TRUE((*conn)->broken());
  }
  {
    SCOPED_TRACE("the database chosen as the connection opens");
    auto in_db = *url;
    in_db.db = 1;
    server.pause();
    auto conn = Connection::open(in_db, o);
    server.resume();
    ASSERT_FALSE(conn) << "opened on a paused server";
    EXPECT_EQ(conn.error().message(), "redis error: reading the server's answer timed out after 200 ms");
    EXPECT_TRUE(conn.error().transient());
  }
  {
    SCOPED_TRACE("an operation of the store");
    auto store = storage::open_redis(server.url(), o);
    ASSERT_TRUE(store) << store.error().message();
    server.pause();
    auto purged = (*store)->purge_queue("q");
    server.resume();
    ASSERT_FALSE(purged) << "answered by a paused server";
    EXPECT_NE(purged.error().message().find("reading the server's answer timed out after 200 ms"), std::string::npos)
        << purged.error().message();
  }
}

}  // namespace
}  // namespace kestal::storage::redis
