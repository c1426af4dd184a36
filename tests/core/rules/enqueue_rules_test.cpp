/*
 * Pins down the rules that turn enqueue input into job settings or refusals: cursor parsing,
 * debounce checks, building a subscriber's job from a publish, topic declarations, listing rows
 * and rate-limit refusals. Each test builds its input in memory and compares the returned value or
 * error text exactly, so a reworded message fails here too. Most are tables of cases passed
 * through one call. The notes that subscription_job writes carry the same topic and subscription
 * pair that topic_subscription_of reads back, so the two groups of tests must agree on those keys.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "assert_ok.hpp"
#include "kestal/rules/cursor.hpp"
#include "kestal/rules/debounce.hpp"
#include "kestal/rules/fanout.hpp"
#include "kestal/rules/rate_limit.hpp"
#include "kestal/rules/topic.hpp"

namespace kestal {
namespace {

// The number must fit 0 to 9223372036854775807 and the id must not be empty. Only the first colon
// splits, so "5:a:b" gives 5 and "a:b". One leading sign is allowed, which lets "-0" through as 0
// while "-1" is refused for its value.
TEST(KeysetCursorTest, ParsesNumberAndIdAtTheFirstColon) {
  struct Case {
    std::string text;
    std::optional<KeysetCursor> expected;
  };
  const std::vector<Case> cases = {
      {"42:abc", KeysetCursor{42, "abc"}},
      {"+5:x", KeysetCursor{5, "x"}},
      {"5:a:b", KeysetCursor{5, "a:b"}},
      {"-0:x", KeysetCursor{0, "x"}},
      {"0:0", KeysetCursor{0, "0"}},
      {"9223372036854775807:z", KeysetCursor{9223372036854775807, "z"}},
      {"-1:x", std::nullopt},
      {"-9223372036854775808:x", std::nullopt},
      {"9223372036854775808:x", std::nullopt},
      {"99999999999999999999999:x", std::nullopt},
      {"5:", std::nullopt},
      {":x", std::nullopt},
      {"x:y", std::nullopt},
      {"5", std::nullopt},
      {"", std::nullopt},
      {"+:x", std::nullopt},
      {"-:x", std::nullopt},
      {" 5:x", std::nullopt},
      {"5 :x", std::nullopt},
      {"1_000:x", std::nullopt},
      {"++5:x", std::nullopt},
      {"\xe2\x88\x92" "5:x", std::nullopt},  // only ASCII signs
  };
  for (const auto& c : cases) {
    auto got = parse_keyset_cursor(c.text);
    if (c.expected) {
      // Stops the test here, because the next line dereferences the result.
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(*got, *c.expected) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().kind(), CoreError::Kind::Other) << c.text;
      // The error repeats the input untouched, spaces and stray bytes included.
      EXPECT_EQ(got.error().text(), "invalid cursor: " + c.text);
    }
  }
}

TEST(ValidateDebounceTest, ChecksInOrder) {
  struct Case {
    std::optional<std::string> key;
    // Filled by position in the table: max_pending, window_ms, max_wait_ms.
    DebounceOptions options;
    std::optional<std::string> error;  // nothing: accepted
  };
  // Rows with several faults show which check wins. The options {-1, 0, -5} are blamed on the key
  // when it is absent or empty, and on the window once the key is "k"; {-1, 100, 99} is blamed on
  // max_wait_ms; only {-1, 100, 100} gets as far as max_pending. A wait equal to the window
  // passes, and so does a cap of 0.
  const std::vector<Case> cases = {
      {"k", {std::nullopt, 100, 100}, std::nullopt},
      {"k", {0, 1, 5}, std::nullopt},
      {std::nullopt, {-1, 0, -5}, "enqueue_debounced requires a non-empty debounce_key"},
      {"", {-1, 0, -5}, "enqueue_debounced requires a non-empty debounce_key"},
      {"k", {-1, 0, -5}, "debounce window_ms must be positive, got 0"},
      {"k", {std::nullopt, -7, 100}, "debounce window_ms must be positive, got -7"},
      {"k", {-1, 100, 99}, "debounce max_wait_ms (99) must be at least window_ms (100)"},
      {"k", {-1, 100, 100},
       "debounce max_pending must be non-negative, got -1 \u2014 an uncapped queue is `None`, not a negative cap"},
  };
  for (const auto& c : cases) {
    NewJob job;
    job.debounce_key = c.key;
    auto got = validate_debounce(job, c.options);
    if (!c.error) {
      ASSERT_OK(got);
      // Success hands back the key itself; every accepted row has one, so the dereference holds.
      EXPECT_EQ(*got, *c.key);
    } else {
      ASSERT_FALSE(got.has_value()) << *c.error;
      EXPECT_EQ(got.error().kind(), CoreError::Kind::Config);
      EXPECT_EQ(got.error().text(), *c.error);
    }
  }
}

// Sets no priority, retry or timeout override; a test that needs one assigns it afterwards.
Subscription sub(std::string topic, std::string name) {
  Subscription s;
  s.topic = std::move(topic);
  s.subscription_name = std::move(name);
  s.task_name = "handle";
  s.queue = "q-sub";
  return s;
}

TEST(SubscriptionJobTest, CopiesThePublishAndNamesTheDelivery) {
  PublishValues p;
  p.topic = "orders";
  p.payload = {1, 2, 3};
  p.metadata = R"({"m":1})";
  p.namespace_ = "ns";
  p.scheduled_at = 1234;
  p.expires_at = 9999;
  p.result_ttl_ms = 50;
  p.idempotency_key = "idem";
  // Keys are out of order, a "topic" is already present, and 2.50 and 1e2 would change if they
  // were parsed and printed again.
  p.notes = R"({"z":{"b":1,"a":[2.50,1e2]},"topic":"old","a":true})";
  const NewJob job = subscription_job(p, sub("orders", "billing"));
  EXPECT_EQ(job.queue, "q-sub");
  EXPECT_EQ(job.task_name, "handle");
  EXPECT_EQ(job.payload, p.payload);
  EXPECT_EQ(job.metadata, p.metadata);
  EXPECT_EQ(job.namespace_, p.namespace_);
  EXPECT_EQ(job.scheduled_at, 1234);
  EXPECT_EQ(job.expires_at, 9999);
  EXPECT_EQ(job.result_ttl_ms, 50);
  // The idempotency key, then the lengths of topic and subscription name, then both names run
  // together: "orders" is 6 and "billing" is 7.
  EXPECT_EQ(job.unique_key, "idem::6:7:ordersbilling");
  EXPECT_TRUE(job.depends_on.empty());
  EXPECT_FALSE(job.debounce_key.has_value());
  // sorted keys at every level, numbers as written, the publish's topic replacing the old one
  EXPECT_EQ(job.notes, R"({"a":true,"subscription":"billing","topic":"orders","z":{"a":[2.50,1e2],"b":1}})");
}

TEST(SubscriptionJobTest, NotesThatAreNotAnObjectBecomeJustThePair) {
  // Covers absent notes, an array, broken text, a bare number and deep nesting. The 2000 brackets
  // are balanced, but still form an array and not an object.
  for (std::optional<std::string> notes : {std::optional<std::string>{}, std::optional<std::string>{"[1,2]"},
                                           std::optional<std::string>{"{broken"}, std::optional<std::string>{"7"},
                                           std::optional<std::string>{std::string(2000, '[') + std::string(2000, ']')},
                                           // an object, but one member nests past the reader's bound
                                           std::optional<std::string>{R"({"a":1,"deep":)" + std::string(100000, '[') +
                                                                      std::string(100000, ']') + "}"}}) {
    PublishValues p;
    p.topic = "t";
    p.notes = notes;
    // Nothing of the old notes survives, not even the readable "a":1 beside the member that is too
    // deep.
    EXPECT_EQ(subscription_job(p, sub("t", "s")).notes, R"({"subscription":"s","topic":"t"})");
  }
}

// "ab" with "c" and "a" with "bc" both join to "abc". The lengths 2:1 and 1:2 are what keep two
// different deliveries from sharing a unique key.
TEST(SubscriptionJobTest, UniqueKeysKeepTopicAndSubscriptionSplitsApart) {
  PublishValues p;
  p.idempotency_key = "k";
  p.topic = "ab";
  const auto first = subscription_job(p, sub("ab", "c")).unique_key;
  p.topic = "a";
  const auto second = subscription_job(p, sub("a", "bc")).unique_key;
  EXPECT_EQ(first, "k::2:1:abc");
  EXPECT_EQ(second, "k::1:2:abc");
  // Without an idempotency key there is nothing to build on, so the job gets no unique key at all.
  p.idempotency_key.reset();
  EXPECT_FALSE(subscription_job(p, sub("a", "bc")).unique_key.has_value());
  // byte lengths, not characters
  p.idempotency_key = "k";
  // One character, two bytes in UTF-8, hence the 2 in the key.
  p.topic = "\xc3\xa9";
  EXPECT_EQ(subscription_job(p, sub(p.topic, "s")).unique_key, "k::2:1:\xc3\xa9s");
}

TEST(SubscriptionJobTest, DeliverySettingsPublishThenSubscriptionThenDefault) {
  struct Case {
    std::optional<std::int32_t> publish;
    std::optional<std::int32_t> subscription;
    std::int32_t expected;
  };
  // A publish value of 0 counts as set and beats the subscription's 5; only an absent value falls
  // through. The default 9 appears nowhere else in the table, so it can't be mistaken for another
  // source.
  const std::vector<Case> cases = {
      {std::nullopt, 5, 5}, {0, 5, 0}, {3, std::nullopt, 3}, {std::nullopt, std::nullopt, 9}};
  for (const auto& c : cases) {
    PublishValues p;
    p.topic = "t";
    // The same value goes into all three settings, so one table checks that they share the order
    // of precedence.
    p.priority = c.publish;
    p.max_retries = c.publish;
    p.timeout_ms = c.publish;
    p.default_priority = 9;
    p.default_max_retries = 9;
    p.default_timeout_ms = 9;
    Subscription s = sub("t", "s");
    s.priority = c.subscription;
    s.max_retries = c.subscription;
    s.timeout_ms = c.subscription;
    const NewJob job = subscription_job(p, s);
    EXPECT_EQ(job.priority, c.expected);
    EXPECT_EQ(job.max_retries, c.expected);
    EXPECT_EQ(job.timeout_ms, c.expected);
  }
}

TEST(TopicSubscriptionOfTest, BothStringsOrNothing) {
  using Pair = std::pair<std::string, std::string>;
  struct Case {
    std::optional<std::string> notes;
    std::optional<Pair> expected;
  };
  // An empty topic is still a string and is accepted. With a repeated key the last one counts, so
  // "a" then "b" gives "b". Trailing text or a member nested too deeply voids the whole note, even
  // though both strings were already read.
  const std::vector<Case> cases = {
      {R"({"topic":"t","subscription":"s","x":1})", Pair{"t", "s"}},
      {R"({"subscription":"s","topic":""})", Pair{"", "s"}},
      {std::nullopt, std::nullopt},
      {R"({"topic":5,"subscription":"s"})", std::nullopt},
      {R"({"topic":"t"})", std::nullopt},
      {R"({"topic":"t","subscription":null})", std::nullopt},
      {R"(["topic","t"])", std::nullopt},
      {"not json", std::nullopt},
      {R"({"topic":"t","subscription":"s"} trailing)", std::nullopt},
      {R"({"topic":"a","subscription":"s","topic":"b"})", Pair{"b", "s"}},
      {R"({"topic":"t","subscription":"s","deep":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
       std::nullopt},
  };
  // The label is cut to 80 characters because the nested case is over 200,000 long.
  for (const auto& c : cases) EXPECT_EQ(topic_subscription_of(c.notes), c.expected) << c.notes.value_or("<none>").substr(0, 80);
}

TEST(TopicRulesTest, DeclarationChecksAndListingRows) {
  // The retention is bad as well, so this also shows that the mode is checked first.
  auto fanout = validate_topic_declaration(TopicMode::Fanout, -1);
  ASSERT_FALSE(fanout.has_value());
  EXPECT_EQ(fanout.error().message(), "config error: only \"log\" topics are declarable, got Fanout");
  auto negative = validate_topic_declaration(TopicMode::Log, -1);
  ASSERT_FALSE(negative.has_value());
  EXPECT_EQ(negative.error().message(), "config error: topic retention_ms must be non-negative");
  // Zero is the lowest retention accepted, and leaving it out is allowed too.
  EXPECT_TRUE(validate_topic_declaration(TopicMode::Log, 0).has_value());
  EXPECT_TRUE(validate_topic_declaration(TopicMode::Log, std::nullopt).has_value());

  std::vector<SubEntry> entries(3);
  entries[0].mode = "log";
  entries[0].topic = "a";
  entries[0].priority = 4;
  entries[0].cursor = "c1";
  // The mode is matched by exact case, so "LOG" does not make a log row.
  entries[1].mode = "LOG";
  entries[1].topic = "b";
  entries[2].mode = "fanout";
  entries[2].topic = "c";
  const auto rows = subscription_row_is_log(entries);
  ASSERT_EQ(rows.size(), 3U);
  EXPECT_TRUE(rows[0].is_log);
  EXPECT_FALSE(rows[1].is_log);
  EXPECT_FALSE(rows[2].is_log);
  // Rows keep the order of the entries and carry their fields over.
  EXPECT_EQ(rows[0].topic, "a");
  EXPECT_EQ(rows[0].priority, 4);
  EXPECT_EQ(rows[0].cursor, "c1");
  EXPECT_EQ(rows[2].topic, "c");
}

// A drop verdict carries a message and a delay of 0; a deferral carries an empty message and a
// delay of 1000. The subject text is placed in the message as given.
TEST(RateLimitRefusalTest, DropShedsOtherwiseDefers) {
  EXPECT_EQ(rate_limit_refusal(true, "task 'send'"),
            (RateLimitVerdict{true, "rate_limit: task 'send' is over its dispatch rate limit, and its on_excess is drop", 0}));
  EXPECT_EQ(rate_limit_refusal(false, "queue 'q'"), (RateLimitVerdict{false, "", 1000}));
}

}  // namespace
}  // namespace kestal
