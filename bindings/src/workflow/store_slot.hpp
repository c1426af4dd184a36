// The workflow store of one queue: where it lives (the queue's own database
// through the queue's own pool, or the queue's Redis server) and the slot that
// keeps it once it has been opened.
//
// The slot is a once-only publication: it goes from empty to one store and
// never changes again. Readers of a filled slot take no lock. Opening is
// serialised within the process, so threads that find the slot empty together
// wait for one open (one migration check, one connection) instead of each
// running their own. A failed open or migration leaves the slot empty, and
// the next call tries again.
//
// Everything here may block on the database: call it with the interpreter
// lock released.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kestal/model/error.hpp"
#include "kestal/storage/sql_open.hpp"
#include "kestal/workflow/store.hpp"

namespace kestal::py::workflow_ops {

struct RedisHome {
  std::string url;
  std::string key_prefix;
};

// The queue's backend as the workflow store sees it.
using WorkflowHome = std::variant<storage::SharedSqlPool, RedisHome>;

// A new store over `home`. With `open`, the SQL tables are brought up to date
// first (a connection is taken and the pending workflow migrations run);
// without, nothing touches the backend.
Result<std::shared_ptr<workflow::WorkflowStore>> make_workflow_store(const WorkflowHome& home,
                                                                     const std::optional<std::string>& ns, bool open);

class WorkflowAccess {
 public:
  WorkflowAccess(WorkflowHome home, std::optional<std::string> ns, bool auto_migrate)
      : home_(std::move(home)), ns_(std::move(ns)), auto_migrate_(auto_migrate) {}

  // The store in the slot; else a new one (opened with its migrations when
  // the queue migrates automatically), published if the slot is still empty.
  Result<std::shared_ptr<workflow::WorkflowStore>> store();

  // The workflow migrations, whatever the slot holds and whatever
  // auto_migrate says: the names applied now. On success the store fills the
  // slot if it is still empty.
  Result<std::vector<std::string>> run_migrations();

  bool has_store() const { return slot_.load(std::memory_order_acquire) != nullptr; }

 private:
  void publish(const std::shared_ptr<workflow::WorkflowStore>& candidate);

  // Set at construction, never changed.
  const WorkflowHome home_;
  const std::optional<std::string> ns_;
  const bool auto_migrate_;
  // Empty, or the store every later call shares.
  std::atomic<std::shared_ptr<workflow::WorkflowStore>> slot_;
  // Held while a store is opened or migrated; never while the slot is only read.
  std::mutex open_mu_;
};

}  // namespace kestal::py::workflow_ops
