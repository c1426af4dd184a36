// Retention windows, their documents and the banner texts (no storage).
#include <gtest/gtest.h>

#include "kestal/scheduler/retention.hpp"

namespace kestal::scheduler {
namespace {

// An explicit config wins over the ttl, a ttl alone fills all five windows, and the built-in
// windows apply just when both are absent. Only that last case counts as defaulted, so both
// functions are checked on the same inputs.
TEST(RetentionWindows, EffectiveWindowRule) {
  const RetentionConfig none{};
  struct Case {
    const char* name;
    std::optional<RetentionConfig> config;
    std::optional<std::int64_t> ttl;
    RetentionConfig expected;
    bool defaulted;
  };
  // Windows stand in the order archived jobs, dead letter, task logs, task metrics, job errors. A
  // negative value means no window rather than an error, while 0 is kept as a real window. A
  // negative ttl therefore ends with nothing set, yet is not defaulted, and an empty config beats
  // the ttl of 3600000 beside it.
  const Case cases[] = {
      {"defaults", std::nullopt, std::nullopt, {604800000, 2592000000, 259200000, 604800000, 604800000}, true},
      {"ttl", std::nullopt, 3600000, {3600000, 3600000, 3600000, 3600000, 3600000}, false},
      {"negative ttl", std::nullopt, -1, none, false},
      {"empty config", none, 3600000, none, false},
      {"negative window", RetentionConfig{-5, 10, std::nullopt, 0, -1}, std::nullopt,
       RetentionConfig{std::nullopt, 10, std::nullopt, 0, std::nullopt}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(effective_windows(c.config, c.ttl), c.expected);
    EXPECT_EQ(retention_defaulted(c.config, c.ttl), c.defaulted);
  }
}

TEST(RetentionWindows, JsonForm) {
  // Unset windows are written as null instead of being left out, so the text carries all five keys
  // in a fixed order.
  EXPECT_EQ(RetentionConfig{}.serialize(),
            R"({"archived_jobs_ttl_ms":null,"dead_letter_ttl_ms":null,"task_logs_ttl_ms":null,)"
            R"("task_metrics_ttl_ms":null,"job_errors_ttl_ms":null})");
  EXPECT_EQ(default_retention().serialize(),
            R"({"archived_jobs_ttl_ms":604800000,"dead_letter_ttl_ms":2592000000,"task_logs_ttl_ms":259200000,)"
            R"("task_metrics_ttl_ms":604800000,"job_errors_ttl_ms":604800000})");
  // Missing keys are absent, unknown keys ignored, duplicates refused.
  auto partial = RetentionConfig::deserialize(R"({"dead_letter_ttl_ms":5,"other":[1]})");
  ASSERT_TRUE(partial);
  EXPECT_EQ(*partial, (RetentionConfig{std::nullopt, 5}));
  EXPECT_FALSE(RetentionConfig::deserialize(R"({"dead_letter_ttl_ms":5,"dead_letter_ttl_ms":6})"));
  // A number inside a string is refused, not converted.
  EXPECT_FALSE(RetentionConfig::deserialize(R"({"dead_letter_ttl_ms":"5"})"));
}

TEST(EffectiveRetentionDocument, RoundTripAndRefusals) {
  EffectiveRetention doc{true, false, "ns1", 42, RetentionConfig{1, 2, 3, 4, 5}};
  const auto text = doc.serialize();
  EXPECT_EQ(text,
            R"({"enabled":true,"defaulted":false,"namespace":"ns1","reported_at":42,"windows":)"
            R"({"archived_jobs_ttl_ms":1,"dead_letter_ttl_ms":2,"task_logs_ttl_ms":3,"task_metrics_ttl_ms":4,)"
            R"("job_errors_ttl_ms":5}})");
  auto back = EffectiveRetention::deserialize(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, doc);

  // Besides the missing key, these cover a number where a boolean belongs, text after a complete
  // document, and input that is no JSON at all.
  const char* refused[] = {
      R"({"enabled":true,"defaulted":false,"namespace":"n","windows":{}})",  // no reported_at
      R"({"enabled":1,"defaulted":false,"namespace":"n","reported_at":1,"windows":{}})",
      R"({"enabled":true,"defaulted":false,"namespace":"n","reported_at":1,"windows":{}} x)",
      "not json",
  };
  for (const char* t : refused) {
    SCOPED_TRACE(t);
    auto r = EffectiveRetention::deserialize(t);
    EXPECT_FALSE(r);
  }
  auto missing = EffectiveRetention::deserialize(R"({"enabled":true,"defaulted":false,"namespace":"n","windows":{}})");
  ASSERT_FALSE(missing);
  // The error has to name the missing key, not just report a failure.
  EXPECT_NE(missing.error().render().find("reported_at"), std::string::npos);
}

TEST(RetentionTexts, DurationAndCutoff) {
  struct Dur {
    std::int64_t ms;
    const char* text;
  };
  // The text uses the largest unit that divides the value evenly: 90000 ms is no whole number of
  // minutes, so it stays 90s, and 1500 ms is not even whole seconds. Zero divides by days and
  // gives 0d; a negative value keeps its sign.
  const Dur durations[] = {{0, "0d"},          {90000, "90s"}, {5400000, "90m"}, {1500, "1500ms"},
                           {172800000, "2d"}, {7200000, "2h"}, {-86400000, "-1d"}};
  for (const auto& d : durations) {
    SCOPED_TRACE(d.ms);
    EXPECT_EQ(retention_duration_text(d.ms), d.text);
  }
  struct Cut {
    std::int64_t ms;
    const char* text;
  };
  // Milliseconds appear only when they are not zero, and -1 must round down into 1969. The last
  // instant of year 9999 is still a date; one millisecond later the text falls back to the raw
  // number, as it does for INT64_MIN.
  const Cut cutoffs[] = {
      {0, "1970-01-01T00:00:00+00:00"},
      {1700000000123, "2023-11-14T22:13:20.123+00:00"},
      {-1, "1969-12-31T23:59:59.999+00:00"},
      {951782400000, "2000-02-29T00:00:00+00:00"},
      {253402300799999, "9999-12-31T23:59:59.999+00:00"},
      {253402300800000, "253402300800000ms"},
      {INT64_MIN, "-9223372036854775808ms"},
  };
  for (const auto& c : cutoffs) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(retention_cutoff_text(c.ms), c.text);
  }
}

TEST(RetentionTexts, BannerListsTablesInItsOwnOrder) {
  // Thirty days after the epoch, so the 30-day dead letter window cuts off exactly at 1970-01-01
  // and the 7-day windows at day 23, January 24.
  const std::int64_t now = 2592000000;  // 1970-01-31
  const auto text = retention_banner_text("default", default_retention(), now);
  // Task logs come last here, though they are third in the config and its JSON.
  EXPECT_EQ(text,
            "retention is ON by default for namespace 'default': history is auto-deleted on the recommended "
            "windows below. Set explicit windows, or pass an empty retention config to disable."
            "\n  archived_jobs: delete after 7d (cutoff 1970-01-24T00:00:00+00:00)"
            "\n  dead_letter: delete after 30d (cutoff 1970-01-01T00:00:00+00:00)"
            "\n  task_metrics: delete after 7d (cutoff 1970-01-24T00:00:00+00:00)"
            "\n  job_errors: delete after 7d (cutoff 1970-01-24T00:00:00+00:00)"
            "\n  task_logs: delete after 3d (cutoff 1970-01-28T00:00:00+00:00)");
  // Unset windows are left out.
  const auto one = retention_banner_text("n", RetentionConfig{std::nullopt, std::nullopt, 1000}, 5000);
  // Cutting at the first newline drops the heading, so the comparison also proves that no other
  // table is listed. The cutoff is 5000 - 1000 = 4000 ms, four seconds after the epoch.
  EXPECT_EQ(one.substr(one.find('\n')), "\n  task_logs: delete after 1s (cutoff 1970-01-01T00:00:04+00:00)");
  EXPECT_EQ(effective_retention_key(std::nullopt), "retention:effective:default");
  EXPECT_EQ(effective_retention_key(std::string("ns")), "retention:effective:ns");
}

}  // namespace
}  // namespace kestal::scheduler
