/*
 * Builds the typed values that statements bind, and reads arrays back one element at a time. Each
 * value pairs a Type with a variant, and array_element() chooses the variant member by the Type,
 * so the two must agree. A null keeps its Type but holds monostate.
 */
#include "kestal/sql/value.hpp"

namespace kestal::sql {

// Goes by what is stored, not by the Type, so a null array counts as 0, like an empty one or a
// scalar.
std::size_t Value::array_size() const {
  return std::visit(
      [](const auto& v) -> std::size_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::vector<std::int32_t>> || std::is_same_v<T, std::vector<std::int64_t>> ||
                      std::is_same_v<T, std::vector<std::string>>)
          return v.size();
        else
          return 0;
      },
      data);
}

// Keep i below array_size(): at() throws past the end, and std::get throws on a null array. A
// value of a scalar Type ignores i and returns a copy of itself.
Value Value::array_element(std::size_t i) const {
  switch (type) {
    case Type::TextArray: return text(std::get<std::vector<std::string>>(data).at(i));
    case Type::Int4Array: return int4(std::get<std::vector<std::int32_t>>(data).at(i));
    case Type::Int8Array: return int8(std::get<std::vector<std::int64_t>>(data).at(i));
    default: return *this;
  }
}

// These are the fixed OIDs of PostgreSQL's built-in types. 0 means unspecified and leaves the type
// to the server.
std::uint32_t pg_type_oid(Type t) {
  switch (t) {
    case Type::Text: return 25;
    case Type::Bytes: return 17;
    case Type::Int4: return 23;
    case Type::Int8: return 20;
    case Type::Bool: return 16;
    case Type::Float8: return 701;
    case Type::TextArray: return 1009;
    case Type::Int4Array: return 1007;
    case Type::Int8Array: return 1016;
  }
  return 0;
}

Value text(std::string_view v) { return {Type::Text, std::string(v)}; }
Value bytes(std::span<const std::uint8_t> v) {
  if (v.empty()) return {Type::Bytes, SharedBytes()};
  // Copied once, straight into the buffer the value then shares.
  auto owned = std::make_shared<const Bytes>(v.begin(), v.end());
  // Taken before owned is moved from, since dereferencing it afterwards would be invalid. Moving
  // the pointer does not move the buffer, so the view stays good.
  const std::span<const std::uint8_t> view(*owned);
  return {Type::Bytes, SharedBytes(std::move(owned), view, nullptr)};
}
Value shared_bytes(SharedBytes v) { return {Type::Bytes, std::move(v)}; }
Value int4(std::int32_t v) { return {Type::Int4, v}; }
Value int8(std::int64_t v) { return {Type::Int8, v}; }
Value boolean(bool v) { return {Type::Bool, v}; }
Value float8(double v) { return {Type::Float8, v}; }
Value null_of(Type t) { return {t, std::monostate{}}; }

Value text_list(std::vector<std::string> v) { return {Type::TextArray, std::move(v)}; }
Value text_list(std::span<const std::string_view> v) {
  return text_list(std::vector<std::string>(v.begin(), v.end()));
}
Value int4_list(std::vector<std::int32_t> v) { return {Type::Int4Array, std::move(v)}; }
Value int8_list(std::vector<std::int64_t> v) { return {Type::Int8Array, std::move(v)}; }

// A missing optional becomes an explicit, typed NULL here, whereas the opt_ functions below return
// an empty Cell, meaning no value was given.
Value text_or_null(const std::optional<std::string>& v) { return v ? text(*v) : null_of(Type::Text); }
Value bytes_or_null(const std::optional<Bytes>& v) { return v ? bytes(*v) : null_of(Type::Bytes); }
Value int4_or_null(std::optional<std::int32_t> v) { return v ? int4(*v) : null_of(Type::Int4); }
Value int8_or_null(std::optional<std::int64_t> v) { return v ? int8(*v) : null_of(Type::Int8); }
Value bool_or_null(std::optional<bool> v) { return v ? boolean(*v) : null_of(Type::Bool); }
Value float8_or_null(std::optional<double> v) { return v ? float8(*v) : null_of(Type::Float8); }

Cell opt_text(const std::optional<std::string>& v) { return v ? Cell(text(*v)) : std::nullopt; }
Cell opt_bytes(const std::optional<Bytes>& v) { return v ? Cell(bytes(*v)) : std::nullopt; }
Cell opt_int4(std::optional<std::int32_t> v) { return v ? Cell(int4(*v)) : std::nullopt; }
Cell opt_int8(std::optional<std::int64_t> v) { return v ? Cell(int8(*v)) : std::nullopt; }
Cell opt_bool(std::optional<bool> v) { return v ? Cell(boolean(*v)) : std::nullopt; }
Cell opt_float8(std::optional<double> v) { return v ? Cell(float8(*v)) : std::nullopt; }

std::string like_contains_pattern(std::string_view needle) {
  std::string out;
  out.reserve(needle.size() + 2);
  out.push_back('%');
  for (char c : needle) {
    // The backslash must be escaped along with the wildcards, or one in the needle would act as an
    // escape itself. For example, 5%_a becomes %5\%\_a%.
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('%');
  return out;
}

}  // namespace kestal::sql
