// The core schema: the seventeen core migrations, in order.
#pragma once

#include <vector>

#include "kestal/schema/migration.hpp"
#include "kestal/sql/ddl.hpp"
#include "kestal/sql/expr.hpp"

namespace kestal::schema {

inline constexpr std::string_view kCoreBookkeepingTable = "schema_migrations";

const std::vector<Migration>& core_migrations();

// "0001_initial": the core tables, the legacy columns, the core indexes, the
// has_deps backfill and the drop of the legacy payload table (81 statements).
std::vector<MigrationStatement> migration_0001_up(sql::Dialect d);
void create_core_tables(sql::Dialect d, std::vector<MigrationStatement>& out);
void upgrade_legacy_columns(sql::Dialect d, std::vector<MigrationStatement>& out);
void create_core_indexes(sql::Dialect d, std::vector<MigrationStatement>& out);
// "id" IN (SELECT "job_id" FROM "job_dependencies")
sql::Expr has_deps_expression();
// The definitions behind the CREATE TABLE statements, in creation order.
const std::vector<sql::TableDef>& core_tables();

std::vector<MigrationStatement> migration_0002_up(sql::Dialect d);
std::vector<MigrationStatement> migration_0003_up(sql::Dialect d);
std::vector<MigrationStatement> migration_0004_up(sql::Dialect d);
std::vector<MigrationStatement> migration_0005_up(sql::Dialect d);
std::vector<MigrationStatement> migration_0006_up(sql::Dialect d);
std::vector<MigrationStatement> migration_0007_up(sql::Dialect d);
std::vector<MigrationStatement> migration_0008_up(sql::Dialect d);
std::vector<MigrationStatement> migration_0009_up(sql::Dialect d);
std::vector<MigrationStatement> migration_0010_up(sql::Dialect d);
std::vector<MigrationStatement> migration_0011_up(sql::Dialect d);
std::vector<MigrationStatement> migration_0012_up(sql::Dialect d);
std::vector<MigrationStatement> migration_0013_up(sql::Dialect d);
std::vector<MigrationStatement> migration_0014_up(sql::Dialect d);
std::vector<MigrationStatement> migration_0015_up(sql::Dialect d);
std::vector<MigrationStatement> migration_0016_up(sql::Dialect d);
std::vector<MigrationStatement> migration_0017_up(sql::Dialect d);
std::vector<MigrationStatement> migration_0018_up(sql::Dialect d);
std::vector<MigrationStatement> migration_0019_up(sql::Dialect d);
std::vector<MigrationStatement> migration_0020_up(sql::Dialect d);
std::vector<MigrationStatement> migration_0021_up(sql::Dialect d);
std::vector<MigrationStatement> migration_0022_up(sql::Dialect d);
std::vector<MigrationStatement> migration_0023_up(sql::Dialect d);
std::vector<MigrationStatement> migration_0024_up(sql::Dialect d);
std::vector<MigrationStatement> migration_0025_up(sql::Dialect d);

}  // namespace kestal::schema
