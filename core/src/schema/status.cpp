/*
 * Answers whether a database has all core migrations recorded, and reads, checks and formats the
 * contract floor, a stored number compared with this build's contract level. The migration check
 * asks the catalog for the bookkeeping table first and counts in it only if it exists. The floor
 * functions run no queries: they work on text the caller has loaded or is about to store.
 */
#include "kestal/schema/status.hpp"

#include <fmt/format.h>

#include <charconv>

#include "kestal/common/utf8.hpp"
#include "kestal/schema/core_migrations.hpp"
#include "kestal/sql/query.hpp"

namespace kestal::schema {

namespace {

// The table name is spelled out here and in the PostgreSQL query, while the count uses
// kCoreBookkeepingTable; all three must name the same table.
constexpr const char* kSqliteCatalog =
    "SELECT COUNT(*) AS count FROM sqlite_master WHERE type = 'table' AND name = 'schema_migrations'";
constexpr const char* kPostgresCatalog =
    "SELECT COUNT(*) AS count FROM information_schema.tables WHERE table_schema = current_schema() AND "
    "table_name = 'schema_migrations'";

// How many of the core migrations the bookkeeping table records.
sql::Statement recorded_core_count(sql::Dialect d) {
  std::vector<std::string> names;
  for (const auto& m : core_migrations()) names.push_back(m.name);
  const sql::Table t{std::string(kCoreBookkeepingTable)};
  // Filtering by the known names keeps other versions in the table from raising the count.
  return sql::Select(t.name, {sql::count_all()}).where(sql::in_list(t["version"], sql::text_list(names))).render(d);
}

Result<bool> first_count_positive(Result<db::Rows> rows) {
  KESTAL_TRY(rows);
  if (rows->empty()) return false;
  KESTAL_TRY_ASSIGN(auto n, (*rows)[0].i64(0));
  return n > 0;
}

template <class Conn>
Result<bool> is_migrated_on(Conn& c, const char* catalog, sql::Dialect d) {
  auto exists = first_count_positive(c.query(catalog, {}, false));
  // Passes on an error or a plain false. Going further without the table would turn "not migrated"
  // into a query error.
  if (!exists || !*exists) return exists;
  // The table alone is not enough: a run that stopped early (or one that only
  // created the table) leaves core migrations unrecorded.
  KESTAL_TRY_ASSIGN(auto rows, c.query(recorded_core_count(d)));
  if (rows.empty()) return false;
  KESTAL_TRY_ASSIGN(auto n, rows[0].i64(0));
  // Each name counts once because version is the primary key. With 5 core migrations and 4 of them
  // recorded, 4 == 5 gives false.
  return n == static_cast<std::int64_t>(core_migrations().size());
}

// Decodes one UTF-8 character at `i`; an invalid sequence yields U+FFFD and one byte.
char32_t next_char(std::string_view s, std::size_t& i) {
  const utf8::Sequence seq = utf8::decode(s, i);
  // The index has to move even on a bad sequence, or the loop in debug_quoted would never end.
  i += seq.valid ? seq.length : 1;
  return seq.code_point;
}

// Characters the debug form writes as \u{h}: controls, format characters,
// separators other than the space, combining marks and non-characters.
bool is_unprintable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (c != 0x20 && utf8::is_white_space(c)) return true;
  if (c == 0xAD || (c >= 0x600 && c <= 0x605) || c == 0x61C || c == 0x6DD || c == 0x70F || c == 0x180E ||
      (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) ||
      c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xE0000 && c <= 0xE007F))
    return true;
  if ((c >= 0x300 && c <= 0x36F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
      (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xFE20 && c <= 0xFE2F))
    return true;
  // The mask finds the last two code points of each plane: 0x1FFFE and 0x1FFFF both give 0xFFFE.
  if ((c & 0xFFFE) == 0xFFFE || (c >= 0xFDD0 && c <= 0xFDEF)) return true;
  return false;
}

std::optional<std::uint32_t> parse_level(std::string_view s) {
  // from_chars accepts no plus sign, so one is removed first: "+7" reads as 7, while "+", "++7"
  // and "-7" are refused.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Digits alone do not guarantee a fit: 4294967296 passes the loop above but is out of range for
  // 32 bits.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

Result<bool> is_migrated(db::SqliteConnection& c) { return is_migrated_on(c, kSqliteCatalog, sql::Dialect::Sqlite); }
Result<bool> is_migrated(db::PostgresConnection& c) {
  return is_migrated_on(c, kPostgresCatalog, sql::Dialect::Postgres);
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = next_char(text, i);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (is_unprintable(c))
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    else
      utf8::append(out, c);
  }
  out += '"';
  return out;
}

Result<std::uint32_t> parse_contract_floor(const std::optional<std::string>& stored) {
  // With nothing stored, the build's own level stands in, which is a floor this build meets.
  if (!stored) return BUILD_CONTRACT_LEVEL;
  // White space around the number is ignored, but the error quotes the stored text untrimmed, so
  // that stray characters show up.
  const auto level = parse_level(utf8::trim_white_space(*stored));
  if (!level)
    return std::unexpected(CoreError::config(
        fmt::format("{} holds {}, which is not a contract level;              set it to a whole number to repair "
                    "the floor",
                    kContractFloorKey, debug_quoted(*stored))));
  return *level;
}

Result<void> check_contract_floor(const std::optional<std::string>& stored) {
  if (!stored) return {};
  KESTAL_TRY_ASSIGN(const auto level, parse_contract_floor(stored));
  // The floor is inclusive: a build at level 5 accepts a stored 5 and refuses a 6. Text that does
  // not parse has already returned as an error.
  if (level <= BUILD_CONTRACT_LEVEL) return {};
  return std::unexpected(CoreError::contract_too_low(level, BUILD_CONTRACT_LEVEL));
}

Result<std::string> contract_floor_text(std::uint32_t level) {
  if (level < OLDEST_CONTRACT_LEVEL)
    return std::unexpected(CoreError::config(
        fmt::format("cannot require contract {}: {} is the oldest level any build speaks, so a lower floor admits "
                    "nothing extra and only obscures the dial",
                    level, OLDEST_CONTRACT_LEVEL)));
  if (level > BUILD_CONTRACT_LEVEL)
    return std::unexpected(CoreError::config(
        fmt::format("cannot require contract {}: this build speaks contract {}, so the write would lock it out of "
                    "its own storage",
                    level, BUILD_CONTRACT_LEVEL)));
  // Only levels from the oldest to this build's own, both included, get here. The result is plain
  // digits, which parse_contract_floor reads back as the same level.
  return std::to_string(level);
}

}  // namespace kestal::schema
