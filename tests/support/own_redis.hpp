// A Redis server of the test's own, for the tests that pause it (SIGSTOP and
// SIGCONT) or cut its connections, which they may never do to a server other
// tests share: redis-server on a free loopback port, keeping nothing on disk
// unless asked to (Keep), its files in a temporary folder; killed and removed
// at the end.
//
//   OwnRedis server;
//   KESTAL_REQUIRE_OWN_REDIS(server);       // skip, or fail under CI
//   auto s = storage::open_redis(server.url());
//   server.pause();  ...  server.resume();
//
// Like the servers the test command starts, it leaves its process id in the
// run's folder (KESTAL_TEST_RUN), so that the run ends it should the test
// program die first. Every wait is bounded.
//
// On a Unix socket (OwnRedis::Listen::UnixSocket) it can be restarted with
// the new server up before the old one ends, which a port cannot do:
//
//   OwnRedis server(OwnRedis::Listen::UnixSocket);
//   server.replace();       // new connections reach a new server
//   server.end_replaced();  // the old one ends, and its connections with it
//
// One that keeps its data on disk (OwnRedis::Keep) is killed and started
// again from its files, as a server that crashes and restarts is:
//
//   OwnRedis server(OwnRedis::Listen::UnixSocket, OwnRedis::Keep::EveryWrite);
//   server.restart();       // SIGKILL, then a new server from its append-only file
#pragma once

#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <signal.h>
#include <spawn.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "db_fixtures.hpp"
#include "loopback_server.hpp"
#include "socket_path.hpp"

extern char** environ;

namespace kestal::testing {

class OwnRedis {
 public:
  // Seconds a server is given to start on a busy machine.
  static constexpr int kStartSeconds = 60;

  enum class Listen { Tcp, UnixSocket };
  // What it keeps on disk: nothing; the RDB file a SAVE writes (and no save
  // of its own); or an append-only file written and synced at every write.
  enum class Keep { Nothing, Snapshot, EveryWrite };

  explicit OwnRedis(Listen listen = Listen::Tcp, Keep keep = Keep::Nothing) : listen_(listen), keep_(keep) {
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestal-redis-XXXXXX";
    if (!::mkdtemp(folder.data())) {
      error_ = "cannot make a folder for the server under " + folder;
      return;
    }
    folder_ = folder;
    if (listen_ == Listen::UnixSocket) socket_ = SocketPath(folder_, "redis.sock");
    // A free port may be taken before the server binds it: a few tries.
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) start();
  }
  ~OwnRedis() {
    end_replaced();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!folder_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(folder_, ignored);
    }
  }
  OwnRedis(const OwnRedis&) = delete;
  OwnRedis& operator=(const OwnRedis&) = delete;

  bool ok() const { return pid_ > 0; }
  bool missing() const { return missing_; }
  const std::string& error() const { return error_; }
  std::uint16_t port() const { return port_; }
  std::string url() const {
    if (listen_ == Listen::UnixSocket) return "unix://" + socket_path();
    return "redis://127.0.0.1:" + std::to_string(port_) + "/0";
  }

  void pause() { ::kill(pid_, SIGSTOP); }
  void resume() { ::kill(pid_, SIGCONT); }

  // Starts another server on the socket while this one runs on: the new one
  // takes the socket's path over (a server removes what is there before it
  // listens), so connections made from now on reach it, while those made
  // before stay with the old one until end_replaced(). False when it did not
  // start (error() says why); the old one is then still the server.
  bool replace() {
    if (listen_ != Listen::UnixSocket || replaced_ > 0) {
      error_ = "only a server on a Unix socket is replaced, once";
      return false;
    }
    const pid_t old = pid_;
    pid_ = -1;
    start();
    if (pid_ <= 0) {
      pid_ = old;
      return false;
    }
    replaced_ = old;
    return true;
  }
  // Kills the server (SIGKILL: it writes nothing more) and starts a new one
  // on the same port or socket and folder, which loads what the old one kept
  // there (Keep). False when it did not start (error() says why).
  bool restart() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    start(true);
    return pid_ > 0;
  }

  // Ends the server that replace() took the socket from (SIGKILL, which
  // ends a paused one too), dropping its connections.
  void end_replaced() {
    if (replaced_ <= 0) return;
    ::kill(replaced_, SIGKILL);
    ::waitpid(replaced_, nullptr, 0);
    replaced_ = -1;
  }

 private:
  const std::string& socket_path() const { return socket_.path(); }

  // `again`: on the port it had (a restart), not a new one.
  void start(bool again = false) {
    const std::string log = folder_ + "/server.log";
    std::vector<std::string> words = {"redis-server", "--dir", folder_, "--save", "", "--logfile", log};
    if (keep_ == Keep::EveryWrite)
      words.insert(words.end(), {"--appendonly", "yes", "--appendfsync", "always"});
    else
      words.insert(words.end(), {"--appendonly", "no"});
    if (listen_ == Listen::UnixSocket) {
      if (!socket_.error().empty()) {
        error_ = "no path for the server's socket: " + socket_.error();
        return;
      }
      words.insert(words.end(), {"--port", "0", "--unixsocket", socket_path()});
    } else {
      if (!again || port_ == 0) port_ = refused_port();
      words.insert(words.end(), {"--port", std::to_string(port_), "--bind", "127.0.0.1"});
    }
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t io;
    posix_spawn_file_actions_init(&io);
    for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&io, fd, "/dev/null", O_RDWR, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "redis-server", &io, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&io);
    if (spawned != 0) {
      missing_ = true;
      error_ = "redis-server could not be started (is it on PATH?)";
      return;
    }
    record_in_run(pid);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStartSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) {
        error_ = "redis-server exited at its start: " + tail(log);
        return;
      }
      if (serves(pid)) {
        pid_ = pid;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    error_ = "redis-server did not serve within " + std::to_string(kStartSeconds) + " s: " + tail(log);
  }

  // Whether the server on the port or socket answers as process `pid`, its
  // data loaded: another test's server may hold a port that was free a
  // moment ago, and the server being replaced holds the socket until its
  // successor takes it (paused, it answers nothing: each look waits a while,
  // then another).
  bool serves(pid_t pid) const {
    const timeval look{1, 0};
    redisContext* c = listen_ == Listen::UnixSocket ? redisConnectUnixWithTimeout(socket_path().c_str(), look)
                                                    : redisConnectWithTimeout("127.0.0.1", port_, look);
    if (!c || c->err || redisSetTimeout(c, look) != REDIS_OK) {
      if (c) redisFree(c);
      return false;
    }
    auto* r = static_cast<redisReply*>(redisCommand(c, "INFO"));
    bool ours = false;
    if (r && r->type == REDIS_REPLY_STRING) {
      const std::string info(r->str, r->len);
      ours = info.find("process_id:" + std::to_string(pid) + "\r") != std::string::npos &&
             info.find("\nloading:0\r") != std::string::npos;
    }
    if (r) freeReplyObject(r);
    redisFree(c);
    return ours;
  }

  // The pid file the run's end reads: "<run>/servers/redis-<pid>.pid" holding
  // the id and the process's start time.
  static void record_in_run(pid_t pid) {
    const char* run = std::getenv("KESTAL_TEST_RUN");
    if (!run || !*run) return;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return;
    std::istringstream words(text.substr(close + 1));
    std::vector<std::string> fields;
    for (std::string w; words >> w;) fields.push_back(w);
    if (fields.size() < 20) return;
    const std::string& started = fields[19];  // clock ticks since boot
    std::error_code ignored;
    const std::filesystem::path folder = std::filesystem::path(run) / "servers";
    std::filesystem::create_directory(folder, ignored);
    std::ofstream(folder / ("redis-" + std::to_string(pid) + ".pid")) << pid << " " << started << "\n";
  }

  static std::string tail(const std::string& path) {
    std::ifstream f(path);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
  }

  const Listen listen_;
  const Keep keep_;
  std::string folder_;
  SocketPath socket_;  // on a Unix socket
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  pid_t replaced_ = -1;  // the server replace() took the socket from, until it ends
  bool missing_ = false;
  std::string error_;
};

// Skips when redis-server is not installed (fails under CI); a server that
// is installed must start.
#define KESTAL_REQUIRE_OWN_REDIS(server)                                         \
  do {                                                                           \
    if ((server).missing()) {                                                    \
      if (::kestal::testing::running_in_ci())                                    \
        GTEST_FAIL() << (server).error();                                        \
      else                                                                       \
        GTEST_SKIP() << (server).error();                                        \
    }                                                                            \
    ASSERT_TRUE((server).ok()) << (server).error();                              \
  } while (0)

}  // namespace kestal::testing
