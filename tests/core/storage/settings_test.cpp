// Settings on both SQL backends.
#include <gtest/gtest.h>

#include <string>

#include "assert_ok.hpp"
#include "held_conn.hpp"
#include "job_factory.hpp"
#include "kestal/statements/settings.hpp"
#include "kestal/storage/sql_common/settings.hpp"
#include "sql_conn_fixtures.hpp"

namespace kestal::storage::sql_common {
namespace {

using kestal::testing::AnyConn;
using kestal::testing::sql_conn;

using kestal::testing::kNow;

// Drives the settings functions over one held connection and checks the outcome from two sides:
// get_setting for the value callers see, stored_setting for the raw row with its write time. The
// compare-and-set steps share one key and build on each other, so their order is part of the test.
class OpsSettings : public kestal::testing::HeldConnTest {};

// Equality covers the time as well as the value, so a write that leaves the value unchanged still
// shows.
struct StoredSetting {
  std::string value;
  std::int64_t updated_at = 0;
  bool operator==(const StoredSetting&) const = default;
};

// The row as stored, time of the last write included.
std::optional<StoredSetting> stored_setting(AnyConn& c, const std::string& key) {
  // Columns 1 and 2 of the select are the value and the update time. A missing key gives nullopt
  // quietly; a failed query gives it too, but records a test failure.
  auto rows = c.query(statements::select_setting(c.dialect(), key));
  EXPECT_OK(rows);
  if (!rows || rows->empty()) return std::nullopt;
  return StoredSetting{(*rows)[0].text(1).value(), (*rows)[0].i64(2).value()};
}

TEST_P(OpsSettings, CompareAndSet) {
  auto s = sql_conn(held());
  // Each step writes at its own time, so the stored time shows which step wrote last.
  struct Step {
    const char* what;
    std::optional<std::string> expected;
    const char* value;
    bool written;
    std::optional<StoredSetting> stored_after;
  };
  // An unset expected value means the key must be absent, not that any value will do; an empty
  // string is an ordinary value and does not match a missing key.
  const Step steps[] = {
      {"expected value on a missing key", std::string(""), "x", false, std::nullopt},
      {"unset expected on a missing key", std::nullopt, "v1", true, StoredSetting{"v1", kNow + 1}},
      {"unset expected on a present key, same value", std::nullopt, "v1", false, StoredSetting{"v1", kNow + 1}},
      {"wrong expected value", std::string("v0"), "v2", false, StoredSetting{"v1", kNow + 1}},
      {"right expected value", std::string("v1"), "v2", true, StoredSetting{"v2", kNow + 4}},
      {"right expected value, unchanged value", std::string("v2"), "v2", true, StoredSetting{"v2", kNow + 5}},
  };
  std::int64_t at = kNow;
  for (const auto& k : steps) {
    SCOPED_TRACE(k.what);
    // The clock moves on refused steps too. The wrong guess at kNow + 3 leaves the row at kNow +
    // 1, and the next, accepted step stores kNow + 4.
    auto got = set_setting_if(s, "contract:min_sdk", k.expected, k.value, at++);
    ASSERT_OK(got);
    EXPECT_EQ(*got, k.written);
    EXPECT_EQ(stored_setting(held(), "contract:min_sdk"), k.stored_after);
    EXPECT_EQ(get_setting(s, "contract:min_sdk").value(),
              k.stored_after ? std::optional<std::string>(k.stored_after->value) : std::nullopt);
  }
}

TEST_P(OpsSettings, SetListDelete) {
  auto s = sql_conn(held());
  EXPECT_EQ(get_setting(s, "k").value(), std::nullopt);
  ASSERT_TRUE(set_setting(s, "k", "a", kNow));
  ASSERT_TRUE(set_setting(s, "k", "b", kNow + 1));
  EXPECT_EQ(stored_setting(held(), "k"), (StoredSetting{"b", kNow + 1}));
  ASSERT_TRUE(set_setting(s, "retention:effective:ns", "{}", kNow));
  auto all = list_settings(s);
  ASSERT_OK(all);
  EXPECT_EQ(*all, (std::map<std::string, std::string>{{"k", "b"}, {"retention:effective:ns", "{}"}}));
  // Each fallback is the opposite of the expected answer, so a failed delete cannot pass. Deleting
  // an absent key is a success that answers false.
  EXPECT_EQ(delete_setting(s, "k").value_or(false), true);
  EXPECT_EQ(delete_setting(s, "k").value_or(true), false);
}

KESTAL_BOTH_DIALECTS(OpsSettings);

}  // namespace
}  // namespace kestal::storage::sql_common
