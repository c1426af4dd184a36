// Values a callback under test hands over on a thread of its own, collected
// so that the test can wait for them with a bound.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace kestal::testing {

template <class T>
struct Collected {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<T> seen;

  std::function<void(T)> sink() {
    return [this](T value) {
      {
        std::lock_guard lock(mu);
        seen.push_back(std::move(value));
      }
      cv.notify_all();
    };
  }
  // What was collected once there are `n` (or after ten seconds).
  std::vector<T> wait_for(std::size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() >= n; });
    return seen;
  }
  std::size_t size() {
    std::lock_guard lock(mu);
    return seen.size();
  }
};

}  // namespace kestal::testing
