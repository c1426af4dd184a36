// A bound value: one typed scalar, a typed NULL, or (PostgreSQL) one typed array.
// Values never reach the statement text; the connection binds them by position.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestal/common/shared_bytes.hpp"

namespace kestal::sql {

using Bytes = kestal::Bytes;
using SharedBytes = kestal::SharedBytes;

// SQL type of a bind. The array types occur only as PostgreSQL list binds; on
// SQLite a list is expanded into one scalar bind per element, and Bool is bound
// as the integer 0 or 1.
enum class Type : std::uint8_t { Text, Bytes, Int4, Int8, Bool, Float8, TextArray, Int4Array, Int8Array };

struct Value {
  Type type = Type::Text;
  // std::monostate is NULL (of `type`); otherwise the alternative matching `type`.
  std::variant<std::monostate, std::int32_t, std::int64_t, bool, double, std::string, SharedBytes,
               std::vector<std::int32_t>, std::vector<std::int64_t>, std::vector<std::string>>
      data;

  bool is_null() const { return std::holds_alternative<std::monostate>(data); }
  bool is_array() const { return type == Type::TextArray || type == Type::Int4Array || type == Type::Int8Array; }
  // Number of elements of an array value (0 for NULL and for scalars).
  std::size_t array_size() const;
  // Element `i` of an array value as a scalar value of the element type.
  Value array_element(std::size_t i) const;

  friend bool operator==(const Value&, const Value&) = default;
};

// PostgreSQL type oid of a bind type: text 25, bytea 17, int4 23, int8 20, bool 16,
// float8 701, text[] 1009, int4[] 1007, int8[] 1016.
std::uint32_t pg_type_oid(Type t);

// Scalars.
Value text(std::string_view v);
Value bytes(std::span<const std::uint8_t> v);
// Shares the bytes rather than copying them (a payload may be tens of megabytes).
Value shared_bytes(SharedBytes v);
Value int4(std::int32_t v);
Value int8(std::int64_t v);
Value boolean(bool v);
Value float8(double v);
// A NULL of the given type.
Value null_of(Type t);

// Lists (membership tests); may be empty.
Value text_list(std::vector<std::string> v);
Value text_list(std::span<const std::string_view> v);
Value int4_list(std::vector<std::int32_t> v);
Value int8_list(std::vector<std::int64_t> v);

// Nullable column values: a typed NULL when absent (UPDATE SET lists, where an
// absent value is written as NULL).
Value text_or_null(const std::optional<std::string>& v);
Value bytes_or_null(const std::optional<Bytes>& v);
Value int4_or_null(std::optional<std::int32_t> v);
Value int8_or_null(std::optional<std::int64_t> v);
Value bool_or_null(std::optional<bool> v);
Value float8_or_null(std::optional<double> v);

// Optional insert values: absent stays absent (PostgreSQL writes DEFAULT, SQLite
// leaves the column out).
using Cell = std::optional<Value>;
Cell opt_text(const std::optional<std::string>& v);
Cell opt_bytes(const std::optional<Bytes>& v);
Cell opt_int4(std::optional<std::int32_t> v);
Cell opt_int8(std::optional<std::int64_t> v);
Cell opt_bool(std::optional<bool> v);
Cell opt_float8(std::optional<double> v);

// A LIKE pattern that matches `needle` anywhere: "%" + needle with "\", "%" and "_"
// escaped by a backslash + "%". Use with like_escaped(), whose ESCAPE character is "\".
std::string like_contains_pattern(std::string_view needle);

}  // namespace kestal::sql
