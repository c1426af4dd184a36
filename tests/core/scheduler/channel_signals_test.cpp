// The bounded channel and the loop's notifications.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "kestal/common/bounded_channel.hpp"
#include "kestal/scheduler/loop_signals.hpp"

namespace kestal {
namespace {

using namespace std::chrono_literals;

TEST(BoundedChannel, FullAndClosedAreToldApart) {
  BoundedChannel<std::string> ch(2);
  EXPECT_EQ(ch.free_places(), 2u);
  std::string a = "a";
  EXPECT_EQ(ch.try_send(a), SendStatus::Sent);
  EXPECT_EQ(ch.try_send(std::string("b")), SendStatus::Sent);
  std::string c = "c";
  EXPECT_EQ(ch.try_send(c), SendStatus::Full);
  EXPECT_EQ(c, "c");  // a refused value stays with the caller
  EXPECT_EQ(ch.free_places(), 0u);
  EXPECT_EQ(ch.recv_for(0ms), "a");
  ch.close();
  EXPECT_EQ(ch.try_send(c), SendStatus::Closed);
  EXPECT_EQ(c, "c");
  EXPECT_EQ(ch.free_places(), 0u);
  // What was queued before the close is still delivered, then nothing.
  EXPECT_EQ(ch.recv_for(0ms), "b");
  EXPECT_EQ(ch.recv_for(10ms), std::nullopt);
}

TEST(BoundedChannel, CloseWakesAWaitingReceiver) {
  BoundedChannel<int> ch(1);
  std::atomic<bool> got_none{false};
  std::thread rx([&] { got_none = !ch.recv_for(std::chrono::hours(1)).has_value(); });
  ch.close();
  rx.join();
  EXPECT_TRUE(got_none);
}

// What a receiver does on taking a value happens before the channel lets go
// of it: one who counts the channel and then the receiver's own never finds
// the value in neither place, however the threads interleave.
TEST(BoundedChannel, ATakenValueIsTheReceiversBeforeTheChannelLetsGo) {
  BoundedChannel<int> ch(1);
  ASSERT_EQ(ch.try_send(7), SendStatus::Sent);
  std::atomic<int> held{0};
  std::size_t seen_queued = 99;
  int seen_held = -1;
  std::thread counter;
  auto got = ch.recv_for(1s, [&] {
    // Counts while the receiver is still taking the value; the pause gives it
    // every chance to count too early.
    counter = std::thread([&] {
      seen_queued = ch.size();
      seen_held = held.load();
    });
    std::this_thread::sleep_for(20ms);
    held = 1;
  });
  counter.join();
  EXPECT_EQ(got, 7);
  EXPECT_EQ(seen_queued + static_cast<std::size_t>(seen_held), 1u) << "queued " << seen_queued << ", held " << seen_held;
  // Nothing taken, nothing called.
  bool called = false;
  EXPECT_EQ(ch.recv_for(0ms, [&] { called = true; }), std::nullopt);
  EXPECT_FALSE(called);
}

// A sender waiting for room gets in as soon as a value is taken, and one
// waiting on a channel that closes is told so at once; neither waits out its
// hour.
// A receiver that takes every queued value at once gets them in order, wakes
// for the first, frees room for every waiting sender, and after a close
// still gets what was queued, then nothing.
TEST(BoundedChannel, TakingEveryQueuedValueAtOnce) {
  BoundedChannel<int> ch(3);
  EXPECT_TRUE(ch.recv_all_for(0ms).empty());
  std::thread late([&] { ch.try_send(1); });
  EXPECT_EQ(ch.recv_all_for(std::chrono::hours(1)), std::vector<int>({1}));
  late.join();
  for (int v : {2, 3, 4}) ASSERT_EQ(ch.try_send(v), SendStatus::Sent);
  std::atomic<int> sent{0};
  std::vector<std::thread> senders;
  for (int v : {5, 6}) senders.emplace_back([&, v] {
    int value = v;
    if (ch.send_for(value, std::chrono::hours(1)) == SendStatus::Sent) ++sent;
  });
  EXPECT_EQ(ch.recv_all_for(1s), std::vector<int>({2, 3, 4}));
  for (auto& t : senders) t.join();
  EXPECT_EQ(sent, 2);
  ch.close();
  auto rest = ch.recv_all_for(std::chrono::hours(1));
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, std::vector<int>({5, 6}));
  EXPECT_TRUE(ch.recv_all_for(std::chrono::hours(1)).empty());
}

TEST(BoundedChannel, AWaitingSendEndsWhenRoomComesOrTheChannelCloses) {
  BoundedChannel<int> ch(1);
  ASSERT_EQ(ch.try_send(1), SendStatus::Sent);
  int two = 2;
  EXPECT_EQ(ch.send_for(two, 0ms), SendStatus::Full);
  EXPECT_EQ(two, 2);
  std::atomic<int> status{-1};
  std::thread tx([&] { status = static_cast<int>(ch.send_for(two, std::chrono::hours(1))); });
  EXPECT_EQ(ch.recv_for(1s), 1);
  tx.join();
  EXPECT_EQ(status, static_cast<int>(SendStatus::Sent));
  EXPECT_EQ(ch.recv_for(1s), 2);

  ASSERT_EQ(ch.try_send(3), SendStatus::Sent);
  int four = 4;
  std::thread closed([&] { status = static_cast<int>(ch.send_for(four, std::chrono::hours(1))); });
  ch.close();
  closed.join();
  EXPECT_EQ(status, static_cast<int>(SendStatus::Closed));
  EXPECT_EQ(four, 4);  // a refused value stays with the caller
  EXPECT_EQ(ch.recv_for(0ms), 3);
}

TEST(BoundedChannel, ManyProducersManyConsumersLoseNothing) {
  BoundedChannel<int> ch(4);
  constexpr int kPerProducer = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < 3; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        int v = p * kPerProducer + i;
        if (p == 0) {
          while (ch.try_send(v) == SendStatus::Full) std::this_thread::yield();
        } else {
          // The others wait for room.
          while (ch.send_for(v, 10ms) == SendStatus::Full) {
          }
        }
      }
    });
  }
  std::mutex m;
  std::multiset<int> seen;
  std::vector<std::thread> consumers;
  for (int c = 0; c < 2; ++c) {
    consumers.emplace_back([&] {
      while (auto v = ch.recv_for(std::chrono::seconds(5))) {
        std::lock_guard lock(m);
        seen.insert(*v);
      }
    });
  }
  for (auto& t : producers) t.join();
  ch.close();
  for (auto& t : consumers) t.join();
  ASSERT_EQ(seen.size(), 3u * kPerProducer);
  EXPECT_EQ(std::set<int>(seen.begin(), seen.end()).size(), seen.size());
}

using scheduler::LoopSignals;
using scheduler::Woken;

TEST(LoopSignals, PermitsAreSingleAndConsumedByTheWinner) {
  LoopSignals s;
  auto first = [] { return std::uint64_t{0}; };   // rotation stop, wake, timer
  auto second = [] { return std::uint64_t{1}; };  // wake, timer, stop
  auto third = [] { return std::uint64_t{2}; };   // timer, stop, wake

  s.raise_wake();
  s.raise_wake();
  EXPECT_EQ(s.wait(1h, first), Woken::Wake);
  EXPECT_FALSE(s.wake_pending());  // two raises, one permit
  EXPECT_EQ(s.wait(0ms, first), Woken::Timer);

  // Stop and wake both pending: the rotation decides, the loser's permit stays.
  s.raise_stop();
  s.raise_wake();
  EXPECT_EQ(s.wait(1h, second), Woken::Wake);
  EXPECT_TRUE(s.stop_pending());
  s.raise_wake();
  EXPECT_EQ(s.wait(0ms, third), Woken::Timer);  // an expired timer may win too
  EXPECT_EQ(s.wait(0ms, first), Woken::Stop);
  EXPECT_TRUE(s.wake_pending());
}

TEST(LoopSignals, RaiseFromAnotherThreadEndsAWait) {
  LoopSignals s;
  std::thread t([&] { s.raise_stop(); });
  EXPECT_EQ(s.wait(std::chrono::hours(1), [] { return std::uint64_t{0}; }), Woken::Stop);
  t.join();
}

}  // namespace
}  // namespace kestal

namespace kestal::scheduler {
namespace {

using namespace std::chrono_literals;

TEST(LoopInterval, DoublesToTheCapAndResetsAfterWork) {
  EXPECT_EQ(loop_base_interval(0ms), 1ms);  // a 0 ms poll interval does not spin
  EXPECT_EQ(loop_base_interval(50ms), 50ms);
  // 50 -> 100 -> 200 -> 200 while idle; back to the base after work.
  std::chrono::nanoseconds cur = 50ms;
  const std::chrono::nanoseconds expected[] = {100ms, 200ms, 200ms, 200ms};
  for (auto e : expected) {
    cur = next_loop_interval(cur, 50ms, false);
    EXPECT_EQ(cur, e);
  }
  EXPECT_EQ(next_loop_interval(cur, 50ms, true), 50ms);
  // A base above the cap is used only after work; an idle pass waits 200 ms.
  EXPECT_EQ(next_loop_interval(500ms, 500ms, false), 200ms);
  EXPECT_EQ(next_loop_interval(200ms, 500ms, true), 500ms);
  // The floor doubles like any other base.
  EXPECT_EQ(next_loop_interval(1ms, 1ms, false), 2ms);
  EXPECT_EQ(next_loop_interval(std::chrono::hours(24 * 365), 1ms, false), 200ms);
}

}  // namespace
}  // namespace kestal::scheduler
