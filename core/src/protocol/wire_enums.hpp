// JSON form of the step kind inside frame headers: "run" or "sleep" (or the
// one-entry object {"run":null}); other JSON types are refused against
// "variant identifier".
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "kestal/common/json.hpp"
#include "kestal/model/step_documents.hpp"

namespace kestal::protocol::detail {

inline constexpr std::array<std::string_view, 2> kStepKindNames = {"run", "sleep"};

struct StepKindCodec {
  static void write(std::string& out, StepKind k) { json::write_string(out, step_kind_text(k)); }
  static json::Expected<void> read(json::Reader& r, StepKind& k) {
    return json::read_enum(r, k, kStepKindNames);
  }
};

}  // namespace kestal::protocol::detail
