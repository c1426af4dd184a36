// A database of either dialect that nobody has migrated yet.
#pragma once

#include <gtest/gtest.h>

#include <utility>

#include "assert_ok.hpp"
#include "db_fixtures.hpp"
#include "kestal/schema/core_migrations.hpp"
#include "kestal/schema/runner.hpp"
#include "kestal/schema/status.hpp"

namespace kestal::schema {

// The listing indexes that end in the id (migration 0025), each with its
// columns in order.
inline constexpr std::pair<const char*, const char*> kListingIdIndexes[] = {
    {"idx_jobs_created_id", "created_at,id"},
    {"idx_archived_jobs_created_id", "created_at,id"},
    {"idx_archived_jobs_status_created_id", "status,created_at,id"},
    {"idx_archived_jobs_queue_status_created_id", "queue,status,created_at,id"},
    {"idx_archived_jobs_namespace_created_id", "namespace,created_at,id"},
    {"idx_dead_letter_failed_id", "failed_at,id"},
    {"idx_dead_letter_task_failed_id", "task_name,failed_at,id"},
    {"idx_dead_letter_namespace_failed_id", "namespace,failed_at,id"},
};

// The core migrations whose names sort before `name`: a store of an earlier schema.
inline std::vector<Migration> migrations_before(std::string_view name) {
  std::vector<Migration> out;
  for (const auto& m : core_migrations())
    if (m.name < name) out.push_back(m);
  return out;
}

inline std::vector<std::string> core_names() {
  std::vector<std::string> out;
  for (const auto& m : core_migrations()) out.push_back(m.name);
  return out;
}

// A database of either dialect that nobody has migrated yet, with a way to
// run the core migrations on one of its connections.
class Fresh : public ::testing::TestWithParam<sql::Dialect> {
 protected:
  void SetUp() override {
    if (GetParam() == sql::Dialect::Sqlite) {
      sqlite_.emplace(false);
      ASSERT_TRUE(sqlite_->ok()) << sqlite_->error();
    } else {
      postgres_.emplace(false);
      KESTAL_REQUIRE_POSTGRES(*postgres_);
    }
  }
  void TearDown() override {
    sqlite_.reset();
    postgres_.reset();
  }

  Result<testing::AnyConn> conn() {
    if (sqlite_) {
      auto c = sqlite_->conn();
      if (!c) return std::unexpected(c.error());
      return testing::AnyConn(std::move(*c));
    }
    auto c = postgres_->conn();
    if (!c) return std::unexpected(c.error());
    return testing::AnyConn(std::move(*c));
  }

  Result<std::vector<std::string>> migrate(testing::AnyConn& c) {
    if (auto* s = c.sqlite()) return run_migrations_sqlite(*s, kCoreBookkeepingTable, core_migrations());
    auto* p = c.postgres();
    if (auto made = create_schema_pg(*p, postgres_->schema()); !made) return std::unexpected(made.error());
    return run_migrations_pg(*p, kCoreBookkeepingTable, core_migrations());
  }

  // Runs `list` with the bookkeeping table `table` (creating the schema first on PostgreSQL).
  Result<std::vector<std::string>> run_list(testing::AnyConn& c, const std::vector<Migration>& list,
                                            std::string_view table = kCoreBookkeepingTable) {
    if (auto* s = c.sqlite()) return run_migrations_sqlite(*s, table, list);
    if (auto made = create_schema_pg(*c.postgres(), postgres_->schema()); !made) return std::unexpected(made.error());
    return run_migrations_pg(*c.postgres(), table, list);
  }

  Result<bool> migrated(testing::AnyConn& c) {
    if (auto* s = c.sqlite()) return is_migrated(*s);
    return is_migrated(*c.postgres());
  }

  std::vector<std::string> recorded(testing::AnyConn& c, const std::string& table = "schema_migrations") {
    auto rows = c.query(sql::Statement{"SELECT \"version\" FROM \"" + table + "\" ORDER BY \"version\"", {}, false});
    EXPECT_OK(rows);
    std::vector<std::string> out;
    if (rows)
      for (const auto& r : *rows) out.push_back(r.text(0).value_or("?"));
    return out;
  }

  // Column names of a table in their stored order.
  std::vector<std::string> columns_of(testing::AnyConn& c, const std::string& table) {
    const bool pg = GetParam() == sql::Dialect::Postgres;
    const std::string q =
        pg ? "SELECT column_name FROM information_schema.columns WHERE table_schema = current_schema() AND "
             "table_name = $1 ORDER BY ordinal_position"
           : "SELECT name FROM pragma_table_info(?)";
    auto rows = c.query(sql::Statement{q, {sql::text(table)}, false});
    EXPECT_OK(rows);
    std::vector<std::string> out;
    if (rows)
      for (const auto& r : *rows) out.push_back(r.text(0).value_or("?"));
    return out;
  }

  bool pg() const { return GetParam() == sql::Dialect::Postgres; }

  std::optional<testing::SqliteDb> sqlite_;
  std::optional<testing::PostgresDb> postgres_;
};


}  // namespace kestal::schema
