/*
 * Reads JSON text into a tree of owned values and writes such a tree back as text; a separate scan
 * locates chosen members of an object without building a tree. Parsing recurses over one shared
 * reader, and the first error is passed straight up. Objects keep their members sorted by key with
 * no repeats, which lookup and insertion need for their binary searches. Numbers stay text from
 * reading to writing.
 */
#include "kestal/common/json_value.hpp"

#include <algorithm>

namespace kestal::json {

// Walks the outer object once, pairing names[i] with at[i]. A repeated key overwrites its slot, so
// {"a":1,"a":2} leaves the reader at 2. A slot stays empty if its name is absent, and all of them
// are emptied when the result is false.
bool find_members(std::string_view text, std::span<const std::string_view> names,
                  std::span<std::optional<Reader>> at) {
  for (auto& a : at) a.reset();
  Reader r(text);
  if (r.peek() != Reader::Token::Object || !r.begin_object()) return false;
  while (true) {
    auto key = r.next_key();
    if (!key) break;
    if (!*key) {
      // The object has closed, but text left after it still counts as failure: the loop then ends
      // in the reset below, dropping slots already filled.
      if (r.finish()) return true;
      break;
    }
    // Copied before the skip moves r on, so the copy still stands at the start of the value.
    const Reader value_at = r;
    if (!r.skip_value(Reader::Numbers::AsWritten)) break;
    for (std::size_t i = 0; i < names.size() && i < at.size(); ++i)
      if (names[i] == **key) at[i] = value_at;
  }
  for (auto& a : at) a.reset();
  return false;
}

Value Value::boolean(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.bool_ = b;
  return v;
}

Value Value::integer(std::int64_t i) {
  Value v;
  v.kind_ = Kind::Number;
  write_i64(v.text_, i);
  return v;
}

Value Value::string(std::string s) {
  Value v;
  v.kind_ = Kind::String;
  v.text_ = std::move(s);
  return v;
}

Value Value::object() {
  Value v;
  v.kind_ = Kind::Object;
  return v;
}

Expected<Value> Value::parse(std::string_view text) {
  Reader r(text);
  auto v = read(r);
  if (!v) return v;
  if (auto end = r.finish(); !end) return std::unexpected(std::move(end.error()));
  return v;
}

// Absent text, malformed text and valid JSON of another kind all give an empty object, so a caller
// can't tell them apart.
Value Value::parse_object(const std::optional<std::string>& text) {
  if (!text) return object();
  auto v = parse(*text);
  if (!v || !v->is_object()) return object();
  return *std::move(v);
}

Expected<Value> Value::read(Reader& r) {
  Value v;
  switch (r.peek()) {
    case Reader::Token::Object: {
      if (auto b = r.begin_object(); !b) return std::unexpected(std::move(b.error()));
      v.kind_ = Kind::Object;
      while (true) {
        auto key = r.next_key();
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) break;
        auto member = read(r);
        if (!member) return member;
        v.members_.emplace_back(std::move(**key), *std::move(member));
      }
      // The last of repeated keys wins, as it would on assignment in order.
      std::stable_sort(v.members_.begin(), v.members_.end(),
                       [](const Member& a, const Member& b) { return a.first < b.first; });
      // Compacts in place, keeping the last of each run of equal keys, which the stable sort left
      // in text order. From a=1, a=2, b=3 the first is skipped, a=2 moves to slot 0, b=3 to slot
      // 1, and slot 2 is erased.
      auto out = v.members_.begin();
      for (auto it = v.members_.begin(); it != v.members_.end(); ++it) {
        if (std::next(it) != v.members_.end() && std::next(it)->first == it->first) continue;
        // Without repeats so far, both iterators are equal; the test avoids moving a member onto
        // itself.
        if (out != it) *out = std::move(*it);
        ++out;
      }
      v.members_.erase(out, v.members_.end());
      return v;
    }
    case Reader::Token::Array: {
      if (auto b = r.begin_array(); !b) return std::unexpected(std::move(b.error()));
      v.kind_ = Kind::Array;
      while (true) {
        auto more = r.next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        auto item = read(r);
        if (!item) return item;
        v.items_.push_back(*std::move(item));
      }
      return v;
    }
    case Reader::Token::String: {
      auto s = r.read_string();
      if (!s) return std::unexpected(std::move(s.error()));
      return string(*std::move(s));
    }
    case Reader::Token::Number: {
      // Kept as written: converting it would round a long fraction, change a
      // large integer and refuse 1e400, all of them JSON.
      auto text = r.skip_value(Reader::Numbers::AsWritten);
      if (!text) return std::unexpected(std::move(text.error()));
      v.kind_ = Kind::Number;
      v.text_.assign(*text);
      return v;
    }
    case Reader::Token::True:
    case Reader::Token::False: {
      auto b = r.read_bool();
      if (!b) return std::unexpected(std::move(b.error()));
      return boolean(*b);
    }
    case Reader::Token::Null: {
      auto n = r.consume_null();
      if (!n) return std::unexpected(std::move(n.error()));
      return v;
    }
    default: {
      // Let the reader word the error.
      auto skipped = r.skip_value();
      if (!skipped) return std::unexpected(std::move(skipped.error()));
      return std::unexpected(r.error("expected a JSON value"));
    }
  }
}

// The pointer refers into members_, so a later set() that inserts a key may invalidate it.
const Value* Value::find(std::string_view key) const {
  const auto it = std::lower_bound(members_.begin(), members_.end(), key,
                                   [](const Member& m, std::string_view k) { return m.first < k; });
  return it != members_.end() && it->first == key ? &it->second : nullptr;
}

void Value::set(std::string_view key, Value v) {
  // Any other kind is discarded here, before the search, since the assignment replaces members_
  // and would invalidate the iterator.
  if (kind_ != Kind::Object) *this = object();
  const auto it = std::lower_bound(members_.begin(), members_.end(), key,
                                   [](const Member& m, std::string_view k) { return m.first < k; });
  if (it != members_.end() && it->first == key) it->second = std::move(v);
  else members_.emplace(it, std::string(key), std::move(v));
}

void Value::write(std::string& out) const {
  switch (kind_) {
    case Kind::Null: write_null(out); return;
    case Kind::Bool: write_bool(out, bool_); return;
    case Kind::Number: out += text_; return;
    case Kind::String: write_string(out, text_); return;
    case Kind::Array: {
      out.push_back('[');
      for (std::size_t i = 0; i < items_.size(); ++i) {
        if (i > 0) out.push_back(',');
        items_[i].write(out);
      }
      out.push_back(']');
      return;
    }
    case Kind::Object: {
      ObjectWriter w(out);
      // Members come out in key order, not the order read: {"b":1,"a":2} is written with a first.
      for (const auto& [key, value] : members_) value.write(w.key(key));
      w.end();
      return;
    }
  }
}

std::string Value::dump() const {
  std::string out;
  write(out);
  return out;
}

}  // namespace kestal::json
