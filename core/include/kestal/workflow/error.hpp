// The errors of the workflow store and of submission. They never reach a
// caller as themselves: core() turns each into CoreError::Other carrying the
// message below, and that is what every store operation returns.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "kestal/model/error.hpp"
#include "kestal/workflow/records.hpp"

namespace kestal::workflow {

class WorkflowError {
 public:
  struct DefinitionNotFound { std::string what; };             // "workflow definition not found: {}"
  struct RunNotFound { std::string run_id; };                  // "workflow run not found: {}"
  struct NodeNotFound { std::string run_id, node_name; };      // "node '{node}' not found in workflow run {run}"
  struct InvalidTransition { WorkflowState from, to; };        // "invalid workflow state transition: {} → {}"
  struct InvalidDag { std::string what; };                     // "invalid workflow DAG: {}"
  struct DefinitionExists { std::string name; std::int32_t version; };  // "workflow definition already exists: {} v{}"
  struct InvalidStepMetadata { std::string what; };            // "invalid step_metadata: {}"

  using Variant = std::variant<DefinitionNotFound, RunNotFound, NodeNotFound, InvalidTransition, InvalidDag,
                               DefinitionExists, InvalidStepMetadata>;

  // From any one variant: WorkflowError e = WorkflowError::RunNotFound{id};
  template <class E>
    requires std::is_constructible_v<Variant, E&&>
  WorkflowError(E&& e) : v_(std::forward<E>(e)) {}  // NOLINT(google-explicit-constructor)

  const Variant& variant() const { return v_; }
  std::string message() const;
  CoreError core() const { return CoreError::other(message()); }

 private:
  Variant v_;
};

}  // namespace kestal::workflow
