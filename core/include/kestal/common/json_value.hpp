// Caller-supplied JSON documents that the engine reads a few keys of, or
// rewrites with a key or two added (job metadata, publish notes).
//
// Reading keys without building anything:
//   std::array<std::optional<json::Reader>, 1> at;
//   if (json::find_members(text, std::array<std::string_view, 1>{"topic"}, at) && at[0])
//     auto topic = at[0]->read_string();   // the value of the last "topic" key
//
// Rewriting a document:
//   json::Value v = json::Value::parse_object(text);   // {} unless an object
//   v.set("topic", json::Value::string("t"));
//   std::string out = v.dump();                        // compact, keys sorted
//
// Both read through json::Reader, so a document nested deeper than
// Reader::kMaxDepth is unreadable rather than a stack overflow, and the tree
// (and the recursion that builds, writes and frees it) stays that shallow.
// Numbers are taken at any size and precision and kept as written, so a
// rewrite gives back every number the caller put in, to the last digit.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestal/common/json.hpp"

namespace kestal::json {

// Reads the whole text as one JSON object and, for each of `names`, leaves in
// `at` (same index) a reader positioned at the value of the last member of that
// name, or nothing when the object has none. False, with `at` cleared, when the
// text is not exactly one object (bad JSON, another value, too deep, trailing
// text); a number of any size is JSON here. `at` must be as long as `names`.
bool find_members(std::string_view text, std::span<const std::string_view> names,
                  std::span<std::optional<Reader>> at);

// A parsed JSON value. Objects keep one member per key (the last one read),
// sorted bytewise by key. A number keeps its text as written (its grammar
// checked by the reader, its value never converted), so 1e400, an integer of
// 400 digits or a fraction of 30 digits is written back unchanged.
class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };
  using Member = std::pair<std::string, Value>;

  Value() = default;  // null
  static Value boolean(bool b);
  static Value integer(std::int64_t i);
  static Value string(std::string s);
  static Value object();

  // One value filling the whole text (whitespace aside).
  static Expected<Value> parse(std::string_view text);
  // The document as an object: an empty object when it is absent, not JSON,
  // nested too deep or not an object.
  static Value parse_object(const std::optional<std::string>& text);
  // One value at the reader's position.
  static Expected<Value> read(Reader& r);

  Kind kind() const { return kind_; }
  bool is_object() const { return kind_ == Kind::Object; }
  // The string, when this is one.
  const std::string* as_string() const { return kind_ == Kind::String ? &text_ : nullptr; }
  std::span<const Value> items() const { return items_; }
  std::span<const Member> members() const { return members_; }

  // The member `key` of an object, or nullptr.
  const Value* find(std::string_view key) const;
  // Sets the member `key`, replacing one already there; a value that is not
  // an object becomes an empty object first.
  void set(std::string_view key, Value v);

  // Compact JSON: no whitespace, object keys in bytewise order, strings as
  // the engine's writer puts them, numbers as they were read (or set).
  void write(std::string& out) const;
  std::string dump() const;

 private:
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  std::string text_;  // a string's value; a number's text
  std::vector<Value> items_;
  std::vector<Member> members_;  // sorted by key, keys unique
};

}  // namespace kestal::json
