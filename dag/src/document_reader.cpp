// Reading the graph document strictly: every record as an object or as an
// array of exactly its field values.
#include <utility>

#include "kestal/common/try.hpp"
#include "kestal/dag/document.hpp"

namespace kestal::dag {

namespace {

// Any JSON value, kept as its text; null reads as absent.
struct PayloadCodec {
  static json::Expected<void> read(json::Reader& r, std::optional<std::string>& payload) {
    KESTAL_TRY_ASSIGN(auto is_null, r.consume_null());
    if (is_null) {
      payload.reset();
      return {};
    }
    KESTAL_TRY_ASSIGN(auto raw, r.skip_value());
    payload = std::string(raw);
    return {};
  }
};

constexpr auto kNodeShape = json::record<SerializableNode>(
    "SerializableNode", 2, json::member("name", &SerializableNode::name),
    json::member("payload", &SerializableNode::payload, json::Presence::Default, PayloadCodec{}));

constexpr auto kEdgeShape = json::record<SerializableEdge>(
    "SerializableEdge", 4, json::member("from", &SerializableEdge::from),
    json::member("to", &SerializableEdge::to), json::member("weight", &SerializableEdge::weight),
    json::member("label", &SerializableEdge::label, json::Presence::Default));

// A JSON array whose elements are records of one shape.
template <const auto& Shape>
struct RecordListCodec {
  template <class Rec>
  static json::Expected<void> read(json::Reader& r, std::vector<Rec>& list) {
    KESTAL_TRY(r.begin_array());
    list.clear();
    for (;;) {
      KESTAL_TRY_ASSIGN(auto more, r.next_element());
      if (!more) return {};
      Rec rec{};
      KESTAL_TRY(Shape.read_into(r, rec));
      list.push_back(std::move(rec));
    }
  }
};

constexpr auto kGraphShape = json::record<SerializableGraph>(
    "SerializableGraph", 2,
    json::member("nodes", &SerializableGraph::nodes, json::Presence::Required, RecordListCodec<kNodeShape>{}),
    json::member("edges", &SerializableGraph::edges, json::Presence::Required, RecordListCodec<kEdgeShape>{}));

}  // namespace

json::Expected<SerializableNode> SerializableNode::deserialize(std::string_view text) {
  return kNodeShape.read(text);
}

json::Expected<SerializableEdge> SerializableEdge::deserialize(std::string_view text) {
  return kEdgeShape.read(text);
}

json::Expected<SerializableGraph> SerializableGraph::deserialize(std::string_view text) {
  return kGraphShape.read(text);
}

}  // namespace kestal::dag
