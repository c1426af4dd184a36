// The workflow store of one queue and the slot that marks it opened.
//
// The store is built beside the queue's storage when the queue opens (on the
// storage's own pool or Redis connections; building touches nothing), and
// opened on the first workflow call: with auto_migrate its migrations run
// then. The slot is a once-only publication: it goes from empty to filled and
// never changes again. Readers of a filled slot take no lock. Opening is
// serialised within the process, so threads that find the slot empty together
// wait for one open (one migration check) instead of each running their own.
// A failed open or migration leaves the slot empty, and the next call tries
// again. The lock is one per process: a child of fork() whose parent was
// opening the store at the fork opens it again itself rather than wait on a
// lock that no thread of the child holds.
//
// Everything here may block on the database: call it with the interpreter
// lock released.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kestal/common/fork.hpp"
#include "kestal/model/error.hpp"
#include "kestal/workflow/store.hpp"

namespace kestal::py::workflow_ops {

class WorkflowAccess {
 public:
  // `built`: the queue's workflow store, built beside its storage and not yet
  // opened.
  WorkflowAccess(std::shared_ptr<workflow::WorkflowStore> built, bool auto_migrate)
      : store_(std::move(built)), auto_migrate_(auto_migrate) {}

  // The store once the slot is filled; else the store opened first (with its
  // migrations when the queue migrates automatically), then the slot filled.
  Result<std::shared_ptr<workflow::WorkflowStore>> store();

  // The workflow migrations, whatever the slot holds and whatever
  // auto_migrate says: the names applied now. On success the slot is filled
  // if it is still empty.
  Result<std::vector<std::string>> run_migrations();

  bool has_store() const { return opened_.load(std::memory_order_acquire); }

 private:
  // Set at construction, never changed.
  const std::shared_ptr<workflow::WorkflowStore> store_;
  const bool auto_migrate_;
  // Whether the store has been opened; once true, it stays true.
  std::atomic<bool> opened_{false};
  // Held while the store is opened or migrated; never while the slot is only read.
  ProcessLocal<std::mutex> open_mu_;
};

}  // namespace kestal::py::workflow_ops
