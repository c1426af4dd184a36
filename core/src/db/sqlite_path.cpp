#include "kestal/db/sqlite_path.hpp"

#include <fmt/format.h>

#include <string>

#include "kestal/common/hex.hpp"

namespace kestal::db {

namespace {

constexpr std::string_view kUriScheme = "file:";

// One piece of a URI (its path, a parameter's name or value) as SQLite
// decodes it: "%HH" is that byte, and "%00" ends the piece there. A decoded
// byte never separates pieces.
std::string uri_decoded(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const int byte = percent_escape_at(raw, i);
    if (byte == 0) break;
    if (byte < 0) {
      out.push_back(raw[i]);
      continue;
    }
    out.push_back(static_cast<char>(byte));
    i += 2;
  }
  return out;
}

// What SQLite makes of "file:" + `rest`. An authority other than none or
// "localhost" is SQLite's to refuse: such a URI is taken for a file here.
SqlitePathKind uri_kind(std::string_view rest) {
  rest = rest.substr(0, rest.find('#'));
  if (rest.starts_with("//")) {
    const auto slash = rest.find('/', 2);
    const std::string_view authority = rest.substr(2, slash == std::string_view::npos ? rest.npos : slash - 2);
    if (!authority.empty() && authority != "localhost") return SqlitePathKind::File;
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  const auto question = rest.find('?');
  const std::string path = uri_decoded(rest.substr(0, question));
  std::string mode, cache, vfs;
  if (question != std::string_view::npos) {
    std::string_view query = rest.substr(question + 1);
    while (!query.empty()) {
      const auto amp = query.find('&');
      const std::string_view item = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
      const auto eq = item.find('=');
      const std::string name = uri_decoded(item.substr(0, eq));
      std::string value = eq == std::string_view::npos ? std::string{} : uri_decoded(item.substr(eq + 1));
      // A repeated parameter: the last one counts.
      if (name == "mode") mode = std::move(value);
      else if (name == "cache") cache = std::move(value);
      else if (name == "vfs") vfs = std::move(value);
    }
  }
  if (vfs == "memdb") {
    // The memdb file system shares a database by a name that begins with "/".
    return path.starts_with('/') || cache == "shared" ? SqlitePathKind::SharedMemory : SqlitePathKind::Memory;
  }
  if (path == ":memory:" || mode == "memory")
    return cache == "shared" ? SqlitePathKind::SharedMemory : SqlitePathKind::Memory;
  if (path.empty()) return SqlitePathKind::Temporary;
  return SqlitePathKind::File;
}

}  // namespace

SqlitePathKind sqlite_path_kind(std::string_view path) {
  if (path.starts_with(kUriScheme)) return uri_kind(path.substr(kUriScheme.size()));
  if (path.empty()) return SqlitePathKind::Temporary;
  if (path == ":memory:") return SqlitePathKind::Memory;
  return SqlitePathKind::File;
}

Result<void> check_pool_path(std::string_view path) {
  constexpr std::string_view kPrivate =
      "of which each connection of the pool gets its own, so they would not see each other's tables or jobs";
  std::string_view what, why;
  switch (sqlite_path_kind(path)) {
    case SqlitePathKind::File: return {};
    case SqlitePathKind::Temporary: what = "a temporary database"; why = kPrivate; break;
    case SqlitePathKind::Memory: what = "an in-memory database"; why = kPrivate; break;
    case SqlitePathKind::SharedMemory:
      what = "a shared in-memory database";
      why = "which is lost whenever the pool holds no connection to it (it replaces its connections as they "
            "age), and whose writers fail at once on each other's locks instead of waiting";
      break;
  }
  return std::unexpected(CoreError::config(
      fmt::format("the SQLite path \"{}\" opens {}, {}; give the path of a database file instead (one in a "
                  "temporary folder serves a queue that need not last)",
                  path, what, why)));
}

}  // namespace kestal::db
