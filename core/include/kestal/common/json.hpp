// Compact JSON writing and strict one-pass JSON reading for the stored
// documents and wire messages of the engine. No document tree: writers append
// to a std::string, readers pull values straight out of the input text.
//
// Writing a record:
//   std::string out;
//   json::ObjectWriter w(out);            // writes '{'
//   w.field("id", job.id);                // ,"id":"..." (comma handled)
//   w.field("payload", job.payload);      // bytes -> [1,2,255]
//   w.field("error", job.error);          // optional -> value or null
//   w.end();                              // writes '}'
//
// Reading a record with a field table (one table serves writing too):
//   constexpr auto kShape = json::record<Topic>("TopicEntry", /*min_array_len=*/3,
//       json::member("mode", &Topic::mode),
//       json::member("retention_ms", &Topic::retention_ms, json::Presence::Default),
//       json::member("created_at", &Topic::created_at));
//   json::Expected<Topic> t = kShape.read(text);   // whole text, trailing checked
//   kShape.write(*t, out);                         // every key, in table order
// (a Presence::OmitWhenNone field is left out while its optional is empty).
// The record is value-initialised first, so fields that are not required keep
// their default member initialisers when absent. Unknown keys are skipped (still
// validated), a repeated known key is refused, required fields are checked at
// the closing brace in field order, and the positional array form must hold at
// least `min_array_len` values and at most one per field.
//
// Values map by C++ type (see read_value/write_value below): std::string (string),
// bool, int32/int64/uint32/uint64 (integers, range-checked; fractions and
// exponents refused), double (any number; written by write_f64), Bytes (array
// of 0..255), std::optional<T> (null = absent), std::vector<std::string>.
// Types of your own (enums) join by declaring read_value/write_value next to
// the type (found by argument-dependent lookup; read_enum helps). A field
// with its own JSON form for a common type passes a codec instead:
//   json::member("status", &Job::status, json::Presence::Required, StatusCodec{})
// where the codec has `static void write(std::string&, const T&)` and
// `static Expected<void> read(Reader&, T&)`.
//
// Lower-level reading (for tagged messages etc.): Reader::peek(), begin_object()/
// next_key(), begin_array()/next_element(), read_* primitives, skip_value()
// (returns the raw text of the value), finish(). A Reader is a cheap copyable
// cursor: copy it to look ahead and read the same text twice.
//
// Errors: json::Error holds a message and, when it has one, a position (line
// from 1, column = bytes consumed on that line). render() gives
// "{} at line {} column {}"; json::into_core_error() (model/error.hpp) wraps it
// as CoreError::Json.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "kestal/common/shared_bytes.hpp"
#include "kestal/common/try.hpp"

// kestal::Bytes (shared_bytes.hpp): an owned byte string (payloads, results);
// JSON form [1,2,255]. SharedBytes has the same JSON form.

namespace kestal::json {

using Bytes = kestal::Bytes;
using SharedBytes = kestal::SharedBytes;

// ---------------------------------------------------------------------------
// Errors

struct Error {
  std::string message;
  std::size_t line = 0;    // 0 = no position
  std::size_t column = 0;

  bool has_position() const { return line != 0; }
  // "{message} at line {line} column {column}", or the bare message.
  std::string render() const;
};

template <class T>
using Expected = std::expected<T, Error>;

// "`A`" / "`A` or `B`" / "one of `A`, `B`, `C`" / "there are no variants".
std::string expected_one_of(std::span<const std::string_view> names);

// Index of `name` among `names` (exact match), or "unknown variant `{}`,
// expected {}" without a position (for names read outside a JSON text).
Expected<std::size_t> variant_index(std::string_view name, std::span<const std::string_view> names);

// ---------------------------------------------------------------------------
// Writing (compact, no whitespace)

// Appends `s` as a JSON string: \" \\ \b \t \n \f \r, other controls as \u00xx
// (lower-case hex); DEL, '/' and non-ASCII bytes are written unchanged.
void write_string(std::string& out, std::string_view s);
void write_i64(std::string& out, std::int64_t v);
void write_u64(std::string& out, std::uint64_t v);
void write_bool(std::string& out, bool v);
void write_null(std::string& out);
// [1,2,255]; [] when empty.
void write_bytes(std::string& out, std::span<const std::uint8_t> bytes);

// Shortest decimal digits that read back as exactly `v` (finite v only):
// v = (negative ? -1 : 1) * 0.d1d2...dn * 10^(exponent+1), i.e. d1 has power
// `exponent`. Zero gives digits "0" and exponent 0.
struct ShortestDigits {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};
ShortestDigits shortest_digits(double v);

// A double as JSON: null when not finite; otherwise the shortest digits laid
// out as 1.0, 100.0, 12.34, 0.5, 0.00001, and in exponent form (1e+16,
// 1.5e-7) when the power of the first digit is below -5 or above 15.
void write_f64(std::string& out, double v);

// ---------------------------------------------------------------------------
// Reading

class Reader {
 public:
  // Arrays and objects may nest at most kMaxDepth - 1 levels.
  static constexpr int kMaxDepth = 128;

  enum class Token { Object, Array, String, Number, True, False, Null, End, Invalid };

  explicit Reader(std::string_view text) : text_(text) {}

  // Skips whitespace and tells what the next value starts with (does not consume).
  Token peek();
  // True (and consumes it) when the next value is the literal null.
  Expected<bool> consume_null();

  // Objects: begin_object() consumes '{'; next_key() consumes the separator and
  // the key with its colon and gives the key, or nullopt after consuming '}'.
  Expected<void> begin_object();
  Expected<std::optional<std::string>> next_key();
  // Arrays: begin_array() consumes '['; next_element() gives true when a value
  // follows (consuming a separating comma), false after consuming ']'.
  Expected<void> begin_array();
  Expected<bool> next_element();
  // Consumes the ']' of an array whose values were read by position; any
  // further value is "trailing characters".
  Expected<void> end_array();

  // Primitive values. `expected` is the expected-part of an invalid-type error.
  Expected<std::string> read_string(std::string_view expected = "a string");
  Expected<bool> read_bool();
  Expected<std::int64_t> read_i64() { return read_signed(INT64_MIN, INT64_MAX, "i64"); }
  Expected<std::int32_t> read_i32();
  Expected<std::uint64_t> read_u64() { return read_unsigned(UINT64_MAX, "u64"); }
  Expected<std::uint32_t> read_u32();
  Expected<std::uint8_t> read_u8();
  // Any JSON number.
  Expected<double> read_f64();
  Expected<Bytes> read_bytes();
  // An enumeration name: a string among `names`, or an object {"Name":null}.
  // Gives the index; "unknown variant `{}`, expected {}" otherwise.
  Expected<std::size_t> read_variant(std::span<const std::string_view> names);

  // How skip_value checks the numbers it passes: InRange refuses one beyond
  // the range of a double ("number out of range"), as reading it would;
  // AsWritten checks only its grammar, for a value kept and written again as
  // it stands (any size and precision).
  enum class Numbers : std::uint8_t { InRange, AsWritten };
  // Reads and discards one value (validated, depth-limited); gives its raw text.
  Expected<std::string_view> skip_value(Numbers numbers = Numbers::InRange);
  // Only whitespace may follow the document.
  Expected<void> finish();

  // Errors positioned at what has been consumed so far.
  Error error(std::string message) const { return error_at(pos_, std::move(message)); }
  // Error positioned as if `offset` bytes of the text had been consumed.
  Error error_at(std::size_t offset, std::string message) const;
  // Error at the start of the next (unconsumed) byte: column counts it.
  Error peek_error(std::string message);
  // "invalid type: {what the next value is}, expected {expected}"; consumes the
  // offending scalar (so the position is after it).
  Error invalid_type(std::string_view expected);
  Error invalid_length(std::size_t len, std::string_view expected) const;
  Error missing_field(std::string_view name) const;
  // Positioned just after the last key read by next_key().
  Error duplicate_field(std::string_view name) const;
  Error unknown_variant(std::string_view got, std::span<const std::string_view> names) const;

  std::size_t offset() const { return pos_; }
  // Offset just after the closing quote of the last key read by next_key().
  std::size_t key_end() const { return key_end_; }
  std::string_view text() const { return text_; }

  // Integer in [lo, hi]; `type_name` names the integer type in errors.
  Expected<std::int64_t> read_signed(std::int64_t lo, std::int64_t hi, std::string_view type_name);
  Expected<std::uint64_t> read_unsigned(std::uint64_t hi, std::string_view type_name);

 private:
  struct Number {
    // BigInteger: an integer literal beyond 64 bits; out of range for every
    // integer type, still a number (as `f`) for floating-point reads.
    enum class Kind { Unsigned, Negative, BigInteger, Float } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
    std::string_view literal;  // the number as written
  };
  // Where a number's parts lie in the text; its grammar checked, its value not read.
  struct NumberSpan {
    std::size_t start = 0;      // the sign, or the first digit
    std::size_t int_start = 0;  // the integer digits: [int_start, int_end)
    std::size_t int_end = 0;
    bool negative = false;
    bool is_float = false;      // a fraction or an exponent follows
    long exponent = 0;          // capped in magnitude at 100000
  };
  Expected<NumberSpan> scan_number();
  Expected<Number> parse_number();
  Expected<std::string> parse_string_body();  // after the opening quote
  Expected<void> skip_string_body();
  // skip_value's steps, one token at a time. `broken`: where the containers
  // that hold a fault begin, from the outermost inside this value (those the
  // one loop stopped inside); empty when there was no such loop.
  Expected<std::string_view> skip_steps(Numbers numbers, std::span<const std::size_t> broken);
  Expected<void> expect_literal(std::string_view rest);
  Expected<void> enter();
  void leave() { --depth_; }
  // next_key's work: the separator, the key (kept in `*key` when given, else
  // only checked) and its colon; false after consuming '}'.
  Expected<bool> next_member(std::string* key);
  std::string describe_number(const Number& n) const;
  void skip_ws();

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t key_end_ = 0;
  int depth_ = 0;
  // Per nesting level: the container's first member has not been read yet
  // (decides whether a comma must come). Bit i is level i.
  std::array<std::uint64_t, 2> first_{};
  bool is_first() const { return (first_[depth_ / 64] >> (depth_ % 64)) & 1U; }
  void set_first(bool on);
};

// ---------------------------------------------------------------------------
// Value mapping by type

inline void write_value(std::string& out, const std::string& v) { write_string(out, v); }
inline void write_value(std::string& out, std::string_view v) { write_string(out, v); }
// Without this a string literal would convert to bool.
inline void write_value(std::string& out, const char* v) { write_string(out, v); }
inline void write_value(std::string& out, bool v) { write_bool(out, v); }
inline void write_value(std::string& out, std::int32_t v) { write_i64(out, v); }
inline void write_value(std::string& out, std::int64_t v) { write_i64(out, v); }
inline void write_value(std::string& out, std::uint32_t v) { write_u64(out, v); }
inline void write_value(std::string& out, std::uint64_t v) { write_u64(out, v); }
inline void write_value(std::string& out, double v) { write_f64(out, v); }
inline void write_value(std::string& out, const Bytes& v) { write_bytes(out, v); }
inline void write_value(std::string& out, const SharedBytes& v) { write_bytes(out, v.view()); }
void write_value(std::string& out, const std::vector<std::string>& v);
template <class T>
void write_value(std::string& out, const std::optional<T>& v) {
  if (v) write_value(out, *v);
  else write_null(out);
}

Expected<void> read_value(Reader& r, std::string& v);
Expected<void> read_value(Reader& r, bool& v);
Expected<void> read_value(Reader& r, std::int32_t& v);
Expected<void> read_value(Reader& r, std::int64_t& v);
Expected<void> read_value(Reader& r, std::uint32_t& v);
Expected<void> read_value(Reader& r, std::uint64_t& v);
Expected<void> read_value(Reader& r, double& v);
Expected<void> read_value(Reader& r, Bytes& v);
Expected<void> read_value(Reader& r, SharedBytes& v);
Expected<void> read_value(Reader& r, std::vector<std::string>& v);
template <class T>
Expected<void> read_value(Reader& r, std::optional<T>& v) {
  KESTAL_TRY_ASSIGN(auto is_null, r.consume_null());
  if (is_null) {
    v.reset();
    return {};
  }
  T inner{};
  KESTAL_TRY(read_value(r, inner));
  v = std::move(inner);
  return {};
}

// An enumeration read by name (see Reader::read_variant); `names` in code order.
template <class E>
Expected<void> read_enum(Reader& r, E& e, std::span<const std::string_view> names) {
  KESTAL_TRY_ASSIGN(auto index, r.read_variant(names));
  e = static_cast<E>(index);
  return {};
}

// Writes `{"k":v,...}` with commas placed for you.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  // Writes the separator and `"name":`; the caller then writes the value.
  std::string& key(std::string_view name);
  template <class T>
  ObjectWriter& field(std::string_view name, const T& value) {
    key(name);
    write_value(out_, value);
    return *this;
  }
  void end() { out_.push_back('}'); }
  std::string& out() { return out_; }

 private:
  std::string& out_;
  bool first_ = true;
};

// ---------------------------------------------------------------------------
// Declarative records

enum class Presence : std::uint8_t {
  Required,      // a missing key is "missing field `{}`"
  Default,       // a missing key keeps the record's initial value
  OmitWhenNone,  // read as Default; an empty std::optional is left out when written
};

struct DefaultCodec {
  template <class T>
  static void write(std::string& out, const T& v) { write_value(out, v); }
  template <class T>
  static Expected<void> read(Reader& r, T& v) { return read_value(r, v); }
};

template <class Rec, class T, class Codec = DefaultCodec>
struct Member {
  std::string_view name;
  T Rec::*ptr;
  Presence presence;
};

template <class Rec, class T>
constexpr Member<Rec, T> member(std::string_view name, T Rec::*ptr, Presence p = Presence::Required) {
  return {name, ptr, p};
}
template <class Rec, class T, class Codec>
constexpr Member<Rec, T, Codec> member(std::string_view name, T Rec::*ptr, Presence p, Codec) {
  return {name, ptr, p};
}

struct FieldInfo {
  std::string_view name;
  Presence presence;
};

// What the generic record reader needs to know of a record.
struct RecordInfo {
  std::string_view type_name;  // "Job": errors say "struct Job"
  std::span<const FieldInfo> fields;
  std::size_t min_array_len;   // values the positional form must hold
};

namespace detail {
template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

// Minimal non-owning callable reference (no allocation).
template <class Sig>
class FunctionRef;
template <class R, class... A>
class FunctionRef<R(A...)> {
 public:
  // Refers to `f`, which must outlive the call it is passed to.
  template <class F, class = std::enable_if_t<!std::is_same_v<std::remove_cvref_t<F>, FunctionRef>>>
  FunctionRef(F&& f)
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, A... a) -> R { return (*static_cast<std::remove_reference_t<F>*>(o))(a...); }) {}
  R operator()(A... a) const { return call_(obj_, a...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};
}  // namespace detail

// Reads one record value (object or positional array) at the reader's position.
// `read_field(reader, index)` reads the value of field `index`.
Expected<void> read_record(Reader& r, const RecordInfo& info,
                           detail::FunctionRef<Expected<void>(Reader&, std::size_t)> read_field);

template <class Rec, class... Ms>
class RecordShape {
 public:
  constexpr RecordShape(std::string_view type_name, std::size_t min_array_len, Ms... ms)
      : type_name_(type_name), min_array_len_(min_array_len), members_(ms...),
        infos_{FieldInfo{ms.name, ms.presence}...} {}

  static_assert(sizeof...(Ms) <= 128, "the record reader tracks at most 128 fields");

  static constexpr std::size_t size() { return sizeof...(Ms); }
  // Without the "struct " prefix, as errors name the record.
  constexpr std::string_view type_name() const { return type_name_; }

  void write(const Rec& rec, std::string& out) const {
    ObjectWriter w(out);
    write_fields(w, rec);
    w.end();
  }
  // Writes the record's fields, in table order, into an object already open
  // (for a message whose object also holds a tag).
  void write_fields(ObjectWriter& w, const Rec& rec) const {
    std::apply([&](const auto&... m) { (write_member(w, rec, m), ...); }, members_);
  }
  std::string to_string(const Rec& rec, std::size_t reserve = 128) const {
    std::string out;
    out.reserve(reserve);
    write(rec, out);
    return out;
  }

  // Reads one record value at the reader's position (nested use).
  Expected<void> read_into(Reader& r, Rec& rec) const {
    auto one = [&](Reader& rr, std::size_t index) { return read_member(rr, rec, index); };
    return read_record(r, RecordInfo{type_name_, infos_, min_array_len_}, one);
  }
  // Reads a whole JSON text holding one record; only whitespace may follow.
  Expected<Rec> read(std::string_view text) const {
    Reader r(text);
    Rec rec{};
    KESTAL_TRY(read_into(r, rec));
    KESTAL_TRY(r.finish());
    return rec;
  }

 private:
  template <class T, class Codec>
  static void write_member(ObjectWriter& w, const Rec& rec, const Member<Rec, T, Codec>& m) {
    if constexpr (detail::is_optional<T>) {
      if (m.presence == Presence::OmitWhenNone && !(rec.*(m.ptr))) return;
    }
    Codec::write(w.key(m.name), rec.*(m.ptr));
  }
  Expected<void> read_member(Reader& r, Rec& rec, std::size_t index) const {
    return read_member_at(r, rec, index, std::index_sequence_for<Ms...>{});
  }
  template <std::size_t... I>
  Expected<void> read_member_at(Reader& r, Rec& rec, std::size_t index, std::index_sequence<I...>) const {
    Expected<void> result;
    ((I == index ? (result = read_one(r, rec, std::get<I>(members_)), true) : false) || ...);
    return result;
  }
  template <class T, class Codec>
  static Expected<void> read_one(Reader& r, Rec& rec, const Member<Rec, T, Codec>& m) {
    return Codec::read(r, rec.*(m.ptr));
  }

  std::string_view type_name_;
  std::size_t min_array_len_;
  std::tuple<Ms...> members_;
  std::array<FieldInfo, sizeof...(Ms)> infos_;
};

// `type_name` without the "struct " prefix; `min_array_len` = values the array
// form must hold (fields past it take their defaults when left off).
template <class Rec, class... Ms>
constexpr RecordShape<Rec, Ms...> record(std::string_view type_name, std::size_t min_array_len, Ms... ms) {
  return RecordShape<Rec, Ms...>(type_name, min_array_len, ms...);
}

}  // namespace kestal::json
