// A bounded multi-producer multi-consumer queue of values between threads:
// non-blocking send that tells a full channel from a closed one, a send that
// waits at most a given time for room, and a receive that waits at most a
// given time. Closing wakes every waiting receiver; the
// values already queued can still be received after the close.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace kestal {

enum class SendStatus : unsigned char { Sent, Full, Closed };

template <class T>
class BoundedChannel {
 public:
  // A capacity of 0 is taken as 1: a channel that can never hold a value
  // would refuse every send as full.
  explicit BoundedChannel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  BoundedChannel(const BoundedChannel&) = delete;
  BoundedChannel& operator=(const BoundedChannel&) = delete;

  // Moves `value` in only when the answer is Sent; otherwise it is untouched.
  SendStatus try_send(T& value) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return SendStatus::Closed;
      if (items_.size() >= capacity_) return SendStatus::Full;
      items_.push_back(std::move(value));
    }
    ready_.notify_one();
    return SendStatus::Sent;
  }
  SendStatus try_send(T&& value) { return try_send(value); }

  // As try_send, waiting up to `timeout` for room: Full only when none came.
  // The sender wakes as soon as a receiver takes a value.
  template <class Rep, class Period>
  SendStatus send_for(T& value, std::chrono::duration<Rep, Period> timeout) {
    {
      std::unique_lock lock(mutex_);
      room_.wait_for(lock, timeout, [&] { return closed_ || items_.size() < capacity_; });
      if (closed_) return SendStatus::Closed;
      if (items_.size() >= capacity_) return SendStatus::Full;
      items_.push_back(std::move(value));
    }
    ready_.notify_one();
    return SendStatus::Sent;
  }

  // A value, or none when `timeout` passed first or the channel is closed
  // and empty.
  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    return recv_for(timeout, [] {});
  }

  // As recv_for, calling `taken()` when a value is taken, before the channel
  // lets go of it: whoever counts the values held by the channel and by its
  // receiver together (size(), then the receiver's count) never sees one in
  // neither place.
  template <class Rep, class Period, class Taken>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout, Taken&& taken) {
    std::optional<T> out;
    {
      std::unique_lock lock(mutex_);
      ready_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); });
      out = pop_locked();
      if (out) taken();
    }
    if (out) room_.notify_one();
    return out;
  }

  // Every value queued, in order, once one is there: waits up to `timeout`
  // for the first (none when it passed first, or the channel is closed and
  // empty), then takes those behind it under the same lock.
  template <class Rep, class Period>
  std::vector<T> recv_all_for(std::chrono::duration<Rep, Period> timeout) {
    return recv_all_for(timeout, [] { return false; });
  }

  // As recv_all_for, the wait ending empty-handed too once `done()` answers
  // true: it is asked under the channel's lock before the wait and at each
  // wake, wake_receivers included. Keep it to a few atomic loads.
  template <class Rep, class Period, class Done>
  std::vector<T> recv_all_for(std::chrono::duration<Rep, Period> timeout, Done&& done) {
    std::vector<T> out;
    {
      std::unique_lock lock(mutex_);
      ready_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty() || done(); });
      out.reserve(items_.size());
      for (auto& item : items_) out.push_back(std::move(item));
      items_.clear();
    }
    if (!out.empty()) room_.notify_all();
    return out;
  }

  // A value when one is queued, without waiting.
  std::optional<T> try_recv() {
    std::optional<T> out;
    {
      std::lock_guard lock(mutex_);
      out = pop_locked();
    }
    if (out) room_.notify_one();
    return out;
  }

  // Wakes the receivers waiting, so that they ask their `done` again: call it
  // after whatever `done` reads has changed.
  void wake_receivers() {
    // Taken and let go, so that a receiver between asking `done` and waiting
    // cannot miss the wake.
    { std::lock_guard lock(mutex_); }
    ready_.notify_all();
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
    room_.notify_all();
  }

  bool is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  // Free places now; 0 once closed (nothing more can be sent).
  std::size_t free_places() const {
    std::lock_guard lock(mutex_);
    return closed_ ? 0 : capacity_ - items_.size();
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  std::optional<T> pop_locked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    return out;
  }

  const std::size_t capacity_;
  // Guards items_ and closed_.
  mutable std::mutex mutex_;
  std::condition_variable ready_;  // a value came, or the channel closed
  std::condition_variable room_;   // a value was taken, or the channel closed
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace kestal
