// Writing the graph document.
#include "kestal/common/try.hpp"
#include "kestal/dag/document.hpp"
#include "kestal/dag/layout_writer.hpp"

namespace kestal::dag {

namespace {

// Turns a SerializableGraph into JSON text. LayoutWriter places brackets, separators and
// indentation while the json primitives write the values into the same string, so each key or
// element call must come directly before its value. Only payloads can fail, being text that is
// parsed again, and their error travels up through write_node.
json::Expected<void> write_node(LayoutWriter& w, const SerializableNode& node) {
  w.open_object();
  w.key("name");
  json::write_string(w.out(), node.name);
  if (node.payload) {
    w.key("payload");
    json::Reader r(*node.payload);
    KESTAL_TRY(w.copy_value(r));
    // copy_value stops after one value; this refuses a payload with more text behind it, such as
    // "1 2".
    KESTAL_TRY(r.finish());
  }
  w.close_object();
  return {};
}

void write_edge(LayoutWriter& w, const SerializableEdge& edge) {
  w.open_object();
  w.key("from");
  json::write_string(w.out(), edge.from);
  w.key("to");
  json::write_string(w.out(), edge.to);
  w.key("weight");
  json::write_f64(w.out(), edge.weight);
  // An absent label leaves out the key instead of writing null.
  if (edge.label) {
    w.key("label");
    json::write_string(w.out(), *edge.label);
  }
  w.close_object();
}

}  // namespace

json::Expected<void> write_serializable_graph_json(std::string& out, const SerializableGraph& graph,
                                                   Layout layout) {
  // Built aside so that a failure leaves `out` untouched.
  std::string text;
  text.reserve(128);
  LayoutWriter w(text, layout);
  w.open_object();
  w.key("nodes");
  w.open_array();
  for (const auto& node : graph.nodes) {
    w.element();
    KESTAL_TRY(write_node(w, node));
  }
  w.close_array();
  w.key("edges");
  w.open_array();
  for (const auto& edge : graph.edges) {
    w.element();
    write_edge(w, edge);
  }
  w.close_array();
  w.close_object();
  out.append(text);
  return {};
}

}  // namespace kestal::dag
