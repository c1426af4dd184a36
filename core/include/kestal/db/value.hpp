// Values that come out of a statement. Binds are the builder's sql::Value.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "kestal/sql/value.hpp"

namespace kestal::db {

using Bytes = sql::Bytes;
using SharedBytes = sql::SharedBytes;
using Param = sql::Value;

// One column value of a result row. Integers of every width (and PostgreSQL
// booleans, as 0/1) read as int64; PostgreSQL numeric reads as int64 when it is
// integral and fits, else as double; bytea and blob read as bytes, held shared
// so that a large blob leaves the row without a copy (Row::shared_bytes).
using Cell = std::variant<std::monostate, std::int64_t, double, std::string, SharedBytes>;

}  // namespace kestal::db
