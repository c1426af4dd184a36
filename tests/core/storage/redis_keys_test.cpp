// Key names and queue scores of the Redis backend.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "kestal/common/uuid.hpp"
#include "kestal/storage/redis/keys.hpp"

namespace kestal::storage::redis {
namespace {

// Pins the exact key strings and queue scores that the Redis backend builds, so a change to either
// fails a comparison. The key tests go from the token of a namespace to whole keys, then check
// that chosen pairs of free-text parts get separate keys. The score tests give each priority step
// a band of kBand with the time added inside it, then follow that sum into its text form, where
// the precision of a double limits it.
constexpr std::int64_t kBand = 10'000'000'000'000;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(RedisKeys, NamespaceToken) {
  // An absent namespace and an empty one must stay apart: a length starts with a digit, so "-"
  // cannot be mistaken for one.
  EXPECT_EQ(namespace_token(std::nullopt), "-");
  EXPECT_EQ(namespace_token(""), "0:");
  EXPECT_EQ(namespace_token("alpha"), "5:alpha");
  EXPECT_EQ(namespace_token("a:b"), "3:a:b");
  EXPECT_EQ(namespace_token("é"), "2:é");  // bytes, not characters
}

// Only text of the form ids are given in is made into a job's key.
TEST(RedisKeys, JobIdsHaveTheFormIdsAreGivenIn) {
  const std::string id = new_uuid();
  struct Case {
    std::string text;
    bool job_id;
  };
  // Several rejected texts also have 36 characters, so checking the length alone would let them
  // in. The version digit is not checked: the text of all f passes.
  const std::vector<Case> cases = {
      {id, true},
      {"00000000-0000-7000-8000-000000000000", true},
      {"ffffffff-ffff-ffff-ffff-ffffffffffff", true},
      {id + ":dependents", false},
      {id.substr(0, 35) + ":", false},
      {"0190A0B0-0000-7000-8000-000000000001", false},  // uppercase
      {"0190a0b0-0000-7000-8000-00000000000g", false},
      {"0190a0b0-0000-7000-8000+000000000001", false},
      {"0190a0b00-000-7000-8000-000000000001", false},  // a hyphen out of place
      {id.substr(1), false},
      {id + "0", false},
      {"all", false},
      {"*", false},
      {"", false},
      {std::string(36, '-'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_job_id(c.text), c.job_id);
  }
}

TEST(RedisKeys, PartsJoinAfterThePrefix) {
  const Keys k("kestal:");
  EXPECT_EQ(k.key({"queue", "emails", "pending"}), "kestal:queue:emails:pending");
  EXPECT_EQ(k.key({"topics"}), "kestal:topics");
  EXPECT_EQ(k.job_prefix(), "kestal:job:");
  EXPECT_EQ(k.job("x"), k.job_prefix() + "x");
  // The number of the status is part of the key, so renumbering JobStatus would point at other
  // sets.
  EXPECT_EQ(k.status_set(JobStatus::Pending), "kestal:jobs:status:0");
  EXPECT_EQ(k.archived_status_set(JobStatus::Cancelled), "kestal:archived:status:5");
  EXPECT_EQ(k.unique(std::nullopt, "k"), "kestal:jobs:unique:-:k");
  EXPECT_EQ(k.unique("ns", "k"), "kestal:jobs:unique:2:ns:k");
  EXPECT_EQ(k.debounce("", "k"), "kestal:jobs:debounce:0::k");
  // Only the topic carries a length; the subscription runs to the end of the key and needs none.
  EXPECT_EQ(k.subscription_backlog("pending", "orders", "audit"), "kestal:sub:pending:6:orders:audit");
}

TEST(RedisKeys, TwoFreeTextPartsNeverShareAKey) {
  // Each pair differs, yet joined plainly with ':' they would give one key.
  struct Pair {
    std::optional<std::string> first;
    std::string second;
  };
  // With the length in front, the first group gives 3:a:b:c, 1:a:b:c, 5:a:b:c: and 0::a:b:c.
  const std::vector<std::vector<Pair>> groups = {
      {{"a:b", "c"}, {"a", "b:c"}, {"a:b:c", ""}, {"", "a:b:c"}},
      {{std::nullopt, "x"}, {"-", "x"}, {"1:-", "x"}},
  };
  const Keys k("kestal:");
  for (const auto& group : groups) {
    std::set<std::string> unique_keys, debounce_keys;
    for (const auto& p : group) {
      unique_keys.insert(k.unique(p.first, p.second));
      debounce_keys.insert(k.debounce(p.first, p.second));
    }
    // A set drops duplicates, so a size equal to the group's proves that no two pairs met in one
    // key.
    EXPECT_EQ(unique_keys.size(), group.size());
    EXPECT_EQ(debounce_keys.size(), group.size());
  }
  std::set<std::string> backlog_keys;
  // Only the first group fits here: the second holds a nullopt, which *p.first must not
  // dereference.
  for (const auto& p : groups[0]) backlog_keys.insert(k.subscription_backlog("pending", *p.first, p.second));
  EXPECT_EQ(backlog_keys.size(), groups[0].size());
  // The pending set of topic "pending", subscription "x:y" is not the
  // pending set of topic "x", subscription "y".
  EXPECT_NE(k.subscription_backlog("pending", "pending", "x:y"), k.subscription_backlog("pending", "x", "y"));
  EXPECT_NE(k.subscription_backlog("pending", "a", "running:b"), k.subscription_backlog("running", "a", "b"));
}

TEST(RedisKeys, QueueScoreTable) {
  struct Case {
    const char* name;
    std::int64_t scheduled_at;
    std::int32_t priority;
    std::int64_t want;
  };
  // The score is the time plus (1000 - priority) bands, with the priority first held to 0 through
  // 999: priority 5 gives 995 bands. The sum can overflow only upwards, as the bands are positive,
  // so kMin needs no saturation.
  const std::vector<Case> cases = {
      {"priority 0", 5, 0, 5 + 1000 * kBand},
      {"negative priority counts as 0", 5, -3, 5 + 1000 * kBand},
      {"lowest int priority counts as 0", 5, std::numeric_limits<std::int32_t>::min(), 5 + 1000 * kBand},
      {"priority 5", 5, 5, 5 + 995 * kBand},
      {"priority 999", 5, 999, 5 + kBand},
      {"priority above 999 counts as 999", 5, 1000, 5 + kBand},
      {"highest int priority counts as 999", 5, std::numeric_limits<std::int32_t>::max(), 5 + kBand},
      {"time zero", 0, 100, 900 * kBand},
      {"far future saturates", kMax - 10, 0, kMax},
      {"latest time saturates", kMax, 999, kMax},
      {"earliest time", kMin, 0, kMin + 1000 * kBand},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(queue_score(c.scheduled_at, c.priority), c.want);
  }
}

TEST(RedisKeys, HigherPriorityComesFirstAndTimeOrdersWithinABand) {
  const std::int64_t t = 1'700'000'000'000;
  EXPECT_LT(queue_score(t, 1000), queue_score(t, 5));
  // 994 bands plus 1'000'000'000 is still below 995 bands. A delay of a full kBand would make the
  // two scores equal.
  EXPECT_LT(queue_score(t + 1'000'000'000, 6), queue_score(t, 5));
  EXPECT_LT(queue_score(t, 500), queue_score(t + 1, 500));
  // A saturated score stays the last of all instead of wrapping to the front.
  EXPECT_GT(queue_score(kMax, 0), queue_score(t, 0));
}

TEST(RedisKeys, ScoreTextIsTheNearestDouble) {
  EXPECT_EQ(score_text(0), "0");
  EXPECT_EQ(score_text(-1'700'000'000'000), "-1700000000000");
  const std::int64_t t = 1'700'000'000'001;
  // Bands of priorities below 100 lie above 2^53: odd values round to even.
  const std::int64_t low = queue_score(t, 0);
  EXPECT_GT(low, std::int64_t{1} << 53);
  // Here low is 10001700000000001, and doubles of this size are 2 apart, so it becomes
  // 10001700000000000. Jobs one unit of time apart can therefore share a score.
  EXPECT_EQ(std::stod(score_text(low)), static_cast<double>(low));
  EXPECT_EQ(static_cast<std::int64_t>(std::stod(score_text(low))) % 2, 0);
  // Bands of 100 and above are exact.
  const std::int64_t exact = queue_score(t, 100);
  // 900 bands plus t is 9001700000000001, still under 2^53 (9007199254740992), so the odd last
  // digit survives.
  EXPECT_EQ(static_cast<std::int64_t>(std::stod(score_text(exact))), exact);
  // kMax rounds up to 2^63 as a double, which does not fit back into an int64, so no cast is made
  // here.
  EXPECT_TRUE(std::isfinite(std::stod(score_text(kMax))));
}

}  // namespace
}  // namespace kestal::storage::redis
