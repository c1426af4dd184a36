/*
 * Turns a WorkflowError into its message by visiting the variant v_ with one lambda per kind of
 * error.
 */
#include "kestal/workflow/error.hpp"

#include <fmt/format.h>

namespace kestal::workflow {

namespace {

// Inherits the call operator of every lambda passed in, so that std::visit picks the one matching
// the alternative held. An alternative that none of the lambdas accepts fails to compile, so a new
// kind of error needs its own line in message().
template <class... Fs>
struct Overload : Fs... {
  using Fs::operator()...;
};
// Deduces the lambda types from the braces, since they cannot be spelled out.
template <class... Fs>
Overload(Fs...) -> Overload<Fs...>;

}  // namespace

std::string WorkflowError::message() const {
  return std::visit(
      Overload{
          [](const DefinitionNotFound& e) { return fmt::format("workflow definition not found: {}", e.what); },
          [](const RunNotFound& e) { return fmt::format("workflow run not found: {}", e.run_id); },
          [](const NodeNotFound& e) { return fmt::format("node '{}' not found in workflow run {}", e.node_name, e.run_id); },
          [](const InvalidTransition& e) {
            return fmt::format("invalid workflow state transition: {} \u2192 {}", state_name(e.from), state_name(e.to));
          },
          [](const InvalidDag& e) { return fmt::format("invalid workflow DAG: {}", e.what); },
          [](const DefinitionExists& e) { return fmt::format("workflow definition already exists: {} v{}", e.name, e.version); },
          [](const InvalidStepMetadata& e) { return fmt::format("invalid step_metadata: {}", e.what); },
      },
      v_);
}

}  // namespace kestal::workflow
