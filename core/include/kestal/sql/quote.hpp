// The one text-literal quoter and the one identifier quoter of the SQL text
// this code writes: the statement renderer, the schema's bookkeeping
// statements and the connection layer all go through them.
#pragma once

#include <string>
#include <string_view>

#include "kestal/sql/statement.hpp"

namespace kestal::sql {

// Appends `s` as a text literal: '...' with each single quote doubled. On
// PostgreSQL a text holding a backslash is written E'...' with each backslash
// doubled, which the server reads the same whatever its
// standard_conforming_strings setting; SQLite takes backslashes as they are.
void append_text_literal(std::string& out, Dialect d, std::string_view s);
std::string text_literal(Dialect d, std::string_view s);

// Appends `name` between two `quote` characters, doubling each `quote` inside.
void append_ident(std::string& out, std::string_view name, char quote = '"');
// "name", read as an identifier by both dialects.
std::string quote_ident(std::string_view name);

}  // namespace kestal::sql
