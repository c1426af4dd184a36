// SQLite paths a pool cannot serve: what a path names, checked against what
// SQLite itself does with it, and the refusal before any connection.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include "assert_ok.hpp"
#include "db_fixtures.hpp"
#include "kestal/db/sqlite_path.hpp"
#include "kestal/db/sqlite_pool.hpp"

namespace kestal::db {
namespace {

using K = SqlitePathKind;

struct PathCase {
  std::string path;  // "{dir}" stands for a fresh temporary folder
  K kind;
  bool opens = true;  // false: SQLite refuses it itself
};

std::string in_dir(std::string path, const std::string& dir) {
  for (auto at = path.find("{dir}"); at != std::string::npos; at = path.find("{dir}", at + dir.size()))
    path.replace(at, 5, dir);
  return path;
}

// Names of shared in-memory databases must not meet another test's.
std::string unique(std::string_view stem) { return fmt::format("{}-{}", stem, ::getpid()); }

const PathCase kPathCases[] = {
    {"{dir}/k.db", K::File},
    {"{dir}/:memory:", K::File},
    {"{dir}/file:x", K::File},
    {"{dir}/k.db?mode=memory", K::File},  // not a URI: '?' is part of the name
    {"", K::Temporary},
    {":memory:", K::Memory},
    {"FILE:{dir}/m", K::File, false},  // the scheme is lower case: a file in a folder "FILE:" that is not there
    {"file:{dir}/u.db", K::File},
    {"file://localhost{dir}/u.db?mode=rwc", K::File},
    {"file:{dir}/u.db?cache=private", K::File},
    {"file:{dir}/frag#?mode=memory", K::File},        // the fragment holds no parameters
    {"file:{dir}/m%3Fmode=memory", K::File},          // a decoded '?' is part of the name
    {"file:{dir}/m?mode=memory&mode=rwc", K::File},  // the last mode counts
    {"file:{dir}/m?mode=rw&mode=memor%00y", K::File, false},
    {"file://elsewhere{dir}/m?mode=memory", K::File, false},
    {"file:", K::Temporary},
    {"file://localhost", K::Temporary},
    {"file:?cache=shared", K::Temporary},
    {"file:%00{dir}/m", K::Temporary},
    {"file::memory:", K::Memory},
    {"file:%3amemory%3A", K::Memory},
    {"file::memory:?cache=private", K::Memory},
    {"file:x?mode=memory", K::Memory},
    {"file:{dir}/m?mode=rwc&mode=memory", K::Memory},
    {"file:{dir}/m?mo%64e=memory#x", K::Memory},
    {"file:{dir}/m?x=1&=mode&mode=memory%00junk", K::Memory},
    {"file:" + unique("kestal-memdb-own") + "?vfs=memdb", K::Memory},
    {"file::memory:?cache=shared", K::SharedMemory},
    {"file:" + unique("kestal-shared") + "?mode=memory&cache=shared", K::SharedMemory},
    {"file:/" + unique("kestal-memdb") + "?vfs=memdb", K::SharedMemory},
};

bool sees_probe(SqliteConnection& c) {
  auto rows = c.query("SELECT name FROM sqlite_master WHERE name = 'probe'", {}, false);
  EXPECT_OK(rows);
  return rows && !rows->empty();
}

TEST(SqlitePathKind, IsWhatSqliteMakesOfThePath) {
  for (const auto& c : kPathCases) {
    testing::TempDir dir;
    const std::string path = in_dir(c.path, dir.path().string());
    SCOPED_TRACE(path);
    EXPECT_EQ(sqlite_path_kind(path), c.kind);
    if (!c.opens) {
      EXPECT_FALSE(SqliteConnection::open(path));
      continue;
    }
    // A table made on one connection: does a second one see it, and does it
    // outlive both?
    bool shared = false;
    {
      auto first = SqliteConnection::open(path);
      ASSERT_OK(first);
      ASSERT_OK((*first)->exec_script("CREATE TABLE probe (x INTEGER)"));
      auto second = SqliteConnection::open(path);
      ASSERT_OK(second);
      shared = sees_probe(**second);
    }
    auto later = SqliteConnection::open(path);
    ASSERT_OK(later);
    const bool lasting = sees_probe(**later);
    switch (c.kind) {
      case K::File: EXPECT_TRUE(shared && lasting); break;
      case K::Temporary:
      case K::Memory: EXPECT_FALSE(shared || lasting); break;
      case K::SharedMemory: EXPECT_TRUE(shared && !lasting); break;
    }
  }
}

TEST(SqlitePoolPath, OnlyAFileOpensAPool) {
  const std::string kInstead =
      "; give the path of a database file instead (one in a temporary folder serves a queue that need not last)";
  const std::string kPrivate =
      ", of which each connection of the pool gets its own, so they would not see each other's tables or jobs";
  const struct {
    std::string path;
    std::string error;  // empty: the pool opens
  } cases[] = {
      {"{dir}/k.db", ""},
      {"file:{dir}/u.db?mode=rwc", ""},
      {"", "config error: the SQLite path \"\" opens a temporary database" + kPrivate + kInstead},
      {":memory:", "config error: the SQLite path \":memory:\" opens an in-memory database" + kPrivate + kInstead},
      {"file:x?mode=memory",
       "config error: the SQLite path \"file:x?mode=memory\" opens an in-memory database" + kPrivate + kInstead},
      {"file::memory:?cache=shared",
       "config error: the SQLite path \"file::memory:?cache=shared\" opens a shared in-memory database, which is "
       "lost whenever the pool holds no connection to it (it replaces its connections as they age), and whose "
       "writers fail at once on each other's locks instead of waiting" +
           kInstead},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const std::string path = in_dir(c.path, dir.path().string());
    SCOPED_TRACE(path);
    PoolOptions options = sqlite_pool_options(2);
    options.connection_timeout = std::chrono::milliseconds(500);
    auto pool = open_sqlite_pool(path, options);
    if (c.error.empty()) {
      ASSERT_OK(pool);
      EXPECT_EQ((*pool)->open_count(), 2u);
      continue;
    }
    ASSERT_FALSE(pool);
    EXPECT_EQ(pool.error().kind(), CoreError::Kind::Config);
    EXPECT_EQ(pool.error().message(), c.error);
  }
}

}  // namespace
}  // namespace kestal::db
