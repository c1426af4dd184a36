#include "kestal/db/idle_sockets.hpp"

#include <mutex>
#include <vector>

#include <pthread.h>
#include <unistd.h>

namespace kestal::db {

// Every IdleSockets of this process. Never destroyed (pools may still come
// and go while the process exits). The fork handlers hold its lock across the
// fork, so that the list is whole in the child.
struct IdleSocketsFork {
  std::mutex mutex;
  std::vector<IdleSockets*> all;  // guarded by mutex

  static IdleSocketsFork& get() {
    static auto* f = new IdleSocketsFork;
    return *f;
  }
  static void prepare() { get().mutex.lock(); }
  static void parent() { get().mutex.unlock(); }
  // Alone in the child: every IdleSockets noted is its parent's. Their pools'
  // states are never used again (ProcessLocal), so they are forgotten.
  static void child() {
    auto& f = get();
    for (IdleSockets* s : f.all) s->close_in_child();
    f.all.clear();
    f.mutex.unlock();
  }
};

namespace {
const bool g_idle_sockets_handlers_installed = [] {
  IdleSocketsFork::get();
  ::pthread_atfork(IdleSocketsFork::prepare, IdleSocketsFork::parent, IdleSocketsFork::child);
  return true;
}();
}  // namespace

IdleSockets::IdleSockets(std::size_t capacity)
    : capacity_(capacity), fds_(std::make_unique<std::atomic<int>[]>(capacity)) {
  for (std::size_t i = 0; i < capacity_; ++i) fds_[i].store(-1, std::memory_order_relaxed);
  auto& f = IdleSocketsFork::get();
  std::lock_guard lock(f.mutex);
  f.all.push_back(this);
}

IdleSockets::~IdleSockets() {
  auto& f = IdleSocketsFork::get();
  std::lock_guard lock(f.mutex);
  std::erase(f.all, this);
}

void IdleSockets::add(int fd) {
  if (fd < 0) return;
  for (std::size_t i = 0; i < capacity_; ++i) {
    if (fds_[i].load(std::memory_order_relaxed) == -1) {
      fds_[i].store(fd, std::memory_order_relaxed);
      return;
    }
  }
}

void IdleSockets::remove(int fd) {
  if (fd < 0) return;
  for (std::size_t i = 0; i < capacity_; ++i) {
    if (fds_[i].load(std::memory_order_relaxed) == fd) {
      fds_[i].store(-1, std::memory_order_relaxed);
      return;
    }
  }
}

void IdleSockets::close_in_child() {
  for (std::size_t i = 0; i < capacity_; ++i) {
    const int fd = fds_[i].exchange(-1, std::memory_order_relaxed);
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace kestal::db
