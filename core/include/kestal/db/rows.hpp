// Result rows, read by position. Every accessor checks the stored type and
// reports a mismatch as a storage error instead of guessing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/db/value.hpp"
#include "kestal/model/error.hpp"

namespace kestal::db {

class Row {
 public:
  Row() = default;
  explicit Row(std::vector<Cell> cells) : cells_(std::move(cells)) {}

  std::size_t size() const { return cells_.size(); }
  const Cell& cell(std::size_t i) const { return cells_.at(i); }
  // True for NULL and for a position past the end.
  bool is_null(std::size_t i) const;

  // Required values: NULL is an error.
  Result<std::int64_t> i64(std::size_t i) const;
  Result<std::int32_t> i32(std::size_t i) const;  // range-checked
  Result<bool> boolean(std::size_t i) const;      // any integer, non-zero is true
  Result<double> f64(std::size_t i) const;        // a double or an integer
  Result<std::string> text(std::size_t i) const;  // text (a blob is taken byte for byte)
  Result<Bytes> bytes(std::size_t i) const;       // blob (a text is taken byte for byte)

  // Optional values: NULL reads as nothing.
  Result<std::optional<std::int64_t>> opt_i64(std::size_t i) const;
  Result<std::optional<std::int32_t>> opt_i32(std::size_t i) const;
  Result<std::optional<bool>> opt_boolean(std::size_t i) const;
  Result<std::optional<double>> opt_f64(std::size_t i) const;
  Result<std::optional<std::string>> opt_text(std::size_t i) const;
  Result<std::optional<Bytes>> opt_bytes(std::size_t i) const;

 private:
  std::vector<Cell> cells_;
};

// The rows of one query, with the column names as the database reports them.
struct Rows {
  std::vector<std::string> columns;
  std::vector<Row> rows;

  std::size_t size() const { return rows.size(); }
  bool empty() const { return rows.empty(); }
  const Row& operator[](std::size_t i) const { return rows[i]; }
  auto begin() const { return rows.begin(); }
  auto end() const { return rows.end(); }
  // Position of a column by name, for the few raw texts read by name.
  std::optional<std::size_t> column(std::string_view name) const;
};

}  // namespace kestal::db
