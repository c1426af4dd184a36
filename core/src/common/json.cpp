/*
 * Writes JSON by appending to a caller's string, and reads it with a pull parser that moves one
 * cursor over a text. Callers open a container, then alternate next_member or next_element with
 * reading one value until told that it has closed; the nesting depth and a first-member bit per
 * level carry the state between those calls. A failure comes back as an Error placed by line and
 * column. Skipping tries a single fast loop first and falls back to the ordinary steps to word the
 * error. The read_value overloads and read_record map values onto C++ types through the same
 * calls.
 */
#include "kestal/common/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "kestal/common/hex.hpp"
#include "kestal/common/try.hpp"
#include "kestal/common/utf8.hpp"

namespace kestal::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// What a byte is in a JSON string: text as it stands, a byte the string
// escapes (the controls, the quote and the backslash), or part of a UTF-8
// sequence.
enum class StringByte : std::uint8_t { Plain, Escaped, Unicode };
// Built at compile time, so that the string loops classify a byte with one lookup. DEL (0x7F)
// counts as Plain, since JSON requires escapes just for the controls below 0x20, the quote and the
// backslash.
constexpr auto kStringBytes = [] {
  std::array<StringByte, 256> kinds{};
  for (int c = 0; c < 256; ++c)
    kinds[static_cast<std::size_t>(c)] = c < 0x20 || c == '"' || c == '\\' ? StringByte::Escaped
                                         : c >= 0x80                      ? StringByte::Unicode
                                                                          : StringByte::Plain;
  return kinds;
}();
// The cast matters where char is signed: a byte such as 0xC3 would otherwise give a negative
// index.
StringByte string_byte(char c) { return kStringBytes[static_cast<unsigned char>(c)]; }

// A string shown in an error, quoted and escaped so that it stays on one line.
std::string quote_for_error(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        else
          out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Errors

std::string Error::render() const {
  if (!has_position()) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}


// The wording depends on the count: two names give "`a` or `b`", three give "one of `a`, `b`,
// `c`". An empty list gets its own phrase, so the sentence around it still reads.
std::string expected_one_of(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0: return "there are no variants";
    case 1: return fmt::format("`{}`", names[0]);
    case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: break;
  }
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

namespace {
std::string unknown_variant_message(std::string_view got, std::span<const std::string_view> names) {
  return fmt::format("unknown variant `{}`, expected {}", got, expected_one_of(names));
}
}  // namespace

// Searches in list order, so the index returned is the position in names, and the first match wins
// if a name is repeated. The error made here has no position; the reader replaces it with one that
// has.
Expected<std::size_t> variant_index(std::string_view name, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  return std::unexpected(Error{unknown_variant_message(name, names)});
}

// ---------------------------------------------------------------------------
// Writing

void write_string(std::string& out, std::string_view s) {
  out.push_back('"');
  // Unescaped bytes are gathered into runs and appended in one go. For a, newline, b the loop
  // stops at i = 1, appends "a", sets run to 2 and writes \n; the final append then copies "b".
  // UTF-8 bytes pass through unchecked, so the caller must supply valid text.
  std::size_t run = 0;  // start of the pending run of bytes copied unchanged
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (string_byte(s[i]) != StringByte::Escaped) continue;
    const auto c = static_cast<unsigned char>(s[i]);
    const char* esc = nullptr;
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\b': esc = "\\b"; break;
      case '\t': esc = "\\t"; break;
      case '\n': esc = "\\n"; break;
      case '\f': esc = "\\f"; break;
      case '\r': esc = "\\r"; break;
      default: break;
    }
    out.append(s.data() + run, i - run);
    run = i + 1;
    if (esc) {
      out += esc;
    } else {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void write_i64(std::string& out, std::int64_t v) {
  // The longest 64-bit values take 20 characters, so to_chars cannot run out of room here or in
  // write_u64 and its error code needs no test.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void write_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void write_bool(std::string& out, bool v) { out += v ? "true" : "false"; }

void write_null(std::string& out) { out += "null"; }

void write_bytes(std::string& out, std::span<const std::uint8_t> bytes) {
  out.push_back('[');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(',');
    write_u64(out, bytes[i]);
  }
  out.push_back(']');
}

// Splits a finite value into its sign, its significant digits and a decimal exponent, with the
// point understood after the first digit. 1500.0 prints as 1.5e+03 and gives the digits "15" and
// exponent 3. Infinity and NaN have no exponent part to split, so write_f64 turns them away first.
ShortestDigits shortest_digits(double v) {
  ShortestDigits d;
  // Taken before the zero test and through signbit, because -0.0 compares equal to zero and would
  // lose its sign in a plain comparison.
  d.negative = std::signbit(v);
  if (v == 0) {
    d.digits = "0";
    return d;
  }
  char buf[64];
  // Scientific form of the shortest round-trip text: [-]d[.ddd]e(+|-)xx
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  const auto e = text.find('e');
  for (char c : text.substr(0, e))
    if (c != '.') d.digits.push_back(c);
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  auto exp_text = text.substr(e + 1);
  // from_chars accepts a leading minus but not a plus, so the plus has to go before the exponent
  // is parsed.
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), d.exponent);
  return d;
}

// Chooses plain or scientific notation by the decimal exponent p: plain from -5 to 15, scientific
// outside that range. Plain forms contain a point, so 3.0 is written as 3.0 and reads back as a
// float, not as an integer. JSON has no infinity or NaN, so those become null.
void write_f64(std::string& out, double v) {
  if (!std::isfinite(v)) {
    write_null(out);
    return;
  }
  const auto d = shortest_digits(v);
  if (d.negative) out.push_back('-');
  if (v == 0) {
    out += "0.0";
    return;
  }
  const int n = static_cast<int>(d.digits.size());
  const int p = d.exponent;
  if (p >= 0 && p <= 15) {
    // The digits end at or before the units place, so zeros fill the gap: 1500.0 has n = 2 and p =
    // 3, giving "15", two zeros and ".0". Otherwise the point falls inside the digits: 12.5 has n
    // = 3 and p = 1, giving "12", a point and "5".
    if (p >= n - 1) {
      out += d.digits;
      out.append(static_cast<std::size_t>(p - n + 1), '0');
      out += ".0";
    } else {
      out.append(d.digits, 0, static_cast<std::size_t>(p + 1));
      out.push_back('.');
      out.append(d.digits, static_cast<std::size_t>(p + 1));
    }
  } else if (p >= -5 && p <= -1) {
    out += "0.";
    // The exponent counts the first digit's own place, so one zero fewer is needed: 0.00012 has p
    // = -4 and gets three zeros before "12".
    out.append(static_cast<std::size_t>(-p - 1), '0');
    out += d.digits;
  } else {
    // Scientific form leaves out the point when there is a single digit, as in 1e+16, and writes
    // the exponent without padding, as in 1.5e-7.
    out.push_back(d.digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(d.digits, 1);
    }
    out.push_back('e');
    out.push_back(p >= 0 ? '+' : '-');
    write_i64(out, p >= 0 ? p : -static_cast<std::int64_t>(p));
  }
}

void write_value(std::string& out, const std::vector<std::string>& v) {
  out.push_back('[');
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out.push_back(',');
    write_string(out, v[i]);
  }
  out.push_back(']');
}

// Returns the output buffer so that the caller can append the value right after the colon. One
// value must follow before the next call, because the comma is written ahead of a key and nothing
// here checks that a value came between.
std::string& ObjectWriter::key(std::string_view name) {
  if (!first_) out_.push_back(',');
  first_ = false;
  write_string(out_, name);
  out_.push_back(':');
  return out_;
}

// ---------------------------------------------------------------------------
// Reader: positions and errors

Error Reader::error_at(std::size_t offset, std::string message) const {
  Error e{std::move(message), 1, 0};
  std::size_t line_start = 0;
  offset = std::min(offset, text_.size());
  for (std::size_t i = 0; i < offset; ++i) {
    if (text_[i] == '\n') {
      ++e.line;
      line_start = i + 1;
    }
  }
  e.column = offset - line_start;
  return e;
}

Error Reader::peek_error(std::string message) {
  // Steps over the offending byte while the error is built, so that the reported column includes
  // it, then puts the cursor back. At the end of the text there is no byte to include and the
  // position stays where it is.
  const auto saved = pos_;
  if (pos_ < text_.size()) ++pos_;
  auto e = error(std::move(message));
  pos_ = saved;
  return e;
}

Error Reader::invalid_length(std::size_t len, std::string_view expected) const {
  return error(fmt::format("invalid length {}, expected {}", len, expected));
}

Error Reader::missing_field(std::string_view name) const {
  return error(fmt::format("missing field `{}`", name));
}

Error Reader::duplicate_field(std::string_view name) const {
  // Placed at the end of the key rather than at the cursor, which has already passed the colon.
  return error_at(key_end_, fmt::format("duplicate field `{}`", name));
}

Error Reader::unknown_variant(std::string_view got, std::span<const std::string_view> names) const {
  return error(unknown_variant_message(got, names));
}

std::string Reader::describe_number(const Number& n) const {
  switch (n.kind) {
    case Number::Kind::Unsigned: return fmt::format("integer `{}`", n.u);
    case Number::Kind::Negative: return fmt::format("integer `{}`", n.i);
    case Number::Kind::BigInteger: return fmt::format("integer `{}`", n.literal);
    case Number::Kind::Float: break;
  }
  std::string f;
  write_f64(f, n.f);
  return fmt::format("floating point `{}`", f);
}

// Builds the error for a well-formed value of the wrong type, which means reading a scalar in
// order to name it. If the scalar is itself malformed, that fault is returned instead. Containers
// are named from their opening bracket and not entered. Reading a boolean from 12 yields "invalid
// type: integer `12`, expected a boolean".
Error Reader::invalid_type(std::string_view expected) {
  std::string what;
  switch (peek()) {
    case Token::String: {
      ++pos_;
      auto s = parse_string_body();
      if (!s) return s.error();
      what = "string " + quote_for_error(*s);
      break;
    }
    case Token::Number: {
      auto n = parse_number();
      if (!n) return n.error();
      what = describe_number(*n);
      break;
    }
    case Token::True:
    case Token::False: {
      const bool t = peek() == Token::True;
      if (auto lit = expect_literal(t ? "true" : "false"); !lit) return lit.error();
      what = t ? "boolean `true`" : "boolean `false`";
      break;
    }
    case Token::Null:
      if (auto lit = expect_literal("null"); !lit) return lit.error();
      what = "null";
      break;
    case Token::Object: what = "map"; break;
    case Token::Array: what = "sequence"; break;
    case Token::End: return peek_error("EOF while parsing a value");
    case Token::Invalid: return peek_error("expected value");
  }
  return error(fmt::format("invalid type: {}, expected {}", what, expected));
}

// ---------------------------------------------------------------------------
// Reader: the one-loop road past a value

namespace {

// Where one value that starts at `i` ends, found in a single loop over the
// bytes, with numbers checked only as written; npos at the first byte it does
// not take. It takes exactly what the reader's own steps take (the same
// grammar, UTF-8 and escape rules, and no deeper nesting than `room` more
// levels), so a value it passes is one the reader would have passed; a value
// it stops at is read again by those steps, which word and place the error.
class FastSkip {
 public:
  static constexpr std::size_t npos = std::string_view::npos;

  FastSkip(std::string_view text, std::size_t i) : t_(text), i_(i) {}

  // Returns the offset just past the value, or npos after recording the open containers. The outer
  // loop takes one value or opens one container per turn, and the inner loop then closes whatever
  // ended there. Nesting is held in the bit array instead of on the call stack. The two words
  // cover 128 levels, so room must not exceed that.
  std::size_t run(int room) {
    // Per open container, from the outermost: an object (1) or an array (0).
    std::array<std::uint64_t, 2> objects{};
    int open = 0;
    for (;;) {
      // A value starts here.
      ws();
      if (i_ >= t_.size()) return stop(open);
      const char c = t_[i_];
      if (c == '{' || c == '[') {
        // Tested before the container is pushed, so that the bit and the start offset stay within
        // their arrays. The stop leaves the cursor on the bracket that goes too deep, and the
        // stepwise read then reports the recursion limit there.
        if (open >= room) return stop(open);
        const bool object = c == '{';
        // The array case has to clear the bit, because an earlier sibling at the same level may
        // have set it. In [{"a":1},[2]] level 1 is first an object and then an array.
        if (object) objects[open / 64] |= std::uint64_t{1} << (open % 64);
        else objects[open / 64] &= ~(std::uint64_t{1} << (open % 64));
        starts_[static_cast<std::size_t>(open)] = i_;
        ++open;
        ++i_;
        ws();
        if (i_ >= t_.size()) return stop(open);
        // An empty container is closed at once and falls through to the code after a value. A
        // non-empty object has its first key taken here, so that the next turn of the loop starts
        // at the value for arrays and objects alike.
        if (t_[i_] == (object ? '}' : ']')) {
          ++i_;
          --open;
        } else {
          if (object && !key()) return stop(open);
          continue;
        }
      } else if (c == '"') {
        ++i_;
        if (!string_body()) return stop(open);
      } else if (c == '-' || is_digit(c)) {
        // A byte that starts no value is compared with "null" and fails there, so stray characters
        // need no case of their own. This also stops a trailing comma in an array, as in [1,].
        if (!number()) return stop(open);
      } else if (!literal(c == 't' ? "true" : c == 'f' ? "false" : "null")) {
        return stop(open);
      }
      // After a value: close what it ends, or go on to the next one.
      for (;;) {
        // The outermost value is complete. The test comes before the whitespace is skipped, so the
        // returned end does not take in blanks after the value.
        if (open == 0) return i_;
        ws();
        if (i_ >= t_.size()) return stop(open);
        // The innermost open container is at index open - 1; its bit decides whether a comma must
        // be followed by a key and which bracket may close it.
        const bool object = (objects[(open - 1) / 64] >> ((open - 1) % 64)) & 1U;
        if (t_[i_] == ',') {
          ++i_;
          if (object) {
            ws();
            if (!key()) return stop(open);
          }
          break;
        }
        if (t_[i_] != (object ? '}' : ']')) return stop(open);
        ++i_;
        --open;
      }
    }
  }

  // After run() gave npos: where the containers still open at the byte it
  // stopped at begin, from the outermost (the value itself, when it is one).
  // Every other value inside them ends before that byte, and was taken.
  std::span<const std::size_t> open_at_stop() const {
    // The span points into this object, so the FastSkip must outlive it.
    return {starts_.data(), static_cast<std::size_t>(open_)};
  }

 private:
  std::size_t stop(int open) {
    open_ = open;
    return npos;
  }

  void ws() {
    while (i_ < t_.size() && is_ws(t_[i_])) ++i_;
  }

  bool literal(std::string_view word) {
    // compare clips at the end of the text, so a word that is cut short differs in length and
    // fails without a separate bounds test.
    if (t_.compare(i_, word.size(), word) != 0) return false;
    i_ += word.size();
    return true;
  }

  bool digits() {
    if (i_ >= t_.size() || !is_digit(t_[i_])) return false;
    while (i_ < t_.size() && is_digit(t_[i_])) ++i_;
    return true;
  }

  // The caller has seen a minus or a digit at the cursor, so the first access is in range. The
  // grammar has to stay the same as in scan_number: no leading zero, and at least one digit after
  // a point or an exponent mark.
  bool number() {
    if (t_[i_] == '-') ++i_;
    if (i_ >= t_.size()) return false;
    if (t_[i_] == '0') {
      ++i_;
      if (i_ < t_.size() && is_digit(t_[i_])) return false;
    } else if (!digits()) {
      return false;
    }
    if (i_ < t_.size() && t_[i_] == '.') {
      ++i_;
      if (!digits()) return false;
    }
    if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
      ++i_;
      if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
      if (!digits()) return false;
    }
    return true;
  }

  // An object's key and its colon, from the opening quote.
  bool key() {
    if (i_ >= t_.size() || t_[i_] != '"') return false;
    ++i_;
    if (!string_body()) return false;
    ws();
    if (i_ >= t_.size() || t_[i_] != ':') return false;
    ++i_;
    return true;
  }

  // Four hex digits, as a number; -1 when they are not there.
  long hex4() {
    // The cursor does not pass the end of the text, so the unsigned subtraction cannot wrap.
    if (t_.size() - i_ < 4) return -1;
    long v = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = hex_value(t_[i_ + static_cast<std::size_t>(k)]);
      if (h < 0) return -1;
      v = (v << 4) | h;
    }
    i_ += 4;
    return v;
  }

  // After the opening quote, through the closing one.
  bool string_body() {
    while (i_ < t_.size()) {
      while (i_ < t_.size() && string_byte(t_[i_]) == StringByte::Plain) ++i_;
      if (i_ >= t_.size()) return false;
      const auto c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const utf8::Sequence seq = utf8::decode(t_, i_);
        if (!seq.valid) return false;
        i_ += seq.length;
      } else if (c == '\\') {
        if (++i_ >= t_.size()) return false;
        const char e = t_[i_++];
        if (e == 'u') {
          const long cp = hex4();
          if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (t_.size() - i_ < 2 || t_[i_] != '\\' || t_[i_ + 1] != 'u') return false;
            i_ += 2;
            const long low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) return false;
          }
        } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
          return false;
        }
      } else {
        ++i_;
      }
    }
    return false;
  }

  std::string_view t_;
  std::size_t i_;
  // Where each open container began; the first `open_` hold when run() stops.
  std::array<std::size_t, Reader::kMaxDepth> starts_;
  int open_ = 0;
};

}  // namespace

// ---------------------------------------------------------------------------
// Reader: tokens

void Reader::skip_ws() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

// Keeps one bit per nesting level, telling whether the container there is still before its first
// member. The bit is found through depth_, so it must be set after enter() has raised the depth.
void Reader::set_first(bool on) {
  const std::uint64_t bit = std::uint64_t{1} << (depth_ % 64);
  if (on) first_[depth_ / 64] |= bit;
  else first_[depth_ / 64] &= ~bit;
}

// Skips whitespace and classifies the next byte without consuming it, so repeated calls give the
// same answer. The token is a guess from that one byte: "-x" is a Number here and fails when it is
// scanned.
Reader::Token Reader::peek() {
  skip_ws();
  if (pos_ >= text_.size()) return Token::End;
  switch (text_[pos_]) {
    case '{': return Token::Object;
    case '[': return Token::Array;
    case '"': return Token::String;
    case 't': return Token::True;
    case 'f': return Token::False;
    case 'n': return Token::Null;
    case '-': return Token::Number;
    default: return is_digit(text_[pos_]) ? Token::Number : Token::Invalid;
  }
}

// Compares byte by byte so that the error lands on the first wrong one: "nux" is reported at the
// x, and "nu" as the end of the text. What follows the word is left to the next read.
Expected<void> Reader::expect_literal(std::string_view word) {
  for (char c : word) {
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
    if (text_[pos_] != c) return std::unexpected(peek_error("expected ident"));
    ++pos_;
  }
  return {};
}

Expected<bool> Reader::consume_null() {
  // A false result leaves the cursor on the value, ready for another read. An error means that the
  // text began like null but was not.
  if (peek() != Token::Null) return false;
  KESTAL_TRY(expect_literal("null"));
  return true;
}

Expected<void> Reader::enter() {
  // Allows kMaxDepth - 1 open containers, which bounds both the bits kept per level and the
  // recursion in skip_steps. Callers enter before moving past the bracket, so the error points at
  // the bracket itself.
  if (depth_ + 1 >= kMaxDepth) return std::unexpected(peek_error("recursion limit exceeded"));
  ++depth_;
  return {};
}

// Checks the number grammar and records where the integer part lies and what the exponent is,
// without computing a value. The cursor must be on a minus or a digit, as it is after peek() gave
// Number, because the first byte is read without a bounds test.
Expected<Reader::NumberSpan> Reader::scan_number() {
  NumberSpan s;
  s.start = pos_;
  s.negative = text_[pos_] == '-';
  if (s.negative) ++pos_;
  if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
  if (!is_digit(text_[pos_])) return std::unexpected(peek_error("invalid number"));
  s.int_start = pos_;
  if (text_[pos_] == '0') {
    ++pos_;
    if (pos_ < text_.size() && is_digit(text_[pos_])) return std::unexpected(peek_error("invalid number"));
  } else {
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  s.int_end = pos_;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    s.is_float = true;
    ++pos_;
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
    if (!is_digit(text_[pos_])) return std::unexpected(peek_error("invalid number"));
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    s.is_float = true;
    ++pos_;
    bool exp_negative = false;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) exp_negative = text_[pos_++] == '-';
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
    if (!is_digit(text_[pos_])) return std::unexpected(peek_error("invalid number"));
    while (pos_ < text_.size() && is_digit(text_[pos_])) {
      // The exponent stops growing once it reaches 100000, so a long run of digits cannot overflow
      // it; the largest value it can take is 999999. That is far outside the range of a double,
      // and the remaining digits are still consumed.
      if (s.exponent < 100000) s.exponent = s.exponent * 10 + (text_[pos_] - '0');
      ++pos_;
    }
    if (exp_negative) s.exponent = -s.exponent;
  }
  return s;
}

Expected<Reader::Number> Reader::parse_number() {
  KESTAL_TRY_ASSIGN(const NumberSpan s, scan_number());
  Number n{};
  if (!s.is_float) {
    std::uint64_t u = 0;
    // The magnitude is parsed without its sign, so one unsigned parse serves both signs and covers
    // the full 64-bit range.
    auto res = std::from_chars(text_.data() + s.int_start, text_.data() + s.int_end, u);
    if (res.ec == std::errc{}) {
      if (!s.negative) {
        n.kind = Number::Kind::Unsigned;
        n.u = u;
        n.f = static_cast<double>(u);
        return n;
      }
      // A negative magnitude may be one larger than the signed maximum: -9223372036854775808 is
      // accepted, and one further becomes a BigInteger.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        n.kind = Number::Kind::Negative;
        // Subtracting in unsigned arithmetic gives the right bits even for the smallest value,
        // whose magnitude cannot be negated as a signed number. The text -0 stays Negative with i
        // = 0, while f keeps the sign as -0.0.
        n.i = u == 0 ? 0 : static_cast<std::int64_t>(0 - u);  // two's complement of the magnitude
        n.f = u == 0 ? -0.0 : -static_cast<double>(u);
        return n;
      }
    }
    // Beyond 64 bits: still an integer, so integer reads refuse it as out of
    // range rather than as a fraction.
  }
  n.kind = s.is_float ? Number::Kind::Float : Number::Kind::BigInteger;
  // The literal is a view into the text being read, not a copy, so it must not outlive that text.
  n.literal = text_.substr(s.start, pos_ - s.start);
  auto res = std::from_chars(text_.data() + s.start, text_.data() + pos_, n.f);
  if (res.ec == std::errc::result_out_of_range) {
    // Overflow is refused; underflow reads as zero. Decide by the decimal
    // magnitude: significant integer digits plus the exponent.
    std::size_t lead = s.int_start;
    while (lead < s.int_end && text_[lead] == '0') ++lead;
    // For 1e400 this is 1 + 400 = 401, so the number is refused. For 1e-400 it is 1 - 400 = -399,
    // so it reads as zero with its sign kept.
    const long magnitude = static_cast<long>(s.int_end - lead) + s.exponent;
    if (magnitude > 0) return std::unexpected(error("number out of range"));
    n.f = s.negative ? -0.0 : 0.0;
  }
  return n;
}

// Starts after the opening quote and ends after the closing one. Each turn copies a run of
// unescaped text in one append and then handles the byte that ended it: the closing quote, a
// control character, which is refused, or an escape, after which a new run begins.
Expected<std::string> Reader::parse_string_body() {
  std::string out;
  while (true) {
    const std::size_t run = pos_;
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      if (c < 0x80) {
        ++pos_;
        continue;
      }
      const utf8::Sequence seq = utf8::decode(text_, pos_);
      if (!seq.valid) return std::unexpected(peek_error("invalid unicode code point"));
      pos_ += seq.length;
    }
    out.append(text_.data() + run, pos_ - run);
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
    const char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return out;
    }
    if (c != '\\')
      return std::unexpected(peek_error("control character (\\u0000-\\u001F) found while parsing a string"));
    ++pos_;
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
    // The cursor moves past the escape letter before it is judged, so the default case can use
    // error() and still have the column include that letter.
    const char e = text_[pos_++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        auto hex4 = [&]() -> Expected<std::uint32_t> {
          std::uint32_t v = 0;
          for (int i = 0; i < 4; ++i) {
            if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
            const int h = hex_value(text_[pos_]);
            if (h < 0) return std::unexpected(peek_error("invalid escape"));
            ++pos_;
            v = (v << 4) | static_cast<std::uint32_t>(h);
          }
          return v;
        };
        KESTAL_TRY_ASSIGN(auto first, hex4());
        std::uint32_t cp = first;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u')
            return std::unexpected(error("unexpected end of hex escape"));
          pos_ += 2;
          KESTAL_TRY_ASSIGN(auto second, hex4());
          if (second < 0xDC00 || second > 0xDFFF) return std::unexpected(error("invalid unicode code point"));
          // Joins the two halves of a surrogate pair, each carrying ten bits. For D83D DE00 the
          // first gives 0x3D shifted to 0xF400 and the second 0x200, so the sum with 0x10000 is
          // 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (second - 0xDC00);
        }
        utf8::append(out, cp);
        break;
      }
      default: return std::unexpected(error("invalid escape"));
    }
  }
}

Expected<void> Reader::skip_string_body() {
  // Plain text is passed over without being copied; from the first escape
  // (or fault) on, the rest is read as parse_string_body reads it.
  while (pos_ < text_.size()) {
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return {};
    }
    if (c == '\\' || c < 0x20) break;
    if (c < 0x80) {
      ++pos_;
      continue;
    }
    const utf8::Sequence seq = utf8::decode(text_, pos_);
    if (!seq.valid) break;
    pos_ += seq.length;
  }
  // The loop leaves the cursor on the byte that stopped it, so parse_string_body picks up there
  // and words any error, including a missing closing quote. The text it returns is dropped.
  KESTAL_TRY_ASSIGN(auto rest, parse_string_body());
  return {};
}

// ---------------------------------------------------------------------------
// Reader: containers

Expected<void> Reader::begin_object() {
  // The order matters: the depth is checked while the cursor is still on the brace, and the
  // first-member bit is set after the depth has gone up, so that it belongs to the new level.
  if (peek() != Token::Object) return std::unexpected(invalid_type("a map"));
  KESTAL_TRY(enter());
  ++pos_;
  set_first(true);
  return {};
}

// An empty optional means that the object has been closed, which differs from a key that is the
// empty string.
Expected<std::optional<std::string>> Reader::next_key() {
  std::string key;
  KESTAL_TRY_ASSIGN(const bool more, next_member(&key));
  if (!more) return std::nullopt;
  return std::optional<std::string>(std::move(key));
}

// On true the cursor is past the colon and the caller must read or skip one value before calling
// again. On false the closing brace has been consumed and the level left, so the object must not
// be asked for more. A null key pointer has the key checked but not stored.
Expected<bool> Reader::next_member(std::string* key) {
  skip_ws();
  if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing an object"));
  if (is_first()) {
    set_first(false);
    if (text_[pos_] == '}') {
      ++pos_;
      leave();
      return false;
    }
  } else {
    if (text_[pos_] == '}') {
      ++pos_;
      leave();
      return false;
    }
    if (text_[pos_] != ',') return std::unexpected(peek_error("expected `,` or `}`"));
    ++pos_;
    skip_ws();
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
    // Caught here to give a trailing comma its own message; otherwise it would be reported as a
    // key that is not a string.
    if (text_[pos_] == '}') return std::unexpected(peek_error("trailing comma"));
  }
  if (text_[pos_] != '"') return std::unexpected(peek_error("key must be a string"));
  ++pos_;
  if (key) {
    KESTAL_TRY_ASSIGN(*key, parse_string_body());
  } else {
    KESTAL_TRY(skip_string_body());
  }
  // Remembered before the colon is passed, for errors about the key itself. Reading a nested
  // object overwrites it, so such an error must be raised before the member's value is read.
  key_end_ = pos_;
  skip_ws();
  if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing an object"));
  if (text_[pos_] != ':') return std::unexpected(peek_error("expected `:`"));
  ++pos_;
  return true;
}

Expected<void> Reader::begin_array() {
  if (peek() != Token::Array) return std::unexpected(invalid_type("a sequence"));
  KESTAL_TRY(enter());
  ++pos_;
  set_first(true);
  return {};
}

// On true the cursor stands before an element that the caller must read; on false the bracket has
// been consumed and the level left. A text that ends after a comma still gives true, and the read
// of the element then reports the end.
Expected<bool> Reader::next_element() {
  skip_ws();
  if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a list"));
  if (text_[pos_] == ']') {
    ++pos_;
    leave();
    return false;
  }
  if (is_first()) {
    set_first(false);
    return true;
  }
  if (text_[pos_] != ',') return std::unexpected(peek_error("expected `,` or `]`"));
  ++pos_;
  skip_ws();
  if (pos_ < text_.size() && text_[pos_] == ']') return std::unexpected(peek_error("trailing comma"));
  return true;
}

// For callers that have read as many elements as they want: anything but the closing bracket is an
// error, even a comma. In next_element's terms it accepts just the false outcome.
Expected<void> Reader::end_array() {
  skip_ws();
  if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a list"));
  if (text_[pos_] != ']') return std::unexpected(peek_error("trailing characters"));
  ++pos_;
  leave();
  return {};
}

// Reading a value stops at its end, so this call is what refuses a second value or stray text
// after it.
Expected<void> Reader::finish() {
  skip_ws();
  if (pos_ < text_.size()) return std::unexpected(peek_error("trailing characters"));
  return {};
}

Expected<std::string_view> Reader::skip_value(Numbers numbers) {
  // The fast loop does not convert numbers, so it cannot tell that 1e400 is out of range. A caller
  // that asks for InRange goes through parse_number by way of the steps.
  if (numbers == Numbers::InRange) return skip_steps(numbers, {});
  // Most values are well formed: passed in one loop. A broken one is read by
  // the steps, which word and place what is wrong with it; they follow only
  // the containers the loop stopped inside, and skip every other value inside
  // them in one loop again. Each byte is thus looked at about twice, however
  // deep the fault lies.
  skip_ws();
  const std::size_t start = pos_;
  FastSkip fast(text_, start);
  // The room is what enter() would still allow from the current depth, so the loop and the steps
  // refuse the same nesting.
  const std::size_t end = fast.run(kMaxDepth - 1 - depth_);
  if (end != FastSkip::npos) {
    pos_ = end;
    return text_.substr(start, end - start);
  }
  const auto open = fast.open_at_stop();
  // The first open container, if there is one, is the value that skip_steps is about to read, so
  // just those nested in it are passed on. With no open container the fault is in a scalar or at
  // the very start.
  return skip_steps(numbers, open.empty() ? open : open.subspan(1));
}

Expected<std::string_view> Reader::skip_steps(Numbers numbers, std::span<const std::size_t> broken) {
  const Token t = peek();
  const std::size_t start = pos_;
  // A value inside this one: read by steps when the fault lies within it
  // (only a container the one loop stopped inside begins where it does),
  // otherwise skipped anew.
  const auto inner = [&]() -> Expected<std::string_view> {
    // Moves the cursor past whitespace to the value's first byte, so that it can be compared with
    // a recorded start. In [1,[2,x]] the loop stops at the x with starts 0 and 3; the 1 is skipped
    // by the loop again, and the array at offset 3 is read by steps until the x is reported.
    peek();
    if (!broken.empty() && pos_ == broken.front()) return skip_steps(numbers, broken.subspan(1));
    return skip_value(numbers);
  };
  switch (t) {
    case Token::String: {
      ++pos_;
      KESTAL_TRY(skip_string_body());
      break;
    }
    case Token::Number: {
      if (numbers == Numbers::AsWritten) KESTAL_TRY(scan_number());
      else KESTAL_TRY(parse_number());
      break;
    }
    case Token::True:
    case Token::False:
    case Token::Null: {
      const std::string_view word = t == Token::True ? "true" : t == Token::False ? "false" : "null";
      KESTAL_TRY(expect_literal(word));
      break;
    }
    case Token::Object: {
      KESTAL_TRY(begin_object());
      while (true) {
        // The keys are checked, not kept.
        KESTAL_TRY_ASSIGN(const bool more, next_member(nullptr));
        if (!more) break;
        KESTAL_TRY(inner());
      }
      break;
    }
    case Token::Array: {
      KESTAL_TRY(begin_array());
      while (true) {
        KESTAL_TRY_ASSIGN(auto more, next_element());
        if (!more) break;
        KESTAL_TRY(inner());
      }
      break;
    }
    case Token::End: return std::unexpected(peek_error("EOF while parsing a value"));
    case Token::Invalid: return std::unexpected(peek_error("expected value"));
  }
  // The view covers the value exactly, without the whitespace around it, and points into the text
  // being read.
  return text_.substr(start, pos_ - start);
}

// ---------------------------------------------------------------------------
// Reader: values

Expected<std::string> Reader::read_string(std::string_view expected) {
  if (peek() != Token::String) return std::unexpected(invalid_type(expected));
  ++pos_;
  return parse_string_body();
}

Expected<bool> Reader::read_bool() {
  const Token t = peek();
  if (t != Token::True && t != Token::False) return std::unexpected(invalid_type("a boolean"));
  KESTAL_TRY(expect_literal(t == Token::True ? "true" : "false"));
  return t == Token::True;
}

// A number without a minus is tested against hi and one with a minus against lo. An out-of-range
// integer is an "invalid value", while a float is an "invalid type" even when it is whole: reading
// an i32 from 2147483648 gives the first, from 1.0 the second.
Expected<std::int64_t> Reader::read_signed(std::int64_t lo, std::int64_t hi, std::string_view type_name) {
  if (peek() != Token::Number) return std::unexpected(invalid_type(type_name));
  KESTAL_TRY_ASSIGN(auto n, parse_number());
  bool fits = false;
  std::int64_t v = 0;
  switch (n.kind) {
    case Number::Kind::Unsigned:
      // hi is tested for sign first, because a negative limit cast to unsigned would become huge
      // and let nearly everything through. The value cast on the next line is returned just when
      // it fits.
      fits = hi >= 0 && n.u <= static_cast<std::uint64_t>(hi);
      v = static_cast<std::int64_t>(n.u);
      break;
    case Number::Kind::Negative:
      fits = n.i >= lo;
      v = n.i;
      break;
    case Number::Kind::BigInteger: break;
    case Number::Kind::Float:
      return std::unexpected(error(fmt::format("invalid type: {}, expected {}", describe_number(n), type_name)));
  }
  if (!fits)
    return std::unexpected(error(fmt::format("invalid value: {}, expected {}", describe_number(n), type_name)));
  return v;
}

Expected<std::uint64_t> Reader::read_unsigned(std::uint64_t hi, std::string_view type_name) {
  if (peek() != Token::Number) return std::unexpected(invalid_type(type_name));
  KESTAL_TRY_ASSIGN(auto n, parse_number());
  switch (n.kind) {
    case Number::Kind::Unsigned:
      if (n.u <= hi) return n.u;
      break;
    case Number::Kind::Negative:
      // The text -0 is kept as a Negative with i = 0, and it is the one number with a minus that
      // an unsigned read accepts.
      if (n.i == 0) return std::uint64_t{0};
      break;
    case Number::Kind::BigInteger: break;
    case Number::Kind::Float:
      return std::unexpected(error(fmt::format("invalid type: {}, expected {}", describe_number(n), type_name)));
  }
  return std::unexpected(error(fmt::format("invalid value: {}, expected {}", describe_number(n), type_name)));
}

Expected<std::int32_t> Reader::read_i32() {
  KESTAL_TRY_ASSIGN(auto v, read_signed(INT32_MIN, INT32_MAX, "i32"));
  return static_cast<std::int32_t>(v);
}

Expected<std::uint32_t> Reader::read_u32() {
  KESTAL_TRY_ASSIGN(auto v, read_unsigned(UINT32_MAX, "u32"));
  return static_cast<std::uint32_t>(v);
}

Expected<std::uint8_t> Reader::read_u8() {
  KESTAL_TRY_ASSIGN(auto v, read_unsigned(UINT8_MAX, "u8"));
  return static_cast<std::uint8_t>(v);
}

Expected<double> Reader::read_f64() {
  if (peek() != Token::Number) return std::unexpected(invalid_type("f64"));
  KESTAL_TRY_ASSIGN(auto n, parse_number());
  // parse_number fills f for integers as well, so 3 reads as 3.0, and an integer beyond 64 bits
  // reads as the nearest double.
  return n.f;
}

Expected<Bytes> Reader::read_bytes() {
  KESTAL_TRY(begin_array());
  Bytes out;
  while (true) {
    KESTAL_TRY_ASSIGN(auto more, next_element());
    if (!more) return out;
    KESTAL_TRY_ASSIGN(auto byte, read_u8());
    out.push_back(byte);
  }
}

// Accepts a variant either as a plain string or as an object with one key whose value is null, so
// "a" and {"a":null} give the same index.
Expected<std::size_t> Reader::read_variant(std::span<const std::string_view> names) {
  switch (peek()) {
    case Token::String: {
      KESTAL_TRY_ASSIGN(auto s, read_string());
      auto index = variant_index(s, names);
      if (!index) return std::unexpected(unknown_variant(s, names));
      return index;
    }
    case Token::Object: {
      KESTAL_TRY(begin_object());
      KESTAL_TRY_ASSIGN(auto key, next_key());
      if (!key) return std::unexpected(error("expected value"));
      auto index = variant_index(*key, names);
      // The cursor is already past the colon, so the error is placed at the end of the key
      // instead.
      if (!index) return std::unexpected(error_at(key_end_, unknown_variant_message(*key, names)));
      // A unit variant carries no value: only null may stand here.
      KESTAL_TRY_ASSIGN(auto is_null, consume_null());
      if (!is_null) return std::unexpected(invalid_type("unit variant"));
      skip_ws();
      if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing an object"));
      // The object is closed by hand rather than through next_key, so that a second member is
      // refused with a message asking for the brace. leave() pairs with the enter() made by
      // begin_object.
      if (text_[pos_] != '}') return std::unexpected(peek_error("expected `}`"));
      ++pos_;
      leave();
      return index;
    }
    default: return std::unexpected(invalid_type("variant identifier"));
  }
}

// ---------------------------------------------------------------------------
// Value mapping

namespace {
template <class T, class F>
Expected<void> assign(T& target, F&& read) {
  // The target is assigned after the read has succeeded, so a failed read leaves its old value in
  // place.
  KESTAL_TRY_ASSIGN(auto v, read());
  target = std::move(v);
  return {};
}
}  // namespace

Expected<void> read_value(Reader& r, std::string& v) { return assign(v, [&] { return r.read_string(); }); }
Expected<void> read_value(Reader& r, bool& v) { return assign(v, [&] { return r.read_bool(); }); }
Expected<void> read_value(Reader& r, std::int32_t& v) { return assign(v, [&] { return r.read_i32(); }); }
Expected<void> read_value(Reader& r, std::int64_t& v) { return assign(v, [&] { return r.read_i64(); }); }
Expected<void> read_value(Reader& r, std::uint32_t& v) { return assign(v, [&] { return r.read_u32(); }); }
Expected<void> read_value(Reader& r, std::uint64_t& v) { return assign(v, [&] { return r.read_u64(); }); }
Expected<void> read_value(Reader& r, double& v) { return assign(v, [&] { return r.read_f64(); }); }
Expected<void> read_value(Reader& r, Bytes& v) { return assign(v, [&] { return r.read_bytes(); }); }
Expected<void> read_value(Reader& r, SharedBytes& v) {
  // A large array is counted first on a copy of the cursor, so that its
  // bytes go straight into storage of the right size (no growth, and a
  // provider may hand out the final buffer); a small one reads as Bytes.
  Reader ahead = r;
  std::size_t count = 0;
  // An array of n one-digit numbers takes 2n + 1 bytes, so a text shorter than twice the threshold
  // cannot hold enough elements and is not counted. If the skip fails, count stays 0 and the plain
  // read below reports the fault from r, whose cursor has not moved.
  if (auto raw = ahead.skip_value(); raw && raw->size() >= 2 * kSharedBytesProviderMin && raw->front() == '[') {
    // [1,2,3] has two commas and so three elements. Commas inside strings or nested arrays are
    // counted too, so the result is an estimate until the loop below has read the elements.
    count = static_cast<std::size_t>(std::count(raw->begin(), raw->end(), ',')) + 1;
  }
  if (count < kSharedBytesProviderMin) {
    KESTAL_TRY_ASSIGN(auto bytes, r.read_bytes());
    v = SharedBytes(std::move(bytes));
    return {};
  }
  // Keeps the cursor from before the array, so that the plain read can begin again if the count
  // turns out wrong.
  const Reader start = r;
  SharedBytesBuffer out = allocate_shared_bytes(count);
  KESTAL_TRY(r.begin_array());
  std::size_t n = 0;
  bool more_than_counted = false;
  while (true) {
    KESTAL_TRY_ASSIGN(auto more, r.next_element());
    if (!more) break;
    KESTAL_TRY_ASSIGN(auto byte, r.read_u8());
    // Checked before the store, so that an element beyond the count is not written past the end of
    // the buffer.
    if (n == count) {
      more_than_counted = true;
      break;
    }
    out.data[n++] = byte;
  }
  if (more_than_counted || n != count) {  // not a flat array after all: read it the plain way
    r = start;
    KESTAL_TRY_ASSIGN(auto bytes, r.read_bytes());
    v = SharedBytes(std::move(bytes));
    return {};
  }
  // Handed over once the buffer is completely filled. On the error returns above, v keeps its old
  // value.
  v = std::move(out.bytes);
  return {};
}

Expected<void> read_value(Reader& r, std::vector<std::string>& v) {
  KESTAL_TRY(r.begin_array());
  // Cleared after the array has opened, so a value of the wrong type leaves v as it was. A fault
  // in a later element leaves the strings read before it.
  v.clear();
  while (true) {
    KESTAL_TRY_ASSIGN(auto more, r.next_element());
    if (!more) return {};
    KESTAL_TRY_ASSIGN(auto s, r.read_string());
    v.push_back(std::move(s));
  }
}

// ---------------------------------------------------------------------------
// Records

Expected<void> read_record(Reader& r, const RecordInfo& info,
                           detail::FunctionRef<Expected<void>(Reader&, std::size_t)> read_field) {
  // Reads a record in either of two forms: an object, matched by field name in any order, or an
  // array, matched by position. The fields themselves are read by the callback, which must consume
  // exactly one value for the index it is given.
  const auto count = info.fields.size();
  switch (r.peek()) {
    case Reader::Token::Object: {
      KESTAL_TRY(r.begin_object());
      std::uint64_t seen[2] = {0, 0};  // records have at most 128 fields
      while (true) {
        KESTAL_TRY_ASSIGN(auto key, r.next_key());
        if (!key) break;
        // count is not a valid index, so it stands for a key that matches no field. The value of
        // such a key must still be skipped, or the next call would find it where a comma belongs.
        std::size_t index = count;
        for (std::size_t i = 0; i < count; ++i) {
          if (info.fields[i].name == *key) {
            index = i;
            break;
          }
        }
        if (index == count) {
          KESTAL_TRY(r.skip_value());
          continue;
        }
        const std::uint64_t bit = std::uint64_t{1} << (index % 64);
        // Tested before the value is read, while the recorded key position still belongs to this
        // key. The message uses the field's name from info, which equals the key.
        if (seen[index / 64] & bit) return std::unexpected(r.duplicate_field(info.fields[index].name));
        seen[index / 64] |= bit;
        KESTAL_TRY(read_field(r, index));
      }
      for (std::size_t i = 0; i < count; ++i) {
        // Checked after the object has closed, because members may come in any order. The first
        // missing field in declaration order is reported; absent fields that are not Required are
        // passed over without a call to read_field.
        if (info.fields[i].presence == Presence::Required && !(seen[i / 64] & (std::uint64_t{1} << (i % 64))))
          return std::unexpected(r.missing_field(info.fields[i].name));
      }
      return {};
    }
    case Reader::Token::Array: {
      KESTAL_TRY(r.begin_array());
      for (std::size_t i = 0; i < count; ++i) {
        KESTAL_TRY_ASSIGN(auto more, r.next_element());
        if (!more) {
          // A short array is accepted once it has min_array_len elements, and the remaining fields
          // are left untouched. With three fields and a minimum of two, [1] fails with length 1
          // and [1,2] ends well.
          if (i < info.min_array_len)
            return std::unexpected(
                r.invalid_length(i, fmt::format("struct {} with {} elements", info.type_name, count)));
          return {};
        }
        KESTAL_TRY(read_field(r, i));
      }
      // All fields have been read, so just the closing bracket may follow; a surplus element is
      // refused instead of being ignored as an unknown key would be.
      return r.end_array();
    }
    default: return std::unexpected(r.invalid_type(fmt::format("struct {}", info.type_name)));
  }
}

}  // namespace kestal::json
