// Refusals, multi-row inserts and rendering that must be repeatable.
#include <gtest/gtest.h>

#include "assert_ok.hpp"
#include "golden.hpp"
#include "kestal/sql/sql.hpp"

namespace kestal::sql {
namespace {

// Checks that the builders turn into the exact text and binds expected for Postgres and SQLite, or
// into a storage error when no valid statement can be formed. Builders are plain values: a test
// assembles one, renders it for a dialect and compares the result. Inserts have two routes, render
// for a single statement and render_each for a list whose length depends on dialect and row count.
// The later tests cover list arguments, pattern escaping, type numbers and the split between a
// typed null and an absent cell.
const Table claims{"execution_claims"};

// Row 0 leaves epoch absent while row i > 0 carries the value i, so two or more rows always mix an
// absent cell with present ones. Passing n = 0 gives an insert that has columns and clauses but no
// rows.
Insert claim_rows(int n) {
  Insert ins("execution_claims", {"job_id", "worker_id", "claimed_at", "epoch"});
  for (int i = 0; i < n; ++i)
    ins.values({text("j" + std::to_string(i)), text("w"), int8(10), opt_int8(i == 0 ? std::nullopt
                                                                                    : std::optional<std::int64_t>(i))});
  return ins.on_conflict_do_nothing({"job_id"}).returning(claims.cols({"job_id", "epoch"}));
}

// An absent cell does not count as an assignment, so setting only absent cells must be refused
// just like setting nothing. A null meant to be written has to be a typed null value instead.
TEST(EmptyUpdate, IsRefusedBeforeAnyText) {
  const std::vector<std::pair<const char*, Update>> cases = {
      {"no assignment", Update("jobs")},
      {"only absent assignments", Update("jobs").set("error", Cell{}).set("progress", opt_int4(std::nullopt))},
  };
  for (const auto& [name, update] : cases) {
    for (Dialect d : {Dialect::Postgres, Dialect::Sqlite}) {
      SCOPED_TRACE(name);
      auto r = update.render(d);
      // The assertion ends the test here, so error() is never read from a result that holds a
      // statement.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), CoreError::Kind::Storage);
      EXPECT_EQ(r.error().message(),
                "storage error: There are no changes to save. This query cannot be built");
    }
  }
}

TEST(InsertRefusals, MalformedShapesAreErrorsNotText) {
  struct Case {
    const char* name;
    Insert insert;
    Dialect dialect;
  };
  // The two claim_rows cases are refused by render only. Through render_each the same inserts
  // succeed on SQLite, giving two statements and an empty list. The last two cases concern updates
  // that copy inserted values: the copied column must be among those inserted, and with several
  // rows there is no single value to copy.
  const std::vector<Case> cases = {
      {"row shorter than the column list", Insert("t", {"a", "b"}).values({text("x")}), Dialect::Postgres},
      {"row longer than the column list", Insert("t", {"a"}).values({text("x"), text("y")}), Dialect::Sqlite},
      {"several rows in one sqlite statement", claim_rows(2), Dialect::Sqlite},
      {"no row for an sqlite statement", claim_rows(0), Dialect::Sqlite},
      {"update from a column that is not inserted",
       Insert("t", {"a"}).values({text("x")}).on_conflict_do_update_columns({"a"}, {"b"}), Dialect::Postgres},
      {"update from the values of several rows",
       Insert("t", {"a"}).values({text("x")}).values({text("y")}).on_conflict_do_update_columns({"a"}, {"a"}),
       Dialect::Postgres},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.insert.render(c.dialect);
    // The streamed text is evaluated only when the assertion fails, which is exactly when r holds
    // a statement to dereference.
    ASSERT_FALSE(r.has_value()) << r->text;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Storage);
  }
}

// DEFAULT takes no placeholder, so numbering runs on across rows without a gap: row 0 uses $1 to
// $3, row 1 $4 to $7 and row 2 $8 to $11, matching eleven binds.
TEST(MultiRowInsert, PostgresOneStatementNumberedAcrossRows) {
  auto r = claim_rows(3).render_each(Dialect::Postgres);
  ASSERT_OK(r);
  ASSERT_EQ(r->size(), 1u);
  const Statement& s = r->front();
  EXPECT_EQ(s.text,
            R"(INSERT INTO "execution_claims" ("job_id", "worker_id", "claimed_at", "epoch") VALUES ($1, $2, $3, DEFAULT), ($4, $5, $6, $7), ($8, $9, $10, $11) ON CONFLICT ("job_id") DO NOTHING RETURNING "execution_claims"."job_id", "execution_claims"."epoch")");
  EXPECT_EQ(s.binds, (std::vector<Value>{text("j0"), text("w"), int8(10), text("j1"), text("w"), int8(10), int8(1),
                                         text("j2"), text("w"), int8(10), int8(2)}));
  EXPECT_FALSE(s.cacheable);
}

// Each row drops its own absent columns, so j0 names three columns and j1 four, and the texts
// differ. The RETURNING clause asked for in claim_rows does not appear on this route.
TEST(MultiRowInsert, SqliteOneStatementPerRowWithoutReturning) {
  auto r = claim_rows(2).render_each(Dialect::Sqlite);
  ASSERT_OK(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].text,
            "INSERT INTO `execution_claims` (`job_id`, `worker_id`, `claimed_at`) VALUES (?, ?, ?) ON CONFLICT "
            "(`job_id`) DO NOTHING");
  EXPECT_EQ((*r)[0].binds, (std::vector<Value>{text("j0"), text("w"), int8(10)}));
  EXPECT_EQ((*r)[1].text,
            "INSERT INTO `execution_claims` (`job_id`, `worker_id`, `claimed_at`, `epoch`) VALUES (?, ?, ?, ?) ON "
            "CONFLICT (`job_id`) DO NOTHING");
  EXPECT_EQ((*r)[1].binds, (std::vector<Value>{text("j1"), text("w"), int8(10), int8(1)}));
}

// Postgres still yields one statement, a select that can match no row, so a caller expecting a
// result set gets an empty one. SQLite yields no statement at all, so callers must accept an empty
// list.
TEST(MultiRowInsert, ZeroRows) {
  auto pg = claim_rows(0).render_each(Dialect::Postgres);
  ASSERT_TRUE(pg.has_value());
  ASSERT_EQ(pg->size(), 1u);
  EXPECT_EQ(pg->front().text, R"(SELECT 1 FROM "execution_claims" WHERE 1=0)");
  EXPECT_TRUE(pg->front().binds.empty());

  auto lite = claim_rows(0).render_each(Dialect::Sqlite);
  ASSERT_TRUE(lite.has_value());
  EXPECT_TRUE(lite->empty());
}

// The SQLite render sits between two Postgres renders so that any placeholder count or bind left
// behind in q would show up in the third result.
TEST(Rendering, SameValueRendersIdenticallyEachTime) {
  const Table jobs{"jobs"};
  const Select q = Select("jobs", {jobs["id"]})
                       .where(eq(jobs["queue"], text("q")))
                       .where(in_list(jobs["status"], int4_list({0, 1})))
                       .limit(5);
  const Statement first = q.render(Dialect::Postgres);
  const Statement lite = q.render(Dialect::Sqlite);
  const Statement again = q.render(Dialect::Postgres);
  EXPECT_EQ(first.text, R"(SELECT "jobs"."id" FROM "jobs" WHERE (("jobs"."queue" = $1) AND ("jobs"."status" = ANY($2))) LIMIT $3)");
  EXPECT_EQ(again.text, first.text);
  EXPECT_EQ(again.binds, first.binds);
  // SQLite spreads the list into one bind per element, giving four binds where the Postgres text
  // has three placeholders. The limit is bound as an int8 in last place.
  EXPECT_EQ(lite.binds, (std::vector<Value>{text("q"), int4(0), int4(1), int8(5)}));
}

// In SQL, comparing with a null array gives null, so a negated test would match no row. Treating
// the null as an empty list makes "not in" true for every row, hence the 1=1 on SQLite, and the
// empty array keeps its element type.
TEST(Lists, NullListActsAsEmpty) {
  const Table t{"t"};
  for (Type array : {Type::TextArray, Type::Int4Array, Type::Int8Array}) {
    SCOPED_TRACE(static_cast<int>(array));
    const Statement pg = Delete("t").where(not_in_list(t["a"], null_of(array))).render(Dialect::Postgres);
    ASSERT_EQ(pg.binds.size(), 1u);
    EXPECT_FALSE(pg.binds[0].is_null());
    EXPECT_EQ(pg.binds[0].type, array);
    EXPECT_EQ(pg.binds[0].array_size(), 0u);
    EXPECT_EQ(Delete("t").where(not_in_list(t["a"], null_of(array))).render(Dialect::Sqlite).text,
              "DELETE FROM `t` WHERE (1=1)");
  }
}

// Postgres wraps the scalar in a one-element array to suit ANY, while SQLite binds the scalar
// itself behind a single placeholder.
TEST(Lists, SingleValueActsAsListOfOne) {
  const Table t{"t"};
  struct Case {
    Value scalar;
    Value as_list;
  };
  const std::vector<Case> cases = {
      {text("x"), text_list({"x"})},
      {int4(7), int4_list({7})},
      {int8(-9), int8_list({-9})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.scalar.type));
    const Statement pg = Delete("t").where(in_list(t["a"], c.scalar)).render(Dialect::Postgres);
    EXPECT_EQ(pg.text, R"(DELETE FROM "t" WHERE ("t"."a" = ANY($1)))");
    EXPECT_EQ(pg.binds, std::vector<Value>{c.as_list});
    const Statement lite = Delete("t").where(not_in_list(t["a"], c.scalar)).render(Dialect::Sqlite);
    EXPECT_EQ(lite.text, "DELETE FROM `t` WHERE (`t`.`a` NOT IN (?))");
    EXPECT_EQ(lite.binds, std::vector<Value>{c.scalar});
  }
}

// Only the outer percent signs stay wildcards. For 50% the inner sign gains a backslash, giving
// %50\%%, and a backslash in the needle is doubled so that it cannot escape the character after
// it.
TEST(Values, LikePatternEscapesWildcardsAndEscapeCharacter) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "%%"},
      {"plain", "%plain%"},
      {"50%", R"(%50\%%)"},
      {"a_b", R"(%a\_b%)"},
      {R"(c:\x)", R"(%c:\\x%)"},
  };
  for (const auto& [needle, pattern] : cases) EXPECT_EQ(like_contains_pattern(needle), pattern) << needle;
}

TEST(Values, PostgresTypeOids) {
  const std::vector<std::pair<Type, std::uint32_t>> cases = {
      {Type::Text, 25},  {Type::Bytes, 17},      {Type::Int4, 23},      {Type::Int8, 20},       {Type::Bool, 16},
      {Type::Float8, 701}, {Type::TextArray, 1009}, {Type::Int4Array, 1007}, {Type::Int8Array, 1016},
  };
  for (const auto& [t, oid] : cases) EXPECT_EQ(pg_type_oid(t), oid) << static_cast<int>(t);
}

// The _or_null helpers always return a value, a typed null if need be, whereas the opt_ helpers
// return a cell that may be absent. Array elements count from zero, so element 1 of a and b is b.
TEST(Values, NullableHelpersKeepTheColumnType) {
  EXPECT_EQ(int8_or_null(std::nullopt), null_of(Type::Int8));
  EXPECT_EQ(int8_or_null(4), int8(4));
  EXPECT_EQ(text_or_null(std::nullopt).type, Type::Text);
  EXPECT_FALSE(opt_text(std::nullopt).has_value());
  EXPECT_EQ(opt_int4(3), Cell(int4(3)));
  EXPECT_EQ(text_list({"a", "b"}).array_element(1), text("b"));
}

}  // namespace
}  // namespace kestal::sql
