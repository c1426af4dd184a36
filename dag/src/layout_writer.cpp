#include "kestal/dag/layout_writer.hpp"

#include <charconv>
#include <cstdint>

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
  auto raw = probe.skip_value();
  if (!raw) return std::unexpected(std::move(raw.error()));
  if (raw->find_first_of(".eE") == std::string_view::npos) {
    const char* first = raw->data();
    const char* last = first + raw->size();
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
  auto d = r.read_f64();
  if (!d) return std::unexpected(std::move(d.error()));
  json::write_f64(out, *d);
  return {};
}

}  // namespace

json::Expected<void> LayoutWriter::copy_value(json::Reader& r) {
  using Token = json::Reader::Token;
  switch (r.peek()) {
    case Token::Object: {
      if (auto b = r.begin_object(); !b) return b;
      open_object();
      for (;;) {
        auto k = r.next_key();
        if (!k) return std::unexpected(std::move(k.error()));
        if (!*k) break;
        key(**k);
        if (auto v = copy_value(r); !v) return v;
      }
      close_object();
      return {};
    }
    case Token::Array: {
      if (auto b = r.begin_array(); !b) return b;
      open_array();
      for (;;) {
        auto more = r.next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        element();
        if (auto v = copy_value(r); !v) return v;
      }
      close_array();
      return {};
    }
    case Token::String: {
      auto s = r.read_string();
      if (!s) return std::unexpected(std::move(s.error()));
      json::write_string(out_, *s);
      return {};
    }
    case Token::Number: return copy_number(r, out_);
    case Token::True:
    case Token::False: {
      auto b = r.read_bool();
      if (!b) return std::unexpected(std::move(b.error()));
      json::write_bool(out_, *b);
      return {};
    }
    case Token::Null: {
      auto n = r.consume_null();
      if (!n) return std::unexpected(std::move(n.error()));
      json::write_null(out_);
      return {};
    }
    case Token::End:
    case Token::Invalid: break;
  }
  // Let the reader describe what it found.
  auto bad = r.skip_value();
  if (!bad) return std::unexpected(std::move(bad.error()));
  return std::unexpected(r.error("expected value"));
}

}  // namespace kestal::dag
