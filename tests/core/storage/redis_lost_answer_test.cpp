// What the caller of a Redis enqueue is told when the answer is late or lost:
// a server of the test's own paused (SIGSTOP) past the wait for the answer at
// points of the call, or the call's connection cut once its write went out.
// Every outcome is the truth: success with the whole batch stored, an error
// with none of it stored, or, when the server cannot be asked in time, an
// error that says the batch may have been stored and how to tell. The store
// waits a second for an answer, so that each case takes a few.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <mutex>
#include <thread>

#include "../../../core/src/storage/redis/pool.hpp"
#include "../../../core/src/storage/redis/redis_storage.hpp"
#include "../../../core/src/storage/redis/script.hpp"
#include "kestal/storage/redis/keys.hpp"
#include "own_redis.hpp"
#include "redis_fixtures.hpp"
#include "thread_wait.hpp"

namespace kestal::storage::redis {
namespace {

using testing::OwnRedis;
using testing::RawRedis;
using testing::waiting_in;
using Clock = std::chrono::steady_clock;
using Jobs = std::vector<Job>;

constexpr auto kReadTimeout = std::chrono::milliseconds(1000);
// Bounds every wait of the test for the call or the server.
constexpr auto kBound = std::chrono::seconds(60);

// One storage call on a thread of its own, which the test watches: where it
// waits, and how it ends.
template <class T = Jobs>
class Call {
 public:
  explicit Call(std::function<Result<T>()> run)
      : thread_([this, run = std::move(run)] {
          tid_ = syscall(SYS_gettid);
          auto r = run();
          std::lock_guard lock(mu_);
          result_.emplace(std::move(r));
          ended_.notify_all();
        }) {}
  ~Call() { thread_.join(); }

  // Once the call waits for an answer on a connection other than `not_fd`:
  // that connection's descriptor. None when the call ended first.
  std::optional<long> reading(long not_fd = -1) {
    const auto deadline = Clock::now() + kBound;
    while (Clock::now() < deadline) {
      {
        std::lock_guard lock(mu_);
        if (result_) return std::nullopt;
      }
      if (auto w = tid_ ? waiting_in(tid_) : std::nullopt;
          w && (w->first == SYS_read || w->first == SYS_recvfrom) && w->second != not_fd)
        return w->second;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "the call neither ended nor waited for an answer within the bound";
    return std::nullopt;
  }

  const Result<T>& result() {
    std::unique_lock lock(mu_);
    if (!ended_.wait_for(lock, kBound, [&] { return result_.has_value(); })) {
      ADD_FAILURE() << "the call did not end within the bound";
      static const Result<T> kNone = std::unexpected(CoreError::other("no result within the bound"));
      return kNone;
    }
    return *result_;
  }

 private:
  std::atomic<long> tid_{0};
  std::mutex mu_;  // guards result_
  std::condition_variable ended_;
  std::optional<Result<T>> result_;
  std::thread thread_;  // last: it starts once the members above exist
};

NewJob request(const std::string& queue, std::optional<std::string> unique = std::nullopt) {
  NewJob r;
  r.queue = queue;
  r.task_name = "t";
  r.payload = Bytes(32, 7);
  r.unique_key = std::move(unique);
  return r;
}

// A way of storing jobs, and how many new jobs it stores on queue `queue`.
struct Kind {
  const char* name;
  std::size_t stores;
  bool unique;
  std::function<Result<Jobs>(RedisStorage&, const std::string& queue)> run;
};

Result<Jobs> batch_of(RedisStorage& s, const std::string& queue, std::size_t n) {
  return s.enqueue_batch(std::vector<NewJob>(n, request(queue)));
}

const std::vector<Kind>& kinds() {
  static const auto& all = *new std::vector<Kind>{
      {"a batch in one call", 3, false, [](RedisStorage& s, const std::string& q) { return batch_of(s, q, 3); }},
      {"a batch of several calls", 1200, false, [](RedisStorage& s, const std::string& q) { return batch_of(s, q, 1200); }},
      {"a lone job", 1, false,  // kinds()[2]
       [](RedisStorage& s, const std::string& q) -> Result<Jobs> {
         KESTAL_TRY_ASSIGN(auto job, s.insert_job(request(q)));
         return Jobs{std::move(job)};
       }},
      // The first key is held by a job stored before (open_warm), the three
      // requests that carry it answered by that job; the other two requests
      // share one new job.
      {"a unique batch", 1, true,  // kinds()[3]
       [](RedisStorage& s, const std::string& q) {
         return s.enqueue_unique_batch(std::vector<NewJob>{request(q, "held"), request(q, "held"), request(q, "held"),
                                                           request(q, "new"), request(q, "new")});
       }},
  };
  return all;
}

// The outcome of a call that stores `jobs` new jobs, `stored` of which the
// server holds once the call's connection is gone: success with all of them
// stored, or an error that says nothing was stored, with none of them.
void expect_true_outcome(const Result<Jobs>& r, std::int64_t stored, std::size_t jobs) {
  if (r) {
    EXPECT_EQ(stored, static_cast<std::int64_t>(jobs)) << "reported stored";
  } else {
    EXPECT_NE(r.error().message().find("nothing of it was stored"), std::string::npos) << r.error().message();
    EXPECT_EQ(stored, 0) << r.error().message();
  }
}

std::vector<std::string> split(const std::string& lines) {
  std::vector<std::string> out;
  for (std::size_t at = 0, end; at < lines.size(); at = end + 1) {
    end = lines.find('\n', at);
    if (end == std::string::npos) end = lines.size();
    if (end > at) out.push_back(lines.substr(at, end - at));
  }
  return out;
}

// The id of the one client of the server other than `raw` (a store's
// connection); "" when there is none.
std::string other_client(RawRedis& raw) {
  const std::string own = std::to_string(raw.integer({"CLIENT", "ID"}));
  std::string other;
  for (const auto& line : split(raw.cmd({"CLIENT", "LIST"}).text)) {
    const std::string id = line.substr(3, line.find(' ') - 3);
    if (id == own) continue;
    EXPECT_TRUE(other.empty()) << "more than one connection of the store";
    other = id;
  }
  return other;
}

class RedisLostAnswerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A write to a connection the server cut fails with EPIPE rather than
    // ending the program, as in the Python interpreter.
    std::signal(SIGPIPE, SIG_IGN);
    KESTAL_REQUIRE_OWN_REDIS(server_);
    raw_ = std::make_unique<RawRedis>(server_.url());
    ASSERT_TRUE(raw_->ok()) << raw_->error_text();
  }
  void TearDown() override { server_.resume(); }

  // A store on the server whose pool holds one connection that has served a
  // batch and a unique batch (its id learned, the scripts loaded), the id of
  // that connection on the server, and the job that holds the unique key
  // "held".
  struct Warm {
    std::shared_ptr<RedisStorage> storage;
    std::string conn_id;
    Job holder;
  };
  Warm open_warm(std::chrono::milliseconds read_timeout = kReadTimeout) {
    RedisOptions o;
    o.read_timeout = read_timeout;
    auto s = RedisStorage::connect(server_.url(), "kestal:", o);
    EXPECT_TRUE(s) << s.error().message();
    if (!s) return {};
    Warm w{*s, {}, {}};
    EXPECT_TRUE(batch_of(*w.storage, "warm", 2));
    NewJob holder = request("holders", "held");
    holder.payload = Bytes(1000, 1);
    auto held = w.storage->enqueue_unique_batch(std::vector<NewJob>{holder});
    EXPECT_TRUE(held) << held.error().message();
    if (held) w.holder = held->front();
    w.conn_id = other_client(*raw_);
    return w;
  }

  // A client of the server that sends CLIENT KILL ID `id` without waiting
  // for the answer (the server may be paused); cut_done() reads it.
  struct Cutter {
    redisContext* c;
    explicit Cutter(std::uint16_t port) : c(redisConnect("127.0.0.1", port)) {}
    ~Cutter() {
      if (c) redisFree(c);
    }
    bool ok() const { return c && !c->err; }
    void cut(const std::string& id) {
      redisAppendCommand(c, "CLIENT KILL ID %s", id.c_str());
      for (int done = 0; !done;) ASSERT_EQ(redisBufferWrite(c, &done), REDIS_OK);
    }
    // How many connections the cut ended.
    long long cut_done() {
      void* r = nullptr;
      EXPECT_EQ(redisGetReply(c, &r), REDIS_OK);
      const long long n = r ? static_cast<redisReply*>(r)->integer : -1;
      if (r) freeReplyObject(r);
      return n;
    }
  };

  // The answer of kinds()[3]: the holder three times, then one new job, of
  // queue `queue`, for the two requests that share a key.
  void expect_unique_answer(const Jobs& r, const Job& holder, const std::string& queue) {
    ASSERT_EQ(r.size(), 5u);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(r[i].id, holder.id);
      EXPECT_EQ(r[i].payload.size(), holder.payload.size());
    }
    EXPECT_EQ(r[3].id, r[4].id);
    EXPECT_EQ(raw_->strings({"SMEMBERS", "kestal:jobs:by_queue:" + queue}), std::vector<std::string>{r[3].id});
  }

  // Once the server has dropped connection `id` (after running, or dropping,
  // what it had of it): the jobs of queue `queue`.
  std::int64_t stored_once_gone(const std::string& id, const std::string& queue) {
    const auto deadline = Clock::now() + kBound;
    while (!raw_->cmd({"CLIENT", "LIST", "ID", id}).text.empty() && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(raw_->cmd({"CLIENT", "LIST", "ID", id}).text.empty()) << "connection " << id << " never went";
    return raw_->integer({"SCARD", "kestal:jobs:by_queue:" + queue});
  }

  OwnRedis server_;
  std::unique_ptr<RawRedis> raw_;
};

// A connection cut by another client once the whole write has gone out,
// while the server is paused: as it resumes, the server mostly runs the write
// and then the cut, which drops its answer; the write is found stored, and
// its caller told so. Should the cut come first (the server reads a write of
// several calls in pieces, and does not always serve its clients in the order
// their bytes came), the caller is told that nothing was stored.
TEST_F(RedisLostAnswerTest, ACutAfterTheWriteWentOutFindsItStored) {
  for (const auto& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    const Warm w = open_warm();
    ASSERT_TRUE(w.storage && !w.conn_id.empty());
    const std::string queue = std::string("cut-") + std::to_string(&kind - kinds().data());
    // The cutter is a client before the pause, so that the server reads its
    // command after the write's (in the order they came).
    Cutter cutter(server_.port());
    ASSERT_TRUE(cutter.ok());
    server_.pause();
    Call<> call([&] { return kind.run(*w.storage, queue); });
    ASSERT_TRUE(call.reading()) << "the call ended while the server was paused";
    cutter.cut(w.conn_id);
    server_.resume();
    EXPECT_EQ(cutter.cut_done(), 1) << "the cut did not find the call's connection";

    const Result<Jobs>& r = call.result();
    const std::int64_t stored = stored_once_gone(w.conn_id, queue);
    expect_true_outcome(r, stored, kind.stores);
    if (!r) continue;
    if (kind.unique) {
      expect_unique_answer(*r, w.holder, queue);
    } else {
      EXPECT_EQ(r->size(), kind.stores);
      EXPECT_EQ(raw_->integer({"SISMEMBER", "kestal:jobs:by_queue:" + queue, r->back().id}), 1);
    }
  }
}

// The server paused before the call and resumed after the wait for the
// answer: while the batch was still being sent (it fills the connection's
// buffers), the call fails and nothing is stored; once it had gone out whole,
// the call asks the server on another connection, and is told, as it
// resumes, whether the batch ran before that connection ended the first.
TEST_F(RedisLostAnswerTest, APausePastTheWaitEndsInTheTruth) {
  struct Case {
    const char* name;
    std::size_t jobs;
    bool sent_whole;
    bool read_at_once;  // by the server, as it resumes
    bool held_back;     // the server runs but holds writes back (CLIENT PAUSE WRITE)
  };
  const std::vector<Case> cases = {
      {"paused while the batch is being sent", 20000, false, false, false},
      {"paused once a batch of one call went out", 3, true, true, false},
      {"paused once a batch of several calls went out", 1200, true, false, false},
      {"writes held back once a batch went out", 1200, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Warm w = open_warm();
    ASSERT_TRUE(w.storage && !w.conn_id.empty());
    const std::string queue = "paused-" + std::to_string(&c - cases.data());
    if (c.held_back) {
      raw_->cmd({"CLIENT", "PAUSE", "60000", "WRITE"});
    } else {
      server_.pause();
    }
    Call<> call([&] { return batch_of(*w.storage, queue, c.jobs); });
    if (c.held_back) {
      // The call asks, and ends the batch's connection, while writes are
      // still held back.
      call.result();
    } else if (c.sent_whole) {
      // Resumed once the wait is over and the call asks the server on
      // another connection.
      const auto sent_on = call.reading();
      ASSERT_TRUE(sent_on) << "the call ended while the server was paused";
      ASSERT_TRUE(call.reading(*sent_on)) << "the call ended without asking the server";
    } else {
      call.result();
    }
    if (c.held_back) {
      raw_->cmd({"CLIENT", "UNPAUSE"});
    } else {
      server_.resume();
    }
    const Result<Jobs>& r = call.result();
    const std::int64_t stored = stored_once_gone(w.conn_id, queue);
    expect_true_outcome(r, stored, c.jobs);
    // Held back, the batch cannot run before the call asks, ending its
    // connection first.
    if (c.held_back) {
      EXPECT_FALSE(r) << "a batch the server held back was reported stored";
    }
    if (!c.sent_whole) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find("while the batch was being sent"), std::string::npos)
          << r.error().message();
    }
    // Read at once as the server resumes, the batch runs before the call
    // asks; read in pieces, it may be ended first.
    if (c.read_at_once) {
      EXPECT_TRUE(r) << r.error().message();
    }
  }
}

// A server that cannot be asked within the bound (paused throughout): the
// error says that the write may have been stored and names the job whose
// existence tells; once the server resumes, that job tells the truth.
TEST_F(RedisLostAnswerTest, AServerOutOfReachPastTheBoundSaysHowToTell) {
  for (const std::size_t jobs : {std::size_t{1}, std::size_t{1200}}) {
    SCOPED_TRACE(jobs);
    const Warm w = open_warm();
    ASSERT_TRUE(w.storage && !w.conn_id.empty());
    const std::string queue = "unreached-" + std::to_string(jobs);
    server_.pause();
    Call<> call([&] { return jobs > 1 ? batch_of(*w.storage, queue, jobs) : kinds()[2].run(*w.storage, queue); });
    const Result<Jobs>& r = call.result();
    server_.resume();
    ASSERT_FALSE(r) << "reported stored by a server that never answered";
    const std::string text = r.error().message();
    const std::string what = jobs > 1 ? "the batch" : "the job";
    ASSERT_NE(text.find(what + " may have been stored; get_job(\""), std::string::npos) << text;
    const auto at = text.find("get_job(\"") + 9;
    const std::string id = text.substr(at, text.find('"', at) - at);
    const std::int64_t stored = stored_once_gone(w.conn_id, queue);
    EXPECT_TRUE(stored == 0 || stored == static_cast<std::int64_t>(jobs)) << stored << " of " << jobs << " stored";
    auto found = w.storage->get_job(id, std::nullopt);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->has_value(), stored > 0) << "get_job(\"" << id << "\") does not tell whether it was stored";
  }
}

// The transaction helper alone, with a write of three calls whose last call
// leaves a receipt and answers four megabytes. Its connection cut while the
// server is paused, the cut sent before the write's last call: as the server
// resumes, the write is dropped (or runs first, when the server reads the
// write's connection first); the helper says which. Its answer past the
// server's limit for a client's pending output: the server runs the write and
// closes the connection instead of answering, and the helper finds the write
// run.
TEST_F(RedisLostAnswerTest, ATransactionWhoseAnswerIsLostIsToldWhetherItRan) {
  static const auto& text = *new std::string(
      "redis.call('RPUSH', ARGV[1], ARGV[2]) "
      "if ARGV[3] == '' then return 1 end "
      "redis.call('SET', ARGV[3], 'stored', 'PX', 60000) "
      "return string.rep('x', 4194304)");
  const Script script(text);
  auto url = parse_redis_url(server_.url());
  ASSERT_TRUE(url) << url.error().message();
  RedisOptions o;
  o.read_timeout = kReadTimeout;
  ConnectionPool pool(*url, o);
  constexpr std::size_t kCalls = 3;
  for (const bool cut : {true, false}) {
    SCOPED_TRACE(cut ? "cut before the last call" : "closed for its answer");
    auto lease = pool.acquire();
    ASSERT_TRUE(lease) << lease.error().message();
    auto id = (*lease)->server_id();
    ASSERT_TRUE(id && id->id) << "the connection's id is unknown";
    const std::string conn_id = std::to_string(*id->id);
    const std::string list = cut ? "cut" : "closed", receipt = list + ":receipt";
    const WriteProof proof{kReadTimeout, receipt, {}, "the write", [] { return std::string("its list tells"); }};
    raw_->cmd({"CONFIG", "SET", "client-output-buffer-limit", cut ? "normal 0 0 0" : "normal 1mb 0 0"});
    Cutter cutter(server_.port());
    ASSERT_TRUE(cutter.ok());
    // Set by the call's thread once it has paused the server and cut; the
    // cutter is then the test's again.
    std::atomic<bool> cut_sent{false};
    Call<Written> call([&] {
      return eval_transaction(**lease, script, kCalls, [&](std::size_t i) -> std::vector<std::string> {
        if (cut && i + 1 == kCalls) {
          // The server has read the calls before this one; paused, it reads
          // the cut and then this call and EXEC, in the order they came.
          const auto deadline = Clock::now() + kBound;
          while (raw_->cmd({"CLIENT", "LIST", "ID", conn_id}).text.find(" multi=2 ") == std::string::npos &&
                 Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          server_.pause();
          cutter.cut(conn_id);
          cut_sent.store(true, std::memory_order_release);
        }
        return {list, std::to_string(i), i + 1 == kCalls ? receipt : ""};
      }, proof);
    });
    if (cut) {
      // The call's thread reads while it waits for the calls to be queued:
      // only once it has cut is its next read the wait for the answer.
      const auto deadline = Clock::now() + kBound;
      while (!cut_sent.load(std::memory_order_acquire) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_TRUE(cut_sent.load(std::memory_order_acquire)) << "the call never reached its last call";
      ASSERT_TRUE(call.reading()) << "the call ended while the server was paused";
      server_.resume();
      EXPECT_EQ(cutter.cut_done(), 1);
    }
    const Result<Written>& r = call.result();
    raw_->cmd({"CONFIG", "SET", "client-output-buffer-limit", "normal 0 0 0"});
    const std::int64_t written = raw_->integer({"LLEN", list});
    if (cut && !r) {
      EXPECT_NE(r.error().message().find("the server, asked again, had not run it: nothing of it was stored"),
                std::string::npos)
          << r.error().message();
      EXPECT_EQ(written, 0);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_TRUE(r->lost);
      EXPECT_EQ(r->receipt, "stored");
      EXPECT_EQ(written, static_cast<std::int64_t>(kCalls));
    }
  }
}

// A batch that the server takes longer to store than the read timeout, with
// no fault at all: its answer is awaited for longer (the read timeout and an
// allowance a job), and comes, on the connection that sent it.
TEST_F(RedisLostAnswerTest, ABatchLongerToStoreThanTheReadTimeoutIsWaitedFor) {
  const Warm w = open_warm(std::chrono::milliseconds(200));
  ASSERT_TRUE(w.storage && !w.conn_id.empty());
  constexpr std::size_t kJobs = 60000;  // some tenths of a second of the server's time
  auto r = batch_of(*w.storage, "long", kJobs);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(raw_->integer({"SCARD", "kestal:jobs:by_queue:long"}), static_cast<std::int64_t>(kJobs));
  EXPECT_FALSE(raw_->cmd({"CLIENT", "LIST", "ID", w.conn_id}).text.empty())
      << "the batch's connection was ended to learn what the answer would have said";
}

// A unique batch whose answer never came: the server paused once the batch
// went out, and resumed once the call asks it again on another connection.
// The server runs the batch first (it reads the new connection's question
// only after accepting it), and the call rebuilds its answer from the
// batch's receipt: the holder of the held key, the one new job.
TEST_F(RedisLostAnswerTest, AUniqueBatchWhoseAnswerNeverCameIsAnsweredFromItsReceipt) {
  const Warm w = open_warm();
  ASSERT_TRUE(w.storage && !w.conn_id.empty());
  server_.pause();
  Call<> call([&] { return kinds()[3].run(*w.storage, "unanswered"); });
  const auto sent_on = call.reading();
  ASSERT_TRUE(sent_on) << "the call ended while the server was paused";
  ASSERT_TRUE(call.reading(*sent_on)) << "the call ended without asking the server";
  server_.resume();
  const Result<Jobs>& r = call.result();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(stored_once_gone(w.conn_id, "unanswered"), 1);
  expect_unique_answer(*r, w.holder, "unanswered");
}

// A server restarted while a write's answer is awaited: the write went out
// to the old server, paused, and the new one is up, its clients numbered
// from 1 again and one of them holding the id of the write's connection,
// before the old one ends with the write unread. The caller is told that
// nothing was stored, and the client that holds that id is left alone.
TEST(RedisRestartTest, AWriteAnsweredByARestartedServerEndsNoOtherClient) {
  std::signal(SIGPIPE, SIG_IGN);
  for (const Kind* kind : {&kinds()[0], &kinds()[2]}) {
    SCOPED_TRACE(kind->name);
    OwnRedis server(OwnRedis::Listen::UnixSocket);
    KESTAL_REQUIRE_OWN_REDIS(server);
    // Clients that come and go before the store's, so that the ids of the
    // new server's first clients (its own checks among them) stay below the
    // id of the write's connection.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(RawRedis(server.url()).ok());
    RedisOptions o;
    // The answer is awaited until the old server ends, however long the new
    // one takes to start.
    o.read_timeout = kBound;
    auto s = RedisStorage::connect(server.url(), "kestal:", o);
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_TRUE(batch_of(**s, "warm", 2));  // its connection learns who it is on the server
    RawRedis old_raw(server.url());
    ASSERT_TRUE(old_raw.ok()) << old_raw.error_text();
    const std::string write_conn = other_client(old_raw);
    ASSERT_FALSE(write_conn.empty());

    server.pause();
    Call<> call([&] { return kind->run(**s, "restarted"); });
    ASSERT_TRUE(call.reading()) << "the call ended while the server was paused";
    ASSERT_TRUE(server.replace()) << server.error();
    std::vector<std::unique_ptr<RawRedis>> others;
    std::int64_t last = 0;
    while (last < std::stoll(write_conn) && others.size() < 1000) {
      others.push_back(std::make_unique<RawRedis>(server.url()));
      ASSERT_TRUE(others.back()->ok()) << others.back()->error_text();
      last = others.back()->integer({"CLIENT", "ID"});
    }
    ASSERT_EQ(std::to_string(last), write_conn) << "no client of the new server took the write connection's id";
    server.end_replaced();

    const Result<Jobs>& r = call.result();
    ASSERT_FALSE(r) << "reported stored by a server that ended before reading it";
    EXPECT_NE(r.error().message().find("nothing of it was stored"), std::string::npos) << r.error().message();
    RawRedis raw(server.url());
    EXPECT_EQ(raw.integer({"SCARD", "kestal:jobs:by_queue:restarted"}), 0);
    EXPECT_FALSE(raw.cmd({"CLIENT", "LIST", "ID", write_conn}).text.empty())
        << "the new server's client " << write_conn << " was ended";
  }
}

}  // namespace
}  // namespace kestal::storage::redis
