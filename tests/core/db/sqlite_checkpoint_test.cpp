// Who checkpoints a pool's WAL: the pool's checkpointer, not the writer whose
// commit made it long; the writer itself only past the bound, or in a child
// of fork(). The WAL stays bounded, and closing the pool leaves nothing open.
//
// A checkpoint that copied pages syncs the database file; a commit in WAL mode
// never does. So a VFS over the default one counts the syncs of database files
// by the thread that made them: a writer's count says whether its commits
// checkpointed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "assert_ok.hpp"
#include "db_fixtures.hpp"
#include "forked_child.hpp"
#include "kestal/db/fork_hold.hpp"
#include "kestal/db/sqlite_checkpointer.hpp"
#include "kestal/db/sqlite_pool.hpp"
#include "kestal/db/stop_check.hpp"
#include "kestal/db/wait_limit.hpp"

namespace kestal::db {
namespace {

constexpr const char* kCountingVfs = "kestal-counting-syncs";
thread_local int t_db_syncs = 0;     // database file syncs by this thread
std::atomic<int> g_db_syncs{0};      // ... by any thread
sqlite3_vfs* g_base = nullptr;
const sqlite3_io_methods* g_base_methods = nullptr;
sqlite3_io_methods g_counting_methods;

// While `holding`, a pass of a checkpointer's stops at its sync of the
// database file until the test lets it go (or a while has passed).
struct HeldPasses {
  std::mutex mu;
  std::condition_variable cv;
  bool holding = false;
  int held = 0;  // passes that stopped so
};
HeldPasses g_passes;

bool on_checkpointer_thread() {
  char name[16] = {};
  return pthread_getname_np(pthread_self(), name, sizeof name) == 0 &&
         std::strcmp(name, SqliteCheckpointer::kThreadName) == 0;
}

void hold_passes(bool hold) {
  {
    std::lock_guard lock(g_passes.mu);
    g_passes.holding = hold;
    g_passes.held = 0;
  }
  g_passes.cv.notify_all();
}

bool a_pass_held() {
  std::unique_lock lock(g_passes.mu);
  return g_passes.cv.wait_for(lock, std::chrono::seconds(20), [] { return g_passes.held > 0; });
}

int counting_sync(sqlite3_file* f, int flags) {
  ++t_db_syncs;
  g_db_syncs.fetch_add(1);
  if (on_checkpointer_thread()) {
    std::unique_lock lock(g_passes.mu);
    if (g_passes.holding) {
      ++g_passes.held;
      g_passes.cv.notify_all();
      g_passes.cv.wait_for(lock, std::chrono::seconds(30), [] { return !g_passes.holding; });
    }
  }
  return g_base_methods->xSync(f, flags);
}

// The base VFS's file as it is, with its own methods but for xSync.
int counting_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
  const int rc = g_base->xOpen(g_base, name, f, flags, out);
  if (rc != SQLITE_OK || !(flags & SQLITE_OPEN_MAIN_DB) || f->pMethods == nullptr) return rc;
  static std::once_flag copied;
  std::call_once(copied, [&] {
    g_base_methods = f->pMethods;
    g_counting_methods = *f->pMethods;
    g_counting_methods.xSync = counting_sync;
  });
  if (f->pMethods == g_base_methods) f->pMethods = &g_counting_methods;
  return rc;
}

void register_counting_vfs() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_base = sqlite3_vfs_find(nullptr);
    static sqlite3_vfs vfs = *g_base;
    vfs.zName = kCountingVfs;
    vfs.xOpen = counting_open;
    vfs.pNext = nullptr;
    sqlite3_vfs_register(&vfs, 0);
  });
}

// A commit writes this many bytes: a few pages.
constexpr int kRowBytes = 16'000;

class SqliteCheckpointTest : public ::testing::Test {
 protected:
  void SetUp() override { register_counting_vfs(); }

  std::string uri() const { return "file:" + dir_.file(name_) + "?vfs=" + kCountingVfs; }
  std::string wal() const { return dir_.file(name_ + "-wal"); }

  std::shared_ptr<SqlitePool> build(std::uint32_t size) {
    auto p = open_sqlite_pool(uri(), sqlite_pool_options(size));
    EXPECT_OK(p);
    if (!p) return nullptr;
    auto c = (*p)->get();
    EXPECT_OK(c);
    if (c) {
      EXPECT_OK((*c)->exec_script("CREATE TABLE t (who TEXT, b BLOB)"));
    }
    return *p;
  }

  // A word of the header of the WAL's index (the "-shm" file), 0 before
  // there is one.
  long wal_index_word(off_t offset) const {
    std::uint32_t word = 0;
    const int fd = ::open(dir_.file(name_ + "-shm").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    if (::pread(fd, &word, sizeof word, offset) != static_cast<ssize_t>(sizeof word)) word = 0;
    ::close(fd);
    return static_cast<long>(word);
  }
  // The pages in the WAL now (the last commit's frame), and those of them
  // copied into the database file (in the checkpoint information that
  // follows the index's two headers).
  long wal_pages() const { return wal_index_word(16); }
  long wal_pages_copied() const { return wal_index_word(96); }

  // One transaction of one row.
  static std::string commit(SqliteConnection& c, const char* who) {
    const Param binds[] = {sql::text(who), sql::int4(kRowBytes)};
    auto r = transaction(c, TxMode::Immediate, [&](SqliteConnection& tx) -> Result<void> {
      KESTAL_TRY(tx.execute("INSERT INTO t VALUES (?, zeroblob(?))", binds));
      return {};
    });
    return r ? "" : r.error().message();
  }

  static std::int64_t rows_of(SqliteConnection& c, const char* who) {
    const Param binds[] = {sql::text(who)};
    auto r = c.query("SELECT count(*) FROM t WHERE who = ?", binds, false);
    return r ? (*r)[0].i64(0).value_or(-1) : -1;
  }

  // Commits until the WAL has grown past `pages` from below (a WAL that has
  // not started over since it was last that long grows on first); the first
  // failure, or "". `longest` keeps the most pages the WAL held after any.
  std::string commit_past(SqliteConnection& c, const char* who, long pages, int& commits, long& longest) {
    bool below = wal_pages() <= pages;
    for (int bound = 0; bound < 10'000; ++bound) {
      if (auto e = commit(c, who); !e.empty()) return e;
      ++commits;
      const long now = wal_pages();
      longest = std::max(longest, now);
      if (now > pages && below) return "";
      below = below || now <= pages;
    }
    return "the WAL never grew that long";
  }

  // Waits until the WAL has been copied whole, at most a while.
  void wait_until_copied() const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (wal_pages_copied() != wal_pages() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  testing::TempDir dir_;
  std::string name_ = "c.db";  // the database's file in dir_
};

// The checkpointers' threads of this process.
int checkpointer_threads() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == SqliteCheckpointer::kThreadName) ++n;
  }
  return n;
}

// Files of `dir` this process has open.
int files_open_in(const std::filesystem::path& dir) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with(dir.string())) ++n;
  }
  return n;
}

// A writer that takes the WAL past the checkpoint size again and again never
// checkpoints it: each time, the pool's checkpointer does, on a thread of its
// own, before the WAL reaches the bound, and the WAL starts over. Every row is
// stored; once the pool is gone no thread of it is left, no file of the
// database is open, and the last close has checkpointed the WAL away.
TEST_F(SqliteCheckpointTest, AWritersCommitsLeaveTheCheckpointsToThePool) {
  constexpr int kRounds = 3;
  int commits = 0;
  long longest = 0;
  {
    auto pool = build(2);
    ASSERT_TRUE(pool);
    auto c = pool->get();
    ASSERT_OK(c);
    const int writer_syncs = t_db_syncs;
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(round);
      ASSERT_EQ(commit_past(**c, "writer", SqliteCheckpointer::kWakeAt, commits, longest), "");
      // The checkpointer catches up; the WAL starts over at the next commit.
      wait_until_copied();
      EXPECT_EQ(wal_pages_copied(), wal_pages()) << "the WAL was not checkpointed";
      EXPECT_EQ(t_db_syncs - writer_syncs, 0) << "the writer checkpointed";
      if (HasFailure()) break;
    }
    EXPECT_LT(longest, SqliteCheckpointer::kInlineAt);
    EXPECT_EQ(rows_of(**c, "writer"), commits);
    EXPECT_EQ(checkpointer_threads(), 1);
  }
  EXPECT_EQ(checkpointer_threads(), 0);
  EXPECT_EQ(files_open_in(dir_.path()), 0);
  EXPECT_FALSE(std::filesystem::exists(wal()));
}

// A writer that commits without a pause, one page a commit, keeps the WAL
// past the checkpoint size: each pass of the checkpointer copies what was
// committed before it began, and the WAL starts over only when a pass happens
// to catch up. Its commits ask the checkpointer for a pass again only once
// the WAL has grown a few hundred pages since the last ask: never at every
// commit, which would run passes back to back (as many as their syncs' time
// lets run), each copying a few pages for two syncs of its own. The passes
// run (each syncs the database file once) are among those asked.
TEST_F(SqliteCheckpointTest, AWriterAsksTheCheckpointerForAPassOnceEveryFewHundredPages) {
  constexpr int kCommits = 3'800;  // below the bound, from an empty WAL
  auto pool = build(1);
  ASSERT_TRUE(pool);
  auto c = pool->get();
  ASSERT_OK(c);
  ASSERT_OK((*c)->exec_script("INSERT INTO t VALUES ('writer', x'00')"));
  const int writer_syncs = t_db_syncs;
  const int all_syncs = g_db_syncs;
  const std::uint64_t asked = SqliteCheckpointer::passes_asked();
  long written = 0;  // pages the commits added to the WAL
  long before = wal_pages();
  for (int i = 0; i < kCommits; ++i) {
    const Param binds[] = {sql::int4(i)};
    auto r = transaction(**c, TxMode::Immediate, [&](SqliteConnection& tx) -> Result<void> {
      KESTAL_TRY(tx.execute("UPDATE t SET b = ? WHERE who = 'writer'", binds));
      return {};
    });
    ASSERT_OK(r);
    const long now = wal_pages();
    written += now >= before ? now - before : now;  // less: it started over
    before = now;
  }
  const auto asks = static_cast<long>(SqliteCheckpointer::passes_asked() - asked);
  const int passes = g_db_syncs - all_syncs - (t_db_syncs - writer_syncs);
  EXPECT_EQ(t_db_syncs - writer_syncs, 0) << "the writer checkpointed";
  ASSERT_GT(written, SqliteCheckpointer::kWakeAt) << "the WAL never grew past the checkpoint size";
  EXPECT_LT(written, SqliteCheckpointer::kInlineAt);
  EXPECT_GE(asks, 1);
  EXPECT_LE(asks, written / SqliteCheckpointer::kWakeEvery) << "over " << written << " pages written";
  EXPECT_LE(passes, asks);
}

// While the checkpointer cannot keep up (held before a fork, with the
// forking thread writing on; or behind a writer that commits without a
// pause, so that its passes never copy the whole WAL), a writer's commits
// leave the WAL to grow past the checkpoint size, and checkpoint it
// themselves at the bound, once the checkpointer's pass under way is over:
// it never grows more than one commit past the bound.
TEST_F(SqliteCheckpointTest, AWriterCheckpointsItselfOnlyAtTheBound) {
  struct Case {
    const char* what;
    bool held;
  };
  const Case cases[] = {{"the checkpointer held", true}, {"a writer without a pause", false}};
  constexpr int kCommits = 1'200;  // some 6,000 pages
  auto pool = build(1);
  ASSERT_TRUE(pool);
  auto c = pool->get();
  ASSERT_OK(c);
  int commits = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const int writer_syncs = t_db_syncs;
    long longest = 0;
    long first_checkpoint_at = 0;  // the WAL's pages after the writer's first checkpoint
    if (k.held) hold_before_fork();
    for (int i = 0; i < kCommits; ++i) {
      ASSERT_EQ(commit(**c, "writer"), "");
      ++commits;
      const long now = wal_pages();
      longest = std::max(longest, now);
      if (first_checkpoint_at == 0 && t_db_syncs != writer_syncs) first_checkpoint_at = now;
    }
    if (k.held) {
      end_hold_after_fork();
      EXPECT_GT(first_checkpoint_at, 0) << "the writer never checkpointed";
    }
    if (first_checkpoint_at > 0) {
      EXPECT_GE(first_checkpoint_at, SqliteCheckpointer::kInlineAt);
    }
    EXPECT_LE(longest, SqliteCheckpointer::kInlineAt + 8);
  }
  EXPECT_EQ(rows_of(**c, "writer"), commits);
}

// A commit that finds the WAL at the bound while the checkpointer's pass is
// under way waits for that pass; a stopping worker's end of its thread's
// waits, or a stop of its caller, ends that wait: the commit is stored and
// returns with the pass still under way, the WAL left to it.
TEST_F(SqliteCheckpointTest, AStopEndsACommitsWaitForTheCheckpointersPass) {
  // The caller's stop, asked once the WAL has reached the bound: after the
  // commit that took it there went out.
  struct StopAtTheBound final : StopCheck {
    std::function<bool()> at_bound;
    bool stop_requested() override { return at_bound(); }
  };
  const auto at_bound = [this] { return wal_pages() >= SqliteCheckpointer::kInlineAt; };
  const char* const cases[] = {"the thread's waits ended", "the caller's stop"};
  for (const std::string what : cases) {
    SCOPED_TRACE(what);
    name_ = what == cases[0] ? "limit.db" : "stop.db";
    auto pool = build(1);
    ASSERT_TRUE(pool);
    auto c = pool->get();
    ASSERT_OK(c);
    int commits = 0;
    long longest = 0;
    // The checkpointer's pass begins past the checkpoint size, and stays.
    hold_passes(true);
    ASSERT_EQ(commit_past(**c, "writer", SqliteCheckpointer::kWakeAt, commits, longest), "");
    ASSERT_TRUE(a_pass_held()) << "the checkpointer began no pass";
    const std::uint64_t cut = SqliteCheckpointer::pass_waits_cut();
    auto limit = std::make_shared<WaitLimit>();
    StopAtTheBound stop;
    stop.at_bound = at_bound;
    std::atomic<bool> done{false};
    // The worker's stop: the end of its waits set from another thread once
    // the WAL is at the bound.
    std::thread stopping;
    if (what == cases[0]) {
      stopping = std::thread([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done && !at_bound() && std::chrono::steady_clock::now() < end)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        limit->end_by(std::chrono::steady_clock::now());
      });
    }
    {
      ScopedWaitLimit waits(what == cases[0] ? limit : nullptr);
      ScopedStopCheck check(what == cases[0] ? nullptr : &stop);
      // Up to the first commit that finds the WAL at the bound.
      EXPECT_EQ(commit_past(**c, "writer", SqliteCheckpointer::kInlineAt - 1, commits, longest), "");
    }
    done = true;
    if (stopping.joinable()) stopping.join();
    EXPECT_EQ(SqliteCheckpointer::pass_waits_cut() - cut, 1u) << "the commit waited out the pass";
    EXPECT_EQ(wal_pages_copied(), 0) << "the pass was not under way";
    hold_passes(false);
    EXPECT_EQ(rows_of(**c, "writer"), commits);
  }
}

// A child of fork() uses the pool it inherited as any: it writes past the
// checkpoint size and checkpoints the WAL itself, starting no thread; the
// parent's checkpointer goes on after the fork, with a connection opened
// anew, and every row of both is stored.
TEST_F(SqliteCheckpointTest, AForkChildCheckpointsItselfAndTheParentsCheckpointerGoesOn) {
  auto pool = build(2);
  ASSERT_TRUE(pool);
  int commits = 0;
  long longest = 0;
  {
    auto c = pool->get();
    ASSERT_OK(c);
    ASSERT_EQ(commit_past(**c, "parent", SqliteCheckpointer::kWakeAt, commits, longest), "");
  }
  // The checkpointer has started by now. Its checkpoint is let end before
  // the fork: one of the parent's running beside the child's commits would
  // make theirs find the WAL busy, and skip, as SQLite's own do.
  wait_until_copied();
  ASSERT_EQ(wal_pages_copied(), wal_pages()) << "the parent's checkpointer did not checkpoint";
  hold_before_fork();
  testing::ForkedChild child([&]() -> std::string {
    auto c = pool->get();
    if (!c) return c.error().message();
    const int syncs = t_db_syncs;
    int written = 0;
    for (int i = 0; i < 2 * SqliteCheckpointer::kWakeAt / 4; ++i, ++written)
      if (auto e = commit(**c, "child"); !e.empty()) return e;
    if (t_db_syncs == syncs) return "the child's commits did not checkpoint";
    if (checkpointer_threads() != 0) return "the child started a checkpointer";
    if (rows_of(**c, "child") != written) return "the child's rows are not all there";
    return "";
  });
  end_hold_after_fork();
  const auto report = child.wait();
  ASSERT_TRUE(report.ok()) << report.describe();
  auto c = pool->get();
  ASSERT_OK(c);
  const int writer_syncs = t_db_syncs;
  ASSERT_EQ(commit_past(**c, "parent", SqliteCheckpointer::kWakeAt, commits, longest), "");
  wait_until_copied();
  EXPECT_EQ(wal_pages_copied(), wal_pages());
  EXPECT_EQ(t_db_syncs - writer_syncs, 0);
  EXPECT_EQ(rows_of(**c, "parent"), commits);
  EXPECT_EQ(rows_of(**c, "child"), 2 * SqliteCheckpointer::kWakeAt / 4);
}

}  // namespace
}  // namespace kestal::db
