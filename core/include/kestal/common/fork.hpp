// What a child of fork() must not share with its parent. The child is a copy
// of the parent's memory with one thread, the one that forked: every other
// thread of the parent is gone, with whatever it was doing. A lock it held
// stays held for good in the child, and state it was changing stays half
// changed. So state that the engine's threads share, and that a child may use
// too, belongs to one process:
//
//   ProcessLocal<Hints> hints_;          // a member, or a process-wide value
//   Hints& h = hints_.get();             // this process's: fresh in a child
//   std::lock_guard lock(h.mutex);
//
// The fork generation is what tells them apart: a number that a fork handler
// moves in each child and nothing else changes, read with one relaxed load.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace kestal {

namespace detail {
// Moved only in a child, by a fork handler, before fork() returns there
// (fork.cpp).
extern std::atomic<std::uint64_t> g_fork_generation;
}  // namespace detail

// The number of forks between the program's start and this process: 0 in the
// process that started, one more in each child than in its parent. Values
// made in a process can tell they were made there by this number alone.
inline std::uint64_t fork_generation() { return detail::g_fork_generation.load(std::memory_order_relaxed); }

// A value of type T for each process. get() answers the value made in the
// calling process; the first call in a child of fork() makes a fresh one with
// `make`, as many of the child's threads may race to do, one winning. The
// value the child inherited is never locked, changed or destroyed there: a
// parent thread may have held its lock or been changing it at the fork, and
// its destructor could end what belongs to the parent (a session on a server,
// a lock on a file). It is left as it is, for good.
//
// Within one process the value stays the same object from its making to the
// destruction of the ProcessLocal, so a reference taken from get() may be
// kept as long as the ProcessLocal lives. Any number of threads may call
// get() at once. Its cost is two loads and a comparison.
template <class T>
class ProcessLocal {
 public:
  using Make = std::function<std::unique_ptr<T>()>;

  // `first` is this process's value; `make` makes a child's.
  ProcessLocal(std::unique_ptr<T> first, Make make)
      : make_(std::move(make)), slot_(new Slot{fork_generation(), std::move(first)}) {}
  // A default-made value, and a default-made one in each child.
  ProcessLocal() : ProcessLocal(std::make_unique<T>(), [] { return std::make_unique<T>(); }) {}

  ProcessLocal(const ProcessLocal&) = delete;
  ProcessLocal& operator=(const ProcessLocal&) = delete;

  // Destroys the value this process made; one inherited is left alone.
  ~ProcessLocal() {
    Slot* s = slot_.load(std::memory_order_acquire);
    if (s->generation == fork_generation()) delete s;
  }

  T& get() {
    const std::uint64_t generation = fork_generation();
    Slot* s = slot_.load(std::memory_order_acquire);
    if (s->generation == generation) [[likely]]
      return *s->value;
    return renew(s, generation);
  }

 private:
  struct Slot {
    std::uint64_t generation;
    std::unique_ptr<T> value;
    // The slot this one replaced, kept reachable (leak checkers look for
    // that) but never destroyed: it is an ancestor's.
    Slot* inherited = nullptr;
  };

  T& renew(Slot* seen, std::uint64_t generation) {
    auto* fresh = new Slot{generation, make_(), seen};
    Slot* expected = seen;
    while (!slot_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
      // Another thread of this process renewed it first: its value serves.
      if (expected->generation == generation) {
        delete fresh;
        return *expected->value;
      }
      fresh->inherited = expected;
    }
    return *fresh->value;
  }

  const Make make_;
  std::atomic<Slot*> slot_;
};

}  // namespace kestal
