/*
 * Runs one process-wide hook, if set, from after_listing_read, on a copy and outside the lock, so
 * it may replace itself.
 */
#include "kestal/storage/listing_reads.hpp"

#include <mutex>

namespace kestal::storage {

namespace {

std::mutex mutex;
std::function<void()> hook;  // protected by mutex

}  // namespace

void set_listing_read_hook(std::function<void()> h) {
  std::lock_guard lock(mutex);
  hook = std::move(h);
}

void after_listing_read() {
  std::function<void()> run;
  {
    std::lock_guard lock(mutex);
    run = hook;
  }
  if (run) run();
}

}  // namespace kestal::storage
