// The workflow-store backends the conformance suite runs on. Each backend is a
// factory for an environment: a private database (or key space) and stores over
// it, one per namespace asked for, all sharing that database. A new backend
// joins the suite by adding one entry to store_backends(); the suite's bodies
// stay unchanged.
//
//   class MySuite : public StoreConformanceTest {};
//   TEST_P(MySuite, Reads) { auto store = env().store(std::nullopt); ... }
//   KESTAL_ALL_STORE_BACKENDS(MySuite);
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/model/error.hpp"
#include "kestal/workflow/store.hpp"

namespace kestal::testing {

// Where the backends are allowed to differ; the suite asserts each side.
struct StoreTraits {
  // list_runs by definition name: every version of the name (SQL), or only
  // the newest version's runs.
  bool name_filter_spans_versions = true;
  // How the error of a second run with a taken id begins; none when the
  // second run is written over the first (a Redis run is its key).
  std::optional<std::string> duplicate_run_prefix = "storage error: ";
  // How the error of a stored definition with an unreadable step-metadata
  // document begins.
  std::string unreadable_metadata_prefix = "serialization error: failed to deserialize step_metadata: ";
  // A second node with a taken (run, name) or id is refused (SQL: unique
  // indexes), or written over the stored one (Redis: a node is its key).
  bool duplicate_nodes_refused = true;
  // complete_node without a result hash clears a stored one, or keeps it.
  bool complete_without_hash_clears_hash = true;
  // A successful finish_fan_out_parent keeps a stored error, or removes it.
  bool fan_out_success_keeps_error = true;
  // list_runs cuts its page before the state filter of a name listing, so a
  // page can come out shorter than the limit while more runs match.
  bool pages_before_state_filter = false;
};

class StoreEnv {
 public:
  virtual ~StoreEnv() = default;
  // Empty when usable; otherwise why the backend cannot run here.
  virtual std::string unavailable() const = 0;
  // True when the reason is that no server is configured: the suite then
  // skips (fails under CI). Any other reason fails.
  virtual bool server_missing() const = 0;
  virtual const StoreTraits& traits() const = 0;
  // A store over the environment's database with the given namespace.
  virtual std::shared_ptr<workflow::WorkflowStore> store(std::optional<std::string> ns) = 0;
  // Raw writes behind the store's back, for rows another writer left behind.
  virtual Result<void> poke_run_state(std::string_view run_id, std::string_view state_text) = 0;
  virtual Result<void> poke_node_status(std::string_view run_id, std::string_view node_name,
                                        std::string_view status_text) = 0;
  virtual Result<void> poke_definition_metadata(std::string_view definition_id, std::string_view text) = 0;
};

struct StoreBackend {
  std::string name;
  std::function<std::unique_ptr<StoreEnv>()> make;
};

inline void PrintTo(const StoreBackend& b, std::ostream* os) { *os << b.name; }

// SQLite, PostgreSQL and Redis.
std::vector<StoreBackend> store_backends();

class StoreConformanceTest : public ::testing::TestWithParam<StoreBackend> {
 protected:
  void SetUp() override;
  void TearDown() override { env_.reset(); }
  StoreEnv& env() { return *env_; }
  const StoreTraits& traits() { return env_->traits(); }

 private:
  std::unique_ptr<StoreEnv> env_;
};

inline std::string store_backend_name(const ::testing::TestParamInfo<StoreBackend>& info) { return info.param.name; }

#define KESTAL_ALL_STORE_BACKENDS(suite)                                                               \
  INSTANTIATE_TEST_SUITE_P(Backends, suite, ::testing::ValuesIn(::kestal::testing::store_backends()), \
                           ::kestal::testing::store_backend_name)

}  // namespace kestal::testing
