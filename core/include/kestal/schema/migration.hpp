// A named schema change and what a migrate reports.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kestal/sql/statement.hpp"

namespace kestal::schema {

// The one database error that counts as success for a statement on SQLite
// (PostgreSQL relies on IF NOT EXISTS instead).
enum class ToleratedError : std::uint8_t { None = 0, DuplicateColumn = 1, NoSuchColumn = 2 };

// An index a statement builds or drops over a table that may hold rows. A
// migration made only of such statements is one the runner can apply on a
// filled PostgreSQL table without holding its writers: each statement then
// runs on its own, outside a transaction, in its `concurrent_sql` form.
struct IndexChange {
  enum class Kind : std::uint8_t { Build = 0, Drop = 1 };
  Kind kind = Kind::Build;
  std::string name;   // the index
  std::string table;  // the table it indexes
  // PostgreSQL: CREATE INDEX CONCURRENTLY IF NOT EXISTS, or DROP INDEX
  // CONCURRENTLY IF EXISTS; empty on SQLite.
  std::string concurrent_sql;
  friend bool operator==(const IndexChange&, const IndexChange&) = default;
};

struct MigrationStatement {
  std::string sql;
  ToleratedError tolerate = ToleratedError::None;
  std::optional<IndexChange> index;
  friend bool operator==(const MigrationStatement&, const MigrationStatement&) = default;
};

// `name`: four digits, an underscore and a description ("0001_initial"); the
// identity in the bookkeeping table and the sort key. `up(d)` builds
// the statements for one dialect and touches no database.
struct Migration {
  std::string name;
  std::function<std::vector<MigrationStatement>(sql::Dialect d)> up;
};

struct MigrationReport {
  std::vector<std::string> applied;           // core migrations applied by this call, in order
  std::vector<std::string> workflow_applied;  // left empty by the storage-level migrate
  std::uint64_t archived_jobs = 0;
  bool schemaless = false;  // true only for Redis
};

}  // namespace kestal::schema
