// Terse column definitions for the schema tables (private to the schema area).
#pragma once

#include <cstdint>
#include <string>

#include "kestal/sql/ddl.hpp"

namespace kestal::schema::cols {

using K = sql::ColumnKind;

// text NOT NULL PRIMARY KEY
inline sql::ColumnDef key(std::string name) { return {std::move(name), K::Text, true, std::nullopt, true}; }
// NOT NULL without a default.
inline sql::ColumnDef req(std::string name, K kind) { return {std::move(name), kind, true, std::nullopt, false}; }
// NOT NULL with a default.
inline sql::ColumnDef req(std::string name, K kind, std::int64_t d) {
  return {std::move(name), kind, true, sql::DefaultValue{d}, false};
}
inline sql::ColumnDef req(std::string name, K kind, double d) {
  return {std::move(name), kind, true, sql::DefaultValue{d}, false};
}
inline sql::ColumnDef req(std::string name, K kind, bool d) {
  return {std::move(name), kind, true, sql::DefaultValue{d}, false};
}
inline sql::ColumnDef req(std::string name, K kind, const char* d) {
  return {std::move(name), kind, true, sql::DefaultValue{std::string(d)}, false};
}
// Nullable, no default.
inline sql::ColumnDef opt(std::string name, K kind) { return {std::move(name), kind, false, std::nullopt, false}; }

}  // namespace kestal::schema::cols
