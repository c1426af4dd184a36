// What an SQLite database path names, read as SQLite reads it, and the rule
// that a pool of connections needs a database file they all share.
//
//   if (auto fit = check_pool_path(path); !fit) return std::unexpected(fit.error());
#pragma once

#include <string_view>

#include "kestal/model/error.hpp"

namespace kestal::db {

// A path that begins with "file:" is a URI (connections open with URIs on):
// its path and its "mode", "cache" and "vfs" parameters are read as SQLite
// reads them (percent escapes decoded, the last of a repeated parameter
// counting). Any other path is a file name, but for ":memory:" and "".
enum class SqlitePathKind : unsigned char {
  File,          // a database file: every connection to it sees the same data
  Temporary,     // "" (or a URI with no path): a temporary database per connection
  Memory,        // ":memory:", mode=memory, vfs=memdb: an in-memory database per connection
  SharedMemory,  // an in-memory database shared in the process while a connection holds it
};

SqlitePathKind sqlite_path_kind(std::string_view path);

// Refuses, with CoreError::Config saying why and what to give instead, a path
// whose connections would not share one lasting database: a temporary or
// in-memory database of each connection's own, and a shared in-memory one,
// which is lost whenever the pool holds no connection to it (it closes and
// replaces them as they age) and whose writers fail at once on each other's
// table locks instead of waiting. Everything else is left to SQLite.
Result<void> check_pool_path(std::string_view path);

}  // namespace kestal::db
