// Places brackets, separators, line breaks and indentation for a JSON
// document written member by member; the values themselves are written by the
// core JSON primitives into out().
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kestal/dag/document.hpp"
#include "kestal/common/json.hpp"

namespace kestal::dag {

class LayoutWriter {
 public:
  LayoutWriter(std::string& out, Layout layout) : out_(out), layout_(layout) {}

  // '{' or '['; a container without members closes right behind it ("[]").
  void open_object() { open('{'); }
  void open_array() { open('['); }
  void close_object() { close('}'); }
  void close_array() { close(']'); }
  // Starts an object member: separator, line, indent, the quoted key and ": ".
  void key(std::string_view name);
  // Starts an array element: separator, line and indent.
  void element();

  std::string& out() { return out_; }

  // Copies the JSON value at the reader's position in this layout. Strings
  // are re-escaped, integers kept, other numbers written in shortest form.
  json::Expected<void> copy_value(json::Reader& r);

 private:
  void open(char bracket);
  void close(char bracket);
  void newline_indent(std::size_t depth);

  std::string& out_;
  Layout layout_;
  std::vector<bool> empty_;  // per open container: no member written yet
};

}  // namespace kestal::dag
