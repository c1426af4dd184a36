// The archive listings of RedisStorage: newest first over `archived:all`
// (score the finish time), by offset or by keyset cursor. The archive indexes
// carry no namespace, so a namespaced listing reads pages of ids until it has
// found enough jobs of its namespace; every page is one MGET.
#include <cmath>

#include <hiredis/hiredis.h>

#include "redis_storage.hpp"
#include "pool.hpp"
#include "reads.hpp"

namespace kestal::storage::redis {

namespace {

// Ids read per page when a namespace thins the pages out.
constexpr std::int64_t kNamespacePage = 500;

bool ns_match(const Job& j, const std::optional<std::string>& ns) { return !ns || j.namespace_ == ns; }

}  // namespace

Result<std::vector<Job>> RedisStorage::list_archived(std::int64_t limit, std::int64_t offset,
                                                     const std::optional<std::string>& ns) {
  std::vector<Job> out;
  if (limit < 1) return out;
  const std::int64_t skip = std::max<std::int64_t>(offset, 0);
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  const std::string all = keys_.key({"archived", "all"});
  if (!ns) {
    KESTAL_TRY_ASSIGN(auto r, conn->run({"ZREVRANGEBYSCORE", all, "+inf", "-inf", "LIMIT", std::to_string(skip),
                                         std::to_string(limit)}));
    KESTAL_TRY_ASSIGN(auto ids, strings_of(*r));
    return read_listing_jobs(*conn, keys_, ids, true, false);
  }
  std::int64_t skipped = 0;
  for (std::int64_t start = 0;; start += kNamespacePage) {
    KESTAL_TRY_ASSIGN(auto r, conn->run({"ZREVRANGE", all, std::to_string(start),
                                         std::to_string(start + kNamespacePage - 1)}));
    KESTAL_TRY_ASSIGN(auto ids, strings_of(*r));
    KESTAL_TRY_ASSIGN(auto jobs, read_listing_jobs(*conn, keys_, ids, true, false));
    for (auto& j : jobs) {
      if (!ns_match(j, ns)) continue;
      if (skipped < skip) {
        ++skipped;
        continue;
      }
      out.push_back(std::move(j));
      if (static_cast<std::int64_t>(out.size()) == limit) return out;
    }
    if (static_cast<std::int64_t>(ids.size()) < kNamespacePage) return out;
  }
}

Result<std::vector<Job>> RedisStorage::list_archived_after(std::int64_t limit,
                                                           const std::optional<KeysetCursor>& cursor,
                                                           const std::optional<std::string>& ns) {
  std::vector<Job> out;
  if (limit < 1) return out;
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  const std::string all = keys_.key({"archived", "all"});
  std::optional<KeysetCursor> at = cursor;
  for (;;) {
    KESTAL_TRY_ASSIGN(auto ids, keyset_page(*conn, all, at, static_cast<std::uint64_t>(limit)));
    KESTAL_TRY_ASSIGN(auto jobs, read_listing_jobs(*conn, keys_, ids, true, false));
    for (auto& j : jobs) {
      if (!ns_match(j, ns)) continue;
      out.push_back(std::move(j));
      if (static_cast<std::int64_t>(out.size()) == limit) return out;
    }
    // Without a namespace one page is the answer, short or not.
    if (!ns || static_cast<std::int64_t>(ids.size()) < limit) return out;
    KESTAL_TRY_ASSIGN(auto r, conn->run({"ZSCORE", all, ids.back()}));
    KESTAL_TRY_ASSIGN(auto score, optional_text_of(*r));
    if (!score) return out;
    const double s = std::strtod(score->c_str(), nullptr);
    if (!std::isfinite(s) || s < 0) return out;
    at = KeysetCursor{static_cast<std::int64_t>(std::trunc(s)), ids.back()};
  }
}

}  // namespace kestal::storage::redis
