// Golden texts and binds of the topic statements, both dialects.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "golden.hpp"
#include "kestal/model/error.hpp"
#include "kestal/sql/sql.hpp"
#include "kestal/statements/topics.hpp"
#include "topics_golden.hpp"

namespace kestal::statements {
namespace {

using namespace topics_test;
using sql::testing::check_all;
using sql::testing::ok;
using sql::Dialect;
using sql::Type;
using sql::testing::LITE;
using sql::testing::PG;

// The conflict branch sets mode and retention_ms but not created_at, so upserting an existing
// topic keeps its first creation time.
TEST(TopicStatements, UpsertWithAndWithoutRetention) {
  const TopicRow with{"orders", "log", 60000, 5};
  const TopicRow without{"orders", "log", std::nullopt, 5};
  // Zero has to stay distinct from absent: testing the number instead of its presence would turn
  // this row into the DEFAULT case.
  const TopicRow zero{"orders", "log", 0, 5};
  // Four VALUES binds, then mode and retention again for the SET list, which has placeholders of
  // its own.
  const std::vector<sql::Value> with_binds = {sql::text("orders"), sql::text("log"), sql::int8(60000), sql::int8(5),
                                              sql::text("log"), sql::int8(60000)};
  // Five binds: retention is missing from the VALUES part but returns as a typed NULL in the SET
  // part, clearing any retention stored earlier.
  const std::vector<sql::Value> without_binds = {sql::text("orders"), sql::text("log"), sql::int8(5),
                                                 sql::text("log"), sql::null_of(Type::Int8)};
  // DEFAULT uses up no placeholder, so without retention created_at becomes $3 and the SET list
  // starts at $4 instead of $5. SQLite reaches the same numbering by omitting the column, which
  // leaves both dialects with identical binds.
  check_all({
      // Fully literal once, to pin the quoting itself.
      {"pg with retention", [&] { return upsert_topic(PG, with); },
       "INSERT INTO \"topics\" (\"name\", \"mode\", \"retention_ms\", \"created_at\") VALUES ($1, $2, $3, $4) "
       "ON CONFLICT (\"name\") DO UPDATE SET \"mode\" = $5, \"retention_ms\" = $6",
       with_binds},
      {"pg without retention: DEFAULT, SET numbered on, NULL bound", [&] { return upsert_topic(PG, without); },
       quoted(PG, "INSERT INTO topics (name, mode, retention_ms, created_at) VALUES ($1, $2, DEFAULT, $3) "
                  "ON CONFLICT (name) DO UPDATE SET mode = $4, retention_ms = $5"),
       without_binds},
      {"pg retention 0 is a value", [&] { return upsert_topic(PG, zero); },
       quoted(PG, "INSERT INTO topics (name, mode, retention_ms, created_at) VALUES ($1, $2, $3, $4) "
                  "ON CONFLICT (name) DO UPDATE SET mode = $5, retention_ms = $6"),
       {sql::text("orders"), sql::text("log"), sql::int8(0), sql::int8(5), sql::text("log"), sql::int8(0)}},
      {"sqlite with retention", [&] { return upsert_topic(LITE, with); },
       "INSERT INTO `topics` (`name`, `mode`, `retention_ms`, `created_at`) VALUES (?, ?, ?, ?) "
       "ON CONFLICT (`name`) DO UPDATE SET `mode` = ?, `retention_ms` = ?",
       with_binds},
      {"sqlite without retention leaves the column out", [&] { return upsert_topic(LITE, without); },
       quoted(LITE, "INSERT INTO topics (name, mode, created_at) VALUES ($1, $2, $3) "
                    "ON CONFLICT (name) DO UPDATE SET mode = $4, retention_ms = $5"),
       without_binds},
  });
}

// The list read has neither binds nor an order. The single read adds a bound limit of 1 after the
// name, giving two binds.
TEST(TopicStatements, Reads) {
  // Columns are spelled out and table-qualified, so adding one to the select means changing this
  // text too.
  const char* cols = "SELECT topics.name, topics.mode, topics.retention_ms, topics.created_at FROM topics";
  for (Dialect d : {PG, LITE}) {
    check_all({
        {"all", [&] { return ok(select_topics(d)); }, quoted(d, cols), {}},
        {"one", [&] { return ok(select_topic(d, "orders")); },
         quoted(d, std::string(cols) + " WHERE (topics.name = $1) LIMIT $2"), {sql::text("orders"), sql::int8(1)}},
    });
  }
}

}  // namespace
}  // namespace kestal::statements
