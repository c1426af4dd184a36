#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "kestal/common/random.hpp"
#include "kestal/common/uuid.hpp"

namespace kestal {
namespace {

std::uint64_t counter_of(const UuidBytes& b) {
  return (std::uint64_t{b[6] & 0x0Fu} << 38) | (std::uint64_t{b[7]} << 30) | (std::uint64_t{b[8] & 0x3Fu} << 24) |
         (std::uint64_t{b[9]} << 16) | (std::uint64_t{b[10]} << 8) | b[11];
}

std::uint64_t timestamp_of(const UuidBytes& b) {
  std::uint64_t ms = 0;
  for (int i = 0; i < 6; ++i) ms = (ms << 8) | b[static_cast<std::size_t>(i)];
  return ms;
}

// A clock the test moves by hand, and a random source that returns fixed values.
struct FakeSources {
  std::int64_t now = 1'700'000'000'000;
  std::uint64_t random = 0;
  UuidV7Generator generator{[this] { return now; }, [this] { return random; }};
};

TEST(UuidTest, LayoutAndText) {
  FakeSources s;
  s.now = 0x0123456789AB;
  s.random = 0xDEADBEEFCAFEF00Dull;
  const auto b = s.generator.next_bytes();
  EXPECT_EQ(timestamp_of(b), 0x0123456789ABu);
  EXPECT_EQ(b[6] >> 4, 7);          // version 7
  EXPECT_EQ(b[8] >> 6, 2);          // RFC variant 10
  EXPECT_EQ(counter_of(b), 0xDEADBEEFCAFEF00Dull % (std::uint64_t{1} << 41));
  const auto text = format_uuid(b);
  EXPECT_EQ(text.size(), 36u);
  EXPECT_EQ(text.substr(0, 14), "01234567-89ab-");
  for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(text[i], '-');
  EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return c == '-' || (std::isxdigit(c) && !std::isupper(c)); }));
  EXPECT_EQ(format_uuid(UuidBytes{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x00, 0x11, 0x22, 0x33, 0x44,
                                  0x55, 0x66, 0xff}),
            "01234567-89ab-cdef-0011-2233445566ff");
}

TEST(UuidTest, CounterRulesUnderAnInjectedClock) {
  FakeSources s;
  s.random = 5;
  struct Step {
    std::int64_t clock;
    std::uint64_t random;
    std::uint64_t want_ms;
    std::uint64_t want_counter;
  };
  const std::int64_t t = s.now;
  const auto ut = static_cast<std::uint64_t>(t);
  const std::vector<Step> steps = {
      {t, 5, ut, 5},                    // first: counter from the random source
      {t, 99, ut, 6},                   // same millisecond: counter + 1
      {t - 1000, 99, ut, 7},            // clock went back: time stamp kept, counter + 1
      {t + 1, 99, ut + 1, 99},          // new millisecond: counter restarts from random
      {t + 2, (std::uint64_t{1} << 41) + 3, ut + 2, 3},  // restart stays below 2^41
      {t + 2, 0, ut + 2, 4},
  };
  for (const auto& step : steps) {
    s.now = step.clock;
    s.random = step.random;
    const auto b = s.generator.next_bytes();
    EXPECT_EQ(timestamp_of(b), step.want_ms) << step.clock;
    EXPECT_EQ(counter_of(b), step.want_counter) << step.clock;
  }
}

TEST(UuidTest, CounterOverflowBorrowsTheNextMillisecond) {
  const std::function<std::uint64_t()> random = [] { return std::uint64_t{77}; };
  const std::uint64_t top = kUuidCounterLimit - 1;
  struct Case {
    UuidV7State last;
    std::int64_t clock;
    UuidV7State want;
  };
  const std::vector<Case> cases = {
      {{1000, top - 1, true}, 1000, {1000, top, true}},   // last counter value that fits
      {{1000, top, true}, 1000, {1001, 77, true}},        // overflow: next millisecond, counter restarts
      {{1000, top, true}, 900, {1001, 77, true}},         // the same with a clock that went back
      {{1001, 77, true}, 1000, {1001, 78, true}},         // clock still behind the borrowed ms: count on
      {{1000, top, true}, 5000, {5000, 77, true}},        // clock moved on: restart
      {{kUuidMaxTimestamp, top, true}, 5, {kUuidMaxTimestamp, top, true}},  // nothing sorts later
      {{}, -5, {0, 77, true}},                            // a clock before the epoch reads as 0
  };
  for (const auto& c : cases) {
    const auto got = next_uuid_v7_state(c.last, c.clock, random);
    EXPECT_EQ(got.ms, c.want.ms) << c.last.ms << "/" << c.last.counter << " at " << c.clock;
    EXPECT_EQ(got.counter, c.want.counter) << c.last.ms << "/" << c.last.counter << " at " << c.clock;
  }
  // The carry keeps byte order: the borrowed millisecond sorts after the full counter.
  EXPECT_LT(uuid_v7_bytes({1000, top, true}, 0xFFFFFFFF), uuid_v7_bytes({1001, 0, true}, 0));
  EXPECT_EQ(counter_of(uuid_v7_bytes({1, top, true}, 0)), top);
}

TEST(UuidTest, StrictlyIncreasingAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  std::vector<std::vector<std::pair<std::uint64_t, std::string>>> made(kThreads);
  std::atomic<std::uint64_t> sequence{0};
  std::mutex order_mutex;
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kPerThread; ++i) {
        // Take the id and a global sequence number together, so the test knows
        // the order in which ids were made.
        std::lock_guard lock(order_mutex);
        made[static_cast<std::size_t>(t)].emplace_back(sequence++, new_uuid());
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::pair<std::uint64_t, std::string>> all;
  for (auto& v : made) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
  for (std::size_t i = 1; i < all.size(); ++i) ASSERT_LT(all[i - 1].second, all[i].second) << i;
}

TEST(UuidTest, UniqueUnderContention) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 5000;
  std::vector<std::vector<std::string>> made(kThreads);
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      auto& mine = made[static_cast<std::size_t>(t)];
      for (int i = 0; i < kPerThread; ++i) mine.push_back(new_uuid());
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& v : made) {
    // Within one thread, each id sorts after the one before.
    for (std::size_t i = 1; i < v.size(); ++i) ASSERT_LT(v[i - 1], v[i]);
    all.insert(v.begin(), v.end());
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

TEST(RandomTest, ScopedSourceReplacesAndRestores) {
  std::vector<std::uint64_t> before = {random_u64(), random_u64(), random_u64()};
  EXPECT_FALSE(before[0] == before[1] && before[1] == before[2]);
  {
    std::uint64_t next = 10;
    ScopedRandomSource fake([&] { return next++; });
    EXPECT_EQ(random_u64(), 10u);
    EXPECT_EQ(random_u64(), 11u);
    {
      ScopedRandomSource inner([] { return std::uint64_t{7}; });
      EXPECT_EQ(random_u64(), 7u);
    }
    EXPECT_EQ(random_u64(), 12u);
  }
  std::vector<std::uint64_t> after = {random_u64(), random_u64(), random_u64()};
  EXPECT_FALSE(after[0] == after[1] && after[1] == after[2]);
}

// A child of fork() starts from a copy of its parent's engines and generator
// state; what it draws next, and the identifiers it makes for the same
// millisecond, must still differ from the parent's.
TEST(RandomTest, AChildOfForkDrawsOtherValuesThanItsParent) {
  constexpr std::int64_t kSameMillisecond = 1'800'000'000'000;
  random_u64();  // this thread's engine is seeded before the fork
  new_uuid_at(kSameMillisecond);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    std::string out = std::to_string(random_u64()) + " " + new_uuid_at(kSameMillisecond);
    const bool written = ::write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  const std::string mine = std::to_string(random_u64()) + " " + new_uuid_at(kSameMillisecond);
  std::string child;
  char buf[128];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) child.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto split = [](const std::string& s) { return std::pair{s.substr(0, s.find(' ')), s.substr(s.find(' ') + 1)}; };
  const auto [my_value, my_id] = split(mine);
  const auto [child_value, child_id] = split(child);
  ASSERT_FALSE(child_id.empty());
  EXPECT_NE(child_value, my_value);
  EXPECT_NE(child_id, my_id);
}

}  // namespace
}  // namespace kestal
