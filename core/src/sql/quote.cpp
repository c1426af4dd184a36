/*
 * Writes string literals and quoted identifiers, doubling an embedded quote so that it cannot end
 * the token.
 */
#include "kestal/sql/quote.hpp"

namespace kestal::sql {

void append_text_literal(std::string& out, Dialect d, std::string_view s) {
  // In the E'' form PostgreSQL reads backslashes as escapes whatever its string settings, so a\b
  // becomes E'a\\b'; other text stays a plain literal.
  const bool escape_form = d == Dialect::Postgres && s.find('\\') != std::string_view::npos;
  if (escape_form) out += 'E';
  out += '\'';
  for (char c : s) {
    if (c == '\'') out += '\'';
    if (escape_form && c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
}

std::string text_literal(Dialect d, std::string_view s) {
  std::string out;
  append_text_literal(out, d, s);
  return out;
}

void append_ident(std::string& out, std::string_view name, char quote) {
  out += quote;
  for (char c : name) {
    if (c == quote) out += quote;
    out += c;
  }
  out += quote;
}

std::string quote_ident(std::string_view name) {
  std::string out;
  append_ident(out, name);
  return out;
}

}  // namespace kestal::sql
