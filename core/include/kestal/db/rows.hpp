// Result rows, read by position. Every accessor checks the stored type and
// reports a mismatch as a storage error instead of guessing.
//
// One way to turn rows into records: a RowReader per row, `read_all` over the rows.
//   return db::read_all<Entry>(rows, [](const db::Row& r) -> Result<Entry> {
//     db::RowReader rd;
//     Entry e{rd(r.text(0)), rd(r.i64(1))};
//     if (rd.failed()) return std::unexpected(rd.error());
//     return e;
//   });
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
  // As bytes(), sharing the row's buffer instead of copying it (payloads).
  Result<SharedBytes> shared_bytes(std::size_t i) const;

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

// What one statement of a group run together answered: its rows (none for a
// statement that returns none) and the rows it changed.
struct Answer {
  Rows rows;
  std::size_t affected = 0;
};

// Reads the columns of one row, keeping the first failure; a failed column
// reads as the type's default, so the record can still be built before the
// single check.
class RowReader {
 public:
  template <class T>
  T operator()(Result<T> v) {
    if (v) return std::move(*v);
    if (!error_) error_ = std::move(v.error());
    return T{};
  }
  bool failed() const { return error_.has_value(); }
  CoreError error() const { return *error_; }

 private:
  std::optional<CoreError> error_;
};

// Reads every row with `read(row) -> Result<T>`, stopping at the first error.
// Any row container with size() and iteration serves (the statements read
// rows generically).
template <class T, class RowsT, class F>
Result<std::vector<T>> read_all(const RowsT& rows, F&& read) {
  std::vector<T> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    KESTAL_TRY_ASSIGN(auto v, read(r));
    out.push_back(std::move(v));
  }
  return out;
}

// The integer column 0 of the first row of a COUNT or SUM read: 0 when the
// read yields no row or NULL, and a negative sum reads as 0.
Result<std::uint64_t> count_or_zero(const Rows& rows);

}  // namespace kestal::db
