/*
 * Turns the cells of a query result into the types a caller asks for, with a wrong index or type
 * reported as a storage error. The opt_ readers do the checks and give nullopt for NULL; the plain
 * readers pass that result through required, which makes NULL an error. Integers are also read as
 * doubles, and text and blobs as each other.
 */
#include "kestal/db/rows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace kestal::db {

namespace {

// The case numbers follow the order of the alternatives in Cell, so a change to that order must be
// made here too.
const char* cell_kind(const Cell& c) {
  switch (c.index()) {
    case 0: return "NULL";
    case 1: return "integer";
    case 2: return "double";
    case 3: return "text";
    default: return "blob";
  }
}

CoreError mismatch(std::size_t i, const char* wanted, const Cell& c) {
  return CoreError::storage(fmt::format("column {}: expected {}, found {}", i, wanted, cell_kind(c)));
}


}  // namespace

// An index past the last column counts as NULL here, while the typed readers report it as an
// error.
bool Row::is_null(std::size_t i) const {
  return i >= cells_.size() || std::holds_alternative<std::monostate>(cells_[i]);
}

Result<std::optional<std::int64_t>> Row::opt_i64(std::size_t i) const {
  if (i >= cells_.size())
    return std::unexpected(CoreError::storage(fmt::format("column {} out of range ({} columns)", i, cells_.size())));
  const Cell& c = cells_[i];
  if (std::holds_alternative<std::monostate>(c)) return std::nullopt;
  if (auto v = std::get_if<std::int64_t>(&c)) return *v;
  return std::unexpected(mismatch(i, "integer", c));
}

Result<std::optional<std::int32_t>> Row::opt_i32(std::size_t i) const {
  KESTAL_TRY_ASSIGN(auto v, opt_i64(i));
  if (!v) return std::nullopt;
  // Checked before narrowing, so 2147483648 gives an error instead of wrapping to a negative
  // number.
  if (*v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max())
    return std::unexpected(CoreError::storage(fmt::format("column {}: {} does not fit a 32-bit integer", i, *v)));
  return static_cast<std::int32_t>(*v);
}

Result<std::optional<bool>> Row::opt_boolean(std::size_t i) const {
  KESTAL_TRY_ASSIGN(auto v, opt_i64(i));
  if (!v) return std::nullopt;
  // Booleans are read from integer cells, and any non-zero value, such as 2 or -1, is true.
  return *v != 0;
}

Result<std::optional<double>> Row::opt_f64(std::size_t i) const {
  if (i >= cells_.size())
    return std::unexpected(CoreError::storage(fmt::format("column {} out of range ({} columns)", i, cells_.size())));
  const Cell& c = cells_[i];
  if (std::holds_alternative<std::monostate>(c)) return std::nullopt;
  if (auto v = std::get_if<double>(&c)) return *v;
  // An integer beyond 2^53 in size may be rounded here, as a double cannot hold each one exactly.
  if (auto v = std::get_if<std::int64_t>(&c)) return static_cast<double>(*v);
  return std::unexpected(mismatch(i, "double", c));
}

Result<std::optional<std::string>> Row::opt_text(std::size_t i) const {
  if (i >= cells_.size())
    return std::unexpected(CoreError::storage(fmt::format("column {} out of range ({} columns)", i, cells_.size())));
  const Cell& c = cells_[i];
  if (std::holds_alternative<std::monostate>(c)) return std::nullopt;
  if (auto v = std::get_if<std::string>(&c)) return *v;
  // The bytes are taken as they are, with no check that they form valid text.
  if (auto v = std::get_if<SharedBytes>(&c)) return std::string(v->begin(), v->end());
  return std::unexpected(mismatch(i, "text", c));
}

Result<std::optional<Bytes>> Row::opt_bytes(std::size_t i) const {
  if (i >= cells_.size())
    return std::unexpected(CoreError::storage(fmt::format("column {} out of range ({} columns)", i, cells_.size())));
  const Cell& c = cells_[i];
  if (std::holds_alternative<std::monostate>(c)) return std::nullopt;
  if (auto v = std::get_if<SharedBytes>(&c)) return v->to_bytes();
  if (auto v = std::get_if<std::string>(&c)) return Bytes(v->begin(), v->end());
  return std::unexpected(mismatch(i, "blob", c));
}

// Has no optional form, so NULL is an error here, while an empty blob is a valid result.
Result<SharedBytes> Row::shared_bytes(std::size_t i) const {
  if (i >= cells_.size())
    return std::unexpected(CoreError::storage(fmt::format("column {} out of range ({} columns)", i, cells_.size())));
  const Cell& c = cells_[i];
  if (auto v = std::get_if<SharedBytes>(&c)) return *v;
  if (auto v = std::get_if<std::string>(&c)) return SharedBytes(Bytes(v->begin(), v->end()));
  if (std::holds_alternative<std::monostate>(c))
    return std::unexpected(CoreError::storage(fmt::format("column {} is NULL", i)));
  return std::unexpected(mismatch(i, "blob", c));
}

namespace {

// Unwraps two layers: an error from the opt_ reader is passed on unchanged, then a missing value
// becomes an error that names the column.
template <class T>
Result<T> required(Result<std::optional<T>> v, std::size_t i) {
  KESTAL_TRY(v);
  if (!*v) return std::unexpected(CoreError::storage(fmt::format("column {} is NULL", i)));
  return std::move(**v);
}

}  // namespace

Result<std::int64_t> Row::i64(std::size_t i) const { return required(opt_i64(i), i); }
Result<std::int32_t> Row::i32(std::size_t i) const { return required(opt_i32(i), i); }
Result<bool> Row::boolean(std::size_t i) const { return required(opt_boolean(i), i); }
Result<double> Row::f64(std::size_t i) const { return required(opt_f64(i), i); }
Result<std::string> Row::text(std::size_t i) const { return required(opt_text(i), i); }
Result<Bytes> Row::bytes(std::size_t i) const { return required(opt_bytes(i), i); }

// The match is exact, including case, and the first column wins when several share a name.
std::optional<std::size_t> Rows::column(std::string_view name) const {
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (columns[i] == name) return i;
  return std::nullopt;
}

// No rows and a NULL first cell both count as 0, but a first cell of another type is still an
// error. Negative values are raised to 0 before the cast, as -1 would otherwise become 2^64 - 1.
Result<std::uint64_t> count_or_zero(const Rows& rows) {
  if (rows.empty()) return std::uint64_t{0};
  KESTAL_TRY_ASSIGN(auto v, rows[0].opt_i64(0));
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, v.value_or(0)));
}

}  // namespace kestal::db
