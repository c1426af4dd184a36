#include "kestal/dag/layout_writer.hpp"

#include <charconv>
#include <cstdint>

#include "kestal/common/try.hpp"

namespace kestal::dag {

void LayoutWriter::open(char bracket) {
  out_.push_back(bracket);
  empty_.push_back(true);
}

void LayoutWriter::close(char bracket) {
  bool had_members = !empty_.back();
  empty_.pop_back();
  if (had_members) newline_indent(empty_.size());
  out_.push_back(bracket);
}

void LayoutWriter::newline_indent(std::size_t depth) {
  if (layout_ == Layout::Compact) return;
  out_.push_back('\n');
  out_.append(2 * depth, ' ');
}

void LayoutWriter::element() {
  if (!empty_.back()) out_.push_back(',');
  empty_.back() = false;
  newline_indent(empty_.size());
}

void LayoutWriter::key(std::string_view name) {
  element();
  json::write_string(out_, name);
  out_.push_back(':');
  if (layout_ == Layout::Pretty) out_.push_back(' ');
}

namespace {

// Integers keep their exact value when they fit 64 bits; every other number
// is a double in shortest form.
json::Expected<void> copy_number(json::Reader& r, std::string& out) {
  json::Reader probe = r;
  KESTAL_TRY_ASSIGN(auto raw, probe.skip_value());
  if (raw.find_first_of(".eE") == std::string_view::npos) {
    const char* first = raw.data();
    const char* last = first + raw.size();
    std::int64_t i = 0;
    if (auto [p, ec] = std::from_chars(first, last, i); ec == std::errc{} && p == last) {
      r = probe;
      json::write_i64(out, i);
      return {};
    }
    std::uint64_t u = 0;
    if (auto [p, ec] = std::from_chars(first, last, u); ec == std::errc{} && p == last) {
      r = probe;
      json::write_u64(out, u);
      return {};
    }
  }
  KESTAL_TRY_ASSIGN(auto d, r.read_f64());
  json::write_f64(out, d);
  return {};
}

}  // namespace

json::Expected<void> LayoutWriter::copy_value(json::Reader& r) {
  using Token = json::Reader::Token;
  switch (r.peek()) {
    case Token::Object: {
      KESTAL_TRY(r.begin_object());
      open_object();
      for (;;) {
        KESTAL_TRY_ASSIGN(auto k, r.next_key());
        if (!k) break;
        key(*k);
        KESTAL_TRY(copy_value(r));
      }
      close_object();
      return {};
    }
    case Token::Array: {
      KESTAL_TRY(r.begin_array());
      open_array();
      for (;;) {
        KESTAL_TRY_ASSIGN(auto more, r.next_element());
        if (!more) break;
        element();
        KESTAL_TRY(copy_value(r));
      }
      close_array();
      return {};
    }
    case Token::String: {
      KESTAL_TRY_ASSIGN(auto s, r.read_string());
      json::write_string(out_, s);
      return {};
    }
    case Token::Number: return copy_number(r, out_);
    case Token::True:
    case Token::False: {
      KESTAL_TRY_ASSIGN(auto b, r.read_bool());
      json::write_bool(out_, b);
      return {};
    }
    case Token::Null: {
      // The token was a null's first letter: either the whole word is there
      // or this fails.
      KESTAL_TRY(r.consume_null());
      json::write_null(out_);
      return {};
    }
    case Token::End:
    case Token::Invalid: break;
  }
  // No value starts here (the end of the text, or a character no value
  // starts with): skipping one fails, and its error says what was found where.
  KESTAL_TRY(r.skip_value());
  return std::unexpected(r.error("expected value"));
}

}  // namespace kestal::dag
