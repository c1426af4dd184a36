/*
 * Reads sets and keys in bounded round trips. walk_set drives scan_page, handing each page to the
 * visitor and feeding the returned cursor back in, while mget and range each send one command. The
 * first failed command or malformed reply ends a call with its error, so pages visited before it
 * stay visited.
 */
#include "set_pages.hpp"

#include <hiredis/hiredis.h>

#include "reads.hpp"

namespace kestal::storage::redis {

Result<void> walk_set(Connection& c, const std::string& set,
                      const std::function<Result<Walk>(const std::vector<std::string>&)>& page) {
  std::string cursor = "0";
  do {
    KESTAL_TRY_ASSIGN(auto got, scan_page(c, set, cursor));
    cursor = std::move(got.first);
    const auto& members = got.second;
    // In a do-while, continue jumps to the condition, so an empty page with a cursor other than
    // "0" still leads to the next SSCAN.
    if (members.empty()) continue;
    KESTAL_TRY_ASSIGN(auto next, page(members));
    if (next == Walk::Stop) return {};
  } while (cursor != "0");
  return {};
}

Result<std::pair<std::string, std::vector<std::string>>> scan_page(Connection& c, const std::string& set,
                                                                   const std::string& cursor) {
  KESTAL_TRY_ASSIGN(auto r, c.run({"SSCAN", set, cursor, "COUNT", std::to_string(kScanPage)}));
  if (r->type != REDIS_REPLY_ARRAY || r->elements != 2)
    return std::unexpected(CoreError::redis("redis error: SSCAN answered something else than a cursor and members"));
  KESTAL_TRY_ASSIGN(auto next, text_of(*r->element[0]));
  KESTAL_TRY_ASSIGN(auto members, strings_of(*r->element[1]));
  return std::pair{std::move(next), std::move(members)};
}

Result<std::vector<std::optional<std::string>>> mget(Connection& c, const std::vector<std::string>& keys) {
  // Redis refuses MGET without keys, so no keys are answered here without a round trip.
  if (keys.empty()) return std::vector<std::optional<std::string>>{};
  Command cmd{"MGET"};
  cmd.reserve(keys.size() + 1);
  cmd.insert(cmd.end(), keys.begin(), keys.end());
  KESTAL_TRY_ASSIGN(auto r, c.run(cmd));
  KESTAL_TRY_ASSIGN(auto values, array_of(*r));
  // Callers match values to keys by index, which holds only if the counts agree.
  if (values.size() != keys.size())
    return std::unexpected(CoreError::redis("redis error: MGET answered a different number of values"));
  return values;
}

Result<std::vector<std::string>> range(Connection& c, const Command& cmd) {
  KESTAL_TRY_ASSIGN(auto r, c.run(cmd));
  return strings_of(*r);
}

}  // namespace kestal::storage::redis
