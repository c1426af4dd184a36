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

#include <string_view>

#include "kestal/rules/breaker.hpp"
#include "kestal/storage/attempt_store.hpp"
#include "kestal/storage/dead_letter_store.hpp"
#include "kestal/storage/execution_claim_store.hpp"
#include "kestal/storage/history_store.hpp"
#include "kestal/storage/job_store.hpp"
#include "kestal/storage/lock_store.hpp"
#include "kestal/storage/periodic_store.hpp"
#include "kestal/storage/queue_control_store.hpp"
#include "kestal/storage/reaper_store.hpp"
#include "kestal/storage/schema_store.hpp"
#include "kestal/storage/step_row_store.hpp"
#include "kestal/storage/topic_store.hpp"
#include "kestal/storage/worker_store.hpp"

namespace kestal {

class Storage : public JobStore,
                public ReaperStore,
                public SchemaStore,
                // The attempt lifecycle: claims and the fence, finishing, dead letters, step rows.
                public ExecutionClaimStore,
                public AttemptStore,
                public DeadLetterStore,
                public StepRowStore,
                public HistoryStore,
                public QueueControlStore,
                public LockStore,
                public WorkerStore,
                public PeriodicStore,
                public TopicStore,
                // Further families of operations are added to this list.
                public BreakerStore {
 public:
  ~Storage() override = default;

  // Refuses `text` when this store cannot hold it, with the error a write of
  // it would end with: PostgreSQL text cannot hold a NUL byte ("config error:
  // text for PostgreSQL cannot contain a NUL byte ({what})"); SQLite and Redis
  // keep any bytes. For callers that write several records and must refuse
  // before the first write; no connection is taken.
  virtual Result<void> check_text(std::string_view /*text*/, std::string_view /*what*/) const { return {}; }
};

}  // namespace kestal
