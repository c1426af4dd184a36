// The error of every operation of the DAG library.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace kestal::dag {

class DagError {
 public:
  enum class Kind : std::uint8_t {
    CycleDetected,
    NodeNotFound,
    DuplicateNode,
    EdgeNotFound,
    StaleNodeReference,
    GraphError,
  };

  static DagError cycle_detected(std::string text) { return {Kind::CycleDetected, std::move(text)}; }
  static DagError node_not_found(std::string name) { return {Kind::NodeNotFound, std::move(name)}; }
  static DagError duplicate_node(std::string name) { return {Kind::DuplicateNode, std::move(name)}; }
  static DagError edge_not_found(std::string from, std::string to) {
    return {Kind::EdgeNotFound, std::move(from), std::move(to)};
  }
  static DagError stale_node_reference(std::string text) {
    return {Kind::StaleNodeReference, std::move(text)};
  }
  static DagError graph_error(std::string text) { return {Kind::GraphError, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The carried text (the source name for EdgeNotFound).
  const std::string& text() const { return text_; }
  // The target name for EdgeNotFound; empty otherwise.
  const std::string& second() const { return second_; }

  // The display form: the variant's prefix followed by the carried text.
  std::string message() const;

  friend bool operator==(const DagError&, const DagError&) = default;

 private:
  DagError(Kind k, std::string text, std::string second = {})
      : kind_(k), text_(std::move(text)), second_(std::move(second)) {}
  Kind kind_;
  std::string text_;
  std::string second_;
};

template <class T>
using DagResult = std::expected<T, DagError>;

}  // namespace kestal::dag
