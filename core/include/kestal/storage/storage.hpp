// The one seam between the engine and its backends. The scheduler, the worker
// runtime and the Python layer hold a std::shared_ptr<Storage> and never know
// which backend serves it: SqlStorage (SQLite and PostgreSQL, open.hpp) or the
// Redis backend. Copies of the pointer share the backend's pool or client;
// nothing holds a connection between operations, so the handle is safe to use
// from several threads at once.
//
// Storage is composed from one abstract interface per family of operations,
// each in its own header beside this one. Every operation returns a value or a
// CoreError; absence (none, false, an empty list) is an answer, not an error.
#pragma once

#include "kestal/rules/breaker.hpp"
#include "kestal/storage/job_store.hpp"
#include "kestal/storage/reaper_store.hpp"

namespace kestal {

class Storage : public JobStore,
                public ReaperStore,
                // Further families of operations are added to this list.
                public BreakerStore {
 public:
  ~Storage() override = default;
};

}  // namespace kestal
