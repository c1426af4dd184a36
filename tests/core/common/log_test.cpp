#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kestal/common/log.hpp"

// An argument that counts the times it is formatted: it shows the number.
struct Counted {
  int* count;
};
template <>
struct fmt::formatter<Counted> : fmt::formatter<int> {
  auto format(const Counted& c, fmt::format_context& ctx) const { return fmt::formatter<int>::format(++*c.count, ctx); }
};

namespace kestal {
namespace {

struct Captured {
  LogLevel level;
  std::string target;
  std::string message;
  bool operator==(const Captured&) const = default;
};

// Installs a capturing sink for one test and restores the default after it.
class LogTest : public ::testing::Test {
 protected:
  void install(LogLevel max_level) {
    set_log_sink([this](const LogRecord& r) { seen.push_back({r.level, std::string(r.target), std::string(r.message)}); },
                 max_level);
  }
  void TearDown() override {
    unsetenv("KESTAL_LOG");
    set_log_sink({});
  }
  std::vector<Captured> seen;
};

TEST_F(LogTest, LevelNames) {
  const std::vector<std::pair<std::string, std::optional<LogLevel>>> cases = {
      {"error", LogLevel::Error}, {"WARN", LogLevel::Warn},   {"warning", LogLevel::Warn},
      {"Info", LogLevel::Info},   {"debug", LogLevel::Debug}, {"trace", LogLevel::Trace},
      {"", std::nullopt},         {"verbose", std::nullopt},
  };
  for (const auto& [name, level] : cases) EXPECT_EQ(log_level_from_name(name), level) << name;
  for (auto level : {LogLevel::Error, LogLevel::Warn, LogLevel::Info, LogLevel::Debug, LogLevel::Trace})
    EXPECT_EQ(log_level_from_name(log_level_name(level)), level);
}

TEST_F(LogTest, SinkReceivesFormattedRecordsUpToItsLevel) {
  install(LogLevel::Info);
  KESTAL_ERROR("kestal_core::storage", "[kestal] lost {} jobs", 3);
  KESTAL_WARN("kestal_core::scheduler::maintenance", "skipped {}", "purge");
  KESTAL_INFO("kestal_core::scheduler", "auto-cleanup: purged {}", 10);
  KESTAL_DEBUG("kestal_core::scheduler", "not delivered");
  KESTAL_TRACE("kestal_core::scheduler", "not delivered");
  EXPECT_FALSE(log_enabled(LogLevel::Debug));
  EXPECT_TRUE(log_enabled(LogLevel::Info));
  const std::vector<Captured> want = {
      {LogLevel::Error, "kestal_core::storage", "[kestal] lost 3 jobs"},
      {LogLevel::Warn, "kestal_core::scheduler::maintenance", "skipped purge"},
      {LogLevel::Info, "kestal_core::scheduler", "auto-cleanup: purged 10"},
  };
  EXPECT_EQ(seen, want);
}

TEST_F(LogTest, WithoutSinkRecordsAreDroppedUnlessTheEnvironmentAsks) {
  unsetenv("KESTAL_LOG");
  set_log_sink({});
  EXPECT_FALSE(log_enabled(LogLevel::Error));
  ::testing::internal::CaptureStderr();
  KESTAL_ERROR("kestal_core::storage", "dropped");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  setenv("KESTAL_LOG", "warn", 1);
  set_log_sink({});
  EXPECT_TRUE(log_enabled(LogLevel::Warn));
  EXPECT_FALSE(log_enabled(LogLevel::Info));
  ::testing::internal::CaptureStderr();
  KESTAL_WARN("kestal_core::storage", "reaper {}", "failed");
  KESTAL_INFO("kestal_core::storage", "quiet");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "warn kestal_core::storage: reaper failed\n");
}

TEST_F(LogTest, SinkMayLogFromInsideItself) {
  // A sink that logs again (as a bridge into another logging system might)
  // must not deadlock; the nested record reaches the sink too.
  set_log_sink(
      [this](const LogRecord& r) {
        seen.push_back({r.level, std::string(r.target), std::string(r.message)});
        if (r.message == "outer") KESTAL_INFO("inner::target", "inner");
      },
      LogLevel::Trace);
  KESTAL_INFO("outer::target", "outer");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].message, "inner");
}

// A filter that wants no Info record of "quiet::target".
bool not_quiet_info(LogLevel level, std::string_view target) {
  return !(level == LogLevel::Info && target == "quiet::target");
}

TEST_F(LogTest, FilterDropsWhatTheSinkWouldDropBeforeItIsFormatted) {
  set_log_sink([this](const LogRecord& r) { seen.push_back({r.level, std::string(r.target), std::string(r.message)}); },
               LogLevel::Debug, not_quiet_info);
  int formatted = 0;
  const Counted counted{&formatted};
  KESTAL_INFO("quiet::target", "dropped {}", counted);
  KESTAL_WARN("quiet::target", "kept {}", counted);
  KESTAL_INFO("loud::target", "kept {}", counted);
  log_record(LogLevel::Info, "quiet::target", "dropped unformatted");
  EXPECT_EQ(formatted, 2);
  EXPECT_FALSE(log_enabled(LogLevel::Info, "quiet::target"));
  EXPECT_TRUE(log_enabled(LogLevel::Info));
  const std::vector<Captured> want = {
      {LogLevel::Warn, "quiet::target", "kept 1"},
      {LogLevel::Info, "loud::target", "kept 2"},
  };
  EXPECT_EQ(seen, want);
  // A sink installed without a filter takes every record of its levels again.
  install(LogLevel::Debug);
  KESTAL_INFO("quiet::target", "kept {}", counted);
  EXPECT_EQ(seen.back(), (Captured{LogLevel::Info, "quiet::target", "kept 3"}));
}

}  // namespace
}  // namespace kestal
