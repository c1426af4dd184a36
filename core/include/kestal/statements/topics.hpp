// Statements over declared topics (`topics`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestal/model/error.hpp"
#include "kestal/sql/sql.hpp"

namespace kestal::statements {

// One row of `topics`, in column order (the insert list and the select list).
struct TopicRow {
  std::string name;
  std::string mode;  // the declaring operations always write "log"
  std::optional<std::int64_t> retention_ms;
  std::int64_t created_at = 0;

  bool operator==(const TopicRow&) const = default;
};

// Inserts the row or, on an existing name, sets mode and retention_ms again;
// created_at keeps its first value. An absent retention is written DEFAULT
// (PostgreSQL) or left out (SQLite) in the insert and bound as NULL in the SET
// list, so a re-declaration without one clears the stored retention.
Result<sql::Statement> upsert_topic(sql::Dialect d, const TopicRow& row);
// Every declared topic, in no particular order.
sql::Statement select_topics(sql::Dialect d);
// The topic of that name, LIMIT 1.
sql::Statement select_topic(sql::Dialect d, std::string_view name);

}  // namespace kestal::statements
