// Schema statements must match the stored schema text to the character: the
// same text runs on new and on existing databases of both backends.
#include <gtest/gtest.h>

#include "kestal/sql/sql.hpp"

namespace kestal::sql {
namespace {

// Describes columns, tables, indexes and updates as plain values, passes them to the schema
// builders and compares the returned SQL with full literals. The helpers at the top fill ColumnDef
// by position, so a table reads as a list of columns: a text primary key, a required column with
// an optional default, or a nullable one. The tests share no changing state and need no order
// among themselves. The two parameterised suites keep their inputs and wanted texts in case
// tables, so a new column kind or index shape is one more entry there. Names stand in double
// quotes for both dialects here, and values are written as literals.
ColumnDef key(std::string name) { return {std::move(name), ColumnKind::Text, true, std::nullopt, true}; }
// The last flag stays false, so a column built here carries no PRIMARY KEY of its own; a composite
// key is named in the table's third member instead. Without a default the clause ends at NOT NULL,
// as for "task_name".
ColumnDef req(std::string name, ColumnKind k, std::optional<DefaultValue> def = std::nullopt) {
  return {std::move(name), k, true, std::move(def), false};
}
// The false third flag is what leaves NOT NULL out of the clause; otherwise the result equals req
// without a default.
ColumnDef opt(std::string name, ColumnKind k) { return {std::move(name), k, false, std::nullopt, false}; }

TableDef jobs_table() {
  using K = ColumnKind;
  // The order here is the column order of the expected text, so a new column needs its words at
  // the same place in both literals. The empty list at the end means no table-level key clause,
  // because key("id") already writes PRIMARY KEY beside its column.
  return {"jobs",
          {key("id"),
           req("queue", K::Text, std::string("default")),
           req("task_name", K::Text),
           req("payload", K::Blob),
           req("status", K::Integer, std::int32_t{0}),
           req("priority", K::Integer, std::int32_t{0}),
           req("created_at", K::BigInt),
           req("scheduled_at", K::BigInt),
           opt("started_at", K::BigInt),
           opt("completed_at", K::BigInt),
           req("retry_count", K::Integer, std::int32_t{0}),
           req("max_retries", K::Integer, std::int32_t{3}),
           opt("result", K::Blob),
           opt("error", K::Text),
           req("timeout_ms", K::BigInt, std::int64_t{300000}),
           opt("unique_key", K::Text),
           opt("progress", K::Integer),
           opt("metadata", K::Text),
           opt("notes", K::Text),
           req("cancel_requested", K::Integer, std::int32_t{0}),
           opt("expires_at", K::BigInt),
           opt("result_ttl_ms", K::BigInt),
           req("has_deps", K::Boolean, false)},
          {}};
}

// One definition goes through both dialects, and the results differ in type words alone: Blob
// gives blob or bytea, BigInt gives integer or bigint, Boolean gives boolean or bool. Text,
// Integer and the defaults read the same in both.
TEST(CreateTable, JobsTableInEachDialect) {
  // BigInt can be plain integer here because a SQLite integer holds up to 64 bits. The space after
  // the opening parenthesis and the one before the closing one are part of the compared text.
  EXPECT_EQ(create_table(Dialect::Sqlite, jobs_table()),
            R"(CREATE TABLE IF NOT EXISTS "jobs" ( "id" text NOT NULL PRIMARY KEY, "queue" text NOT NULL DEFAULT 'default', "task_name" text NOT NULL, "payload" blob NOT NULL, "status" integer NOT NULL DEFAULT 0, "priority" integer NOT NULL DEFAULT 0, "created_at" integer NOT NULL, "scheduled_at" integer NOT NULL, "started_at" integer, "completed_at" integer, "retry_count" integer NOT NULL DEFAULT 0, "max_retries" integer NOT NULL DEFAULT 3, "result" blob, "error" text, "timeout_ms" integer NOT NULL DEFAULT 300000, "unique_key" text, "progress" integer, "metadata" text, "notes" text, "cancel_requested" integer NOT NULL DEFAULT 0, "expires_at" integer, "result_ttl_ms" integer, "has_deps" boolean NOT NULL DEFAULT FALSE ))");
  // Postgres integer has 32 bits, so the 64-bit kinds need bigint, and there is no blob type,
  // hence bytea.
  EXPECT_EQ(create_table(Dialect::Postgres, jobs_table()),
            R"(CREATE TABLE IF NOT EXISTS "jobs" ( "id" text NOT NULL PRIMARY KEY, "queue" text NOT NULL DEFAULT 'default', "task_name" text NOT NULL, "payload" bytea NOT NULL, "status" integer NOT NULL DEFAULT 0, "priority" integer NOT NULL DEFAULT 0, "created_at" bigint NOT NULL, "scheduled_at" bigint NOT NULL, "started_at" bigint, "completed_at" bigint, "retry_count" integer NOT NULL DEFAULT 0, "max_retries" integer NOT NULL DEFAULT 3, "result" bytea, "error" text, "timeout_ms" bigint NOT NULL DEFAULT 300000, "unique_key" text, "progress" integer, "metadata" text, "notes" text, "cancel_requested" integer NOT NULL DEFAULT 0, "expires_at" bigint, "result_ttl_ms" bigint, "has_deps" bool NOT NULL DEFAULT FALSE ))");
}

// With two key columns neither may carry PRIMARY KEY itself, since a table accepts one primary
// key. The names in the third member become a single clause after the last column, in list order:
// PRIMARY KEY ("topic", "subscription_name").
TEST(CreateTable, CompositeKeyAndBooleanDefaults) {
  using K = ColumnKind;
  // Both key columns are built with req, so their NOT NULL comes from the column flag and not from
  // the key clause. Boolean defaults are written as the word TRUE, not as 1.
  const TableDef subs{"topic_subscriptions",
                      {req("topic", K::Text), req("subscription_name", K::Text), req("task_name", K::Text),
                       req("queue", K::Text, std::string("default")), req("active", K::Boolean, true),
                       req("durable", K::Boolean, true), opt("owner_worker_id", K::Text), req("created_at", K::BigInt),
                       opt("priority", K::Integer), opt("max_retries", K::Integer), opt("timeout_ms", K::BigInt)},
                      {"topic", "subscription_name"}};
  EXPECT_EQ(create_table(Dialect::Postgres, subs),
            R"(CREATE TABLE IF NOT EXISTS "topic_subscriptions" ( "topic" text NOT NULL, "subscription_name" text NOT NULL, "task_name" text NOT NULL, "queue" text NOT NULL DEFAULT 'default', "active" bool NOT NULL DEFAULT TRUE, "durable" bool NOT NULL DEFAULT TRUE, "owner_worker_id" text, "created_at" bigint NOT NULL, "priority" integer, "max_retries" integer, "timeout_ms" bigint, PRIMARY KEY ("topic", "subscription_name") ))");
}

// One column and its wanted clause per dialect. The name becomes part of the googletest test name,
// so it must be unique in the list and use letters, digits and underscores only.
struct ClauseCase {
  const char* name;
  ColumnDef column;
  const char* sqlite;
  const char* postgres;
};

class ColumnClauses : public ::testing::TestWithParam<ClauseCase> {};

// Both checks are EXPECT, so a mismatch in the SQLite text still lets the Postgres text be
// compared in the same run.
TEST_P(ColumnClauses, TypeWordsAndDefaults) {
  const auto& c = GetParam();
  EXPECT_EQ(column_clause(Dialect::Sqlite, c.column), c.sqlite);
  EXPECT_EQ(column_clause(Dialect::Postgres, c.column), c.postgres);
}

// These cases cover what the tables above leave out. A double default must come out as 0.8, with
// no trailing digits from its binary form. Binary1 keeps its length in SQLite, blob(1), and loses
// it in Postgres. The text it's is written 'it''s', because a lone single quote would end the
// literal early.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ColumnClauses,
    ::testing::Values(
        ClauseCase{"double_default", req("half_open_success_rate", ColumnKind::Double, 0.8),
                   R"("half_open_success_rate" double NOT NULL DEFAULT 0.8)",
                   R"("half_open_success_rate" double precision NOT NULL DEFAULT 0.8)"},
        ClauseCase{"binary_of_length_one", opt("result", ColumnKind::Binary1), R"("result" blob(1))",
                   R"("result" bytea)"},
        ClauseCase{"bigint_default", req("window_ms", ColumnKind::BigInt, std::int64_t{60000}),
                   R"("window_ms" integer NOT NULL DEFAULT 60000)", R"("window_ms" bigint NOT NULL DEFAULT 60000)"},
        ClauseCase{"text_default_with_quote", req("mode", ColumnKind::Text, std::string("it's")),
                   R"("mode" text NOT NULL DEFAULT 'it''s')", R"("mode" text NOT NULL DEFAULT 'it''s')"},
        ClauseCase{"boolean_default", req("shed", ColumnKind::Boolean, false),
                   R"("shed" boolean NOT NULL DEFAULT FALSE)", R"("shed" bool NOT NULL DEFAULT FALSE)"}),
    [](const auto& info) { return std::string(info.param.name); });

// SQLite has no IF EXISTS for DROP COLUMN, so there a second run of the statement fails, while in
// Postgres it does nothing.
TEST(DropColumn, PostgresDropsIfExists) {
  EXPECT_EQ(drop_column(Dialect::Sqlite, "workflow_nodes", "fan_in_data"),
            R"(ALTER TABLE "workflow_nodes" DROP COLUMN "fan_in_data")");
  EXPECT_EQ(drop_column(Dialect::Postgres, "workflow_nodes", "fan_in_data"),
            R"(ALTER TABLE "workflow_nodes" DROP COLUMN IF EXISTS "fan_in_data")");
  // The name a"b becomes "a""b"; without the doubling the quoted name would end after the a.
  EXPECT_EQ(drop_column(Dialect::Sqlite, "t", "a\"b"), R"(ALTER TABLE "t" DROP COLUMN "a""b")");
}

// After ADD COLUMN comes the same kind of clause that create_table writes for a column. The guard
// against an existing column appears for Postgres alone, as SQLite's grammar has none here.
TEST(AddColumn, PostgresAddsIfNotExists) {
  // The default matters for tables that already hold rows: SQLite refuses to add a NOT NULL column
  // without a non-null default, and Postgres refuses it when rows exist.
  const ColumnDef threads = req("threads", ColumnKind::Integer, std::int32_t{0});
  EXPECT_EQ(add_column(Dialect::Sqlite, "workers", threads),
            R"(ALTER TABLE "workers" ADD COLUMN "threads" integer NOT NULL DEFAULT 0)");
  EXPECT_EQ(add_column(Dialect::Postgres, "workers", threads),
            R"(ALTER TABLE "workers" ADD COLUMN IF NOT EXISTS "threads" integer NOT NULL DEFAULT 0)");
  // A nullable column needs no default; rows already in the table read NULL for it.
  EXPECT_EQ(add_column(Dialect::Sqlite, "execution_claims", opt("epoch", ColumnKind::BigInt)),
            R"(ALTER TABLE "execution_claims" ADD COLUMN "epoch" integer)");
  EXPECT_EQ(add_column(Dialect::Postgres, "execution_claims", opt("epoch", ColumnKind::BigInt)),
            R"(ALTER TABLE "execution_claims" ADD COLUMN IF NOT EXISTS "epoch" bigint)");
}

struct IndexCase {
  const char* name;
  // The members go by position: index name, table, columns, unique flag, condition. The last two
  // can be left off, which gives a plain index over the whole table. In a column entry, true as
  // the second value writes DESC, and without it no direction is written.
  IndexDef index;
  const char* text;  // the same in both dialects
};

class Indexes : public ::testing::TestWithParam<IndexCase> {};

// One wanted text is enough because the statements use words that both databases accept: IF NOT
// EXISTS, a WHERE for a partial index, IN with literals, and FALSE.
TEST_P(Indexes, SameTextInBothDialects) {
  const auto& c = GetParam();
  EXPECT_EQ(create_index(Dialect::Sqlite, c.index), c.text);
  EXPECT_EQ(create_index(Dialect::Postgres, c.index), c.text);
}

// Conditions are built from table-qualified columns but written with the bare column name, and
// int4_list({0, 1}) becomes IN (0, 1) with no placeholder. In the unique case the condition limits
// what must be unique: two rows with the same "unique_key" clash while both have status 0 or 1,
// but not once one of them has status 2.
INSTANTIATE_TEST_SUITE_P(
    Core, Indexes,
    ::testing::Values(
        IndexCase{"descending_column",
                  {"idx_jobs_dequeue", "jobs", {{"queue"}, {"status"}, {"priority", true}, {"scheduled_at"}}},
                  R"(CREATE INDEX IF NOT EXISTS "idx_jobs_dequeue" ON "jobs" ("queue", "status", "priority" DESC, "scheduled_at"))"},
        IndexCase{"unique_partial_with_in_list",
                  {"idx_jobs_unique_key", "jobs", {{"unique_key"}}, true,
                   and_(is_not_null(col("jobs", "unique_key")), in_list(col("jobs", "status"), int4_list({0, 1})))},
                  R"(CREATE UNIQUE INDEX IF NOT EXISTS "idx_jobs_unique_key" ON "jobs" ("unique_key") WHERE "unique_key" IS NOT NULL AND "status" IN (0, 1))"},
        IndexCase{"partial_not_null",
                  {"idx_jobs_expires_at", "jobs", {{"expires_at"}}, false, is_not_null(col("jobs", "expires_at"))},
                  R"(CREATE INDEX IF NOT EXISTS "idx_jobs_expires_at" ON "jobs" ("expires_at") WHERE "expires_at" IS NOT NULL)"},
        IndexCase{"partial_equality",
                  {"idx_jobs_debounce_key", "jobs", {{"namespace"}, {"debounce_key"}}, false,
                   and_(is_not_null(col("jobs", "debounce_key")), eq(col("jobs", "status"), int4(0)))},
                  R"(CREATE INDEX IF NOT EXISTS "idx_jobs_debounce_key" ON "jobs" ("namespace", "debounce_key") WHERE "debounce_key" IS NOT NULL AND "status" = 0)"},
        IndexCase{"partial_boolean_literal",
                  {"idx_dead_letter_retry", "dead_letter", {{"namespace"}, {"failed_at"}}, false,
                   eq(col("dead_letter", "shed"), boolean(false))},
                  R"(CREATE INDEX IF NOT EXISTS "idx_dead_letter_retry" ON "dead_letter" ("namespace", "failed_at") WHERE "shed" = FALSE)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SchemaUpdate, BackfillWithSubqueryOperandInParentheses) {
  const Select has_edges("job_dependencies", {col("job_dependencies", "job_id")});
  // The same expression serves as the new value and in the filter, so a row is written only when
  // its stored flag differs from the computed one. A repeated run with unchanged data therefore
  // updates nothing.
  const Expr has_deps_expr = in_select(col("jobs", "id"), has_edges);
  const SchemaUpdate backfill{"jobs", "has_deps", has_deps_expr,
                              and_(eq(col("jobs", "status"), int4(0)), ne(col("jobs", "has_deps"), has_deps_expr))};
  // As the assigned value the IN test stands bare, but as an operand of <> it needs parentheses:
  // SQLite gives <> and IN the same rank and reads from the left, so it would otherwise compare
  // "has_deps" with "id" first.
  const char* want =
      R"(UPDATE "jobs" SET "has_deps" = "id" IN (SELECT "job_id" FROM "job_dependencies") WHERE "status" = 0 AND "has_deps" <> ("id" IN (SELECT "job_id" FROM "job_dependencies")))";
  EXPECT_EQ(schema_update(Dialect::Sqlite, backfill), want);
  EXPECT_EQ(schema_update(Dialect::Postgres, backfill), want);
}

// AND binds tighter than OR, so the OR pair must keep its parentheses; without them a row matching
// the second pattern would be updated whatever its "shed" value. In rate\_limit:% the backslash
// makes the underscore literal, where a bare one would match any character, as in rateXlimit:.
TEST(SchemaUpdate, EscapedLikeAndDisjunctionInsideConjunction) {
  const Expr error = col("dead_letter", "error");
  const SchemaUpdate shed{"dead_letter", "shed", boolean(true),
                          and_(eq(col("dead_letter", "shed"), boolean(false)),
                               or_(like_escaped(error, text("codel:%")), like_escaped(error, text(R"(rate\_limit:%)"))))};
  // Backslash has no special meaning in a SQLite string, so '\' is a complete one-character
  // literal.
  EXPECT_EQ(schema_update(Dialect::Sqlite, shed),
            R"(UPDATE "dead_letter" SET "shed" = TRUE WHERE "shed" = FALSE AND ("error" LIKE 'codel:%' ESCAPE '\' OR "error" LIKE 'rate\_limit:%' ESCAPE '\'))");
  // Postgres literals with a backslash use the E'' form with the backslash doubled, which reads
  // the same whatever the server's standard_conforming_strings setting is. 'codel:%' has no
  // backslash and stays a plain literal.
  EXPECT_EQ(schema_update(Dialect::Postgres, shed),
            R"(UPDATE "dead_letter" SET "shed" = TRUE WHERE "shed" = FALSE AND ("error" LIKE 'codel:%' ESCAPE E'\\' OR "error" LIKE E'rate\\_limit:%' ESCAPE E'\\'))");
}

TEST(Drop, TablesAndIndexes) {
  EXPECT_EQ(drop_table("job_payloads"), R"(DROP TABLE IF EXISTS "job_payloads")");
  EXPECT_EQ(drop_index("idx_jobs_unique_key"), R"(DROP INDEX IF EXISTS "idx_jobs_unique_key")");
  // Passing false leaves out IF EXISTS, so dropping a missing index is then an error.
  EXPECT_EQ(drop_index("i", false), R"(DROP INDEX "i")");
}

// The subquery is an ordinary Select, whose own render would bind 5 and 2 as parameters. Reached
// through schema_condition, the same object must yield the digits.
TEST(SchemaCondition, SubqueryPagingIsWrittenAsLiterals) {
  // Schema text carries no binds, so a limit or offset must not leave a
  // placeholder behind.
  const Expr e = in_select(col("jobs", "id"), Select("job_dependencies", {col("job_dependencies", "job_id")})
                                                  .limit(5)
                                                  .offset(2));
  EXPECT_EQ(schema_condition(Dialect::Postgres, e),
            R"("id" IN (SELECT "job_id" FROM "job_dependencies" LIMIT 5 OFFSET 2))");
  EXPECT_EQ(schema_condition(Dialect::Sqlite, e),
            R"("id" IN (SELECT "job_id" FROM "job_dependencies" LIMIT 5 OFFSET 2))");
}

// The qualifier t is left out and the column name alone is quoted, with double quotes in SQLite as
// well.
TEST(SchemaCondition, NamesWithQuotesAreDoubled) {
  EXPECT_EQ(schema_condition(Dialect::Sqlite, is_null(col("t", "a\"b"))), R"("a""b" IS NULL)");
}

}  // namespace
}  // namespace kestal::sql
