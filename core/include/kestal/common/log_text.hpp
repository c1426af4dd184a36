// Text from outside the engine in a log line. A task or queue name, a job or
// worker id, a tag or a topic name is whatever a caller gave; a log line is
// read by people at a terminal and by tools that split records on line
// breaks. A newline in such a text would start a record of its own, and an
// escape sequence would drive the terminal that shows it. `escaped(text)`
// formats as the text with its control characters written out as Python's
// repr writes them, so that every log line stays one line of plain text:
//
//   KESTAL_INFO(kTarget, "[kestal] Task {}[{}] received", escaped(job.task_name), escaped(job.id));
//
// What is rewritten: the C0 controls and DEL (\t, \n and \r by name, the
// others as \xNN), the C1 controls U+0080 to U+009F (as \xNN: terminals
// read U+009B as the start of a control sequence and U+0085 as a line break,
// and Python's repr writes them so), LINE SEPARATOR and PARAGRAPH SEPARATOR
// (as \u2028 and \u2029, as repr writes them: log viewers and Python's
// splitlines break a line there), and each byte of a sequence that is not
// well-formed UTF-8 (as \xNN, as Python's "backslashreplace" does; a lone
// 0x9B byte is the same control to an 8-bit terminal). Nothing else changes:
// a backslash stays one backslash, since without a line break or a control
// byte a text can only ever be read as part of its own line.
//
// A text with nothing to rewrite is written as it is, after one scan of its
// bytes (a word at a time while they are plain ASCII). It takes no format
// spec: "{}" only.
//
// `escaped_keeping_lines(text)` writes the same, except that a line feed
// stays a line break. It is for a text whose lines are laid out by the engine
// or the runtime itself, never by a caller: a traceback rendered by the worker
// after it has put each message of the exception in escaped (see
// bindings/src/worker/error_log.hpp). A caller's text never goes through it
// directly: a line break of its own would start a line of the record.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace kestal {

struct EscapedText {
  std::string_view text;
  bool keep_line_feeds = false;
};

constexpr EscapedText escaped(std::string_view text) noexcept { return EscapedText{text}; }

constexpr EscapedText escaped_keeping_lines(std::string_view text) noexcept { return EscapedText{text, true}; }

// The text as "{}" writes escaped(text), for a piece that is put into a
// larger text before that is logged.
std::string escaped_text(std::string_view text);

}  // namespace kestal

template <>
struct fmt::formatter<kestal::EscapedText> {
  constexpr fmt::format_parse_context::iterator parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  fmt::format_context::iterator format(kestal::EscapedText t, fmt::format_context& ctx) const;
};
