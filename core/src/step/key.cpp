/*
 * Checks step names and joins a name with an explicit key into `name:key`, the text that
 * identifies the step. A name holds neither '#' nor ':', so the first of these in a derived key
 * ends the name, and `load:0` can never be mistaken for the numbered form `load#0`. The key itself
 * may hold either character. Error messages quote names and keys through the preview, so an
 * overlong one does not flood them.
 */
#include "kestal/step/key.hpp"

#include <fmt/format.h>

#include "kestal/common/try.hpp"
#include "kestal/common/utf8.hpp"

namespace kestal {

std::string preview_step_name(std::string_view text) {
  // The cut is a byte offset, fit for substr, though the limit counts characters.
  const std::size_t cut = utf8::prefix_length(text, kStepPreviewChars);
  if (cut >= text.size()) return std::string(text);
  std::string out(text.substr(0, cut));
  out += "\u2026";
  return out;
}

Result<void> validate_step_name(std::string_view name) {
  if (name.empty()) return std::unexpected(CoreError::config("a step name must not be empty"));
  // Length first: a long name is refused for its length whatever it holds.
  if (name.size() > kMaxStepNameBytes)
    return std::unexpected(CoreError::config(fmt::format("step name '{}' is {} bytes, over the {} byte limit",
                                                         preview_step_name(name), name.size(), kMaxStepNameBytes)));
  for (const char sep : {'#', ':'}) {
    if (name.find(sep) != std::string_view::npos)
      return std::unexpected(CoreError::config(fmt::format(
          "step name '{}' contains '{}', which separates a name from its key", preview_step_name(name), sep)));
  }
  return {};
}

Result<std::string> derive_key(std::string_view name, std::string_view key) {
  KESTAL_TRY(validate_step_name(name));
  if (key.empty())
    return std::unexpected(CoreError::config(fmt::format(
        "step '{}' was given an empty key; omit the key to number it by occurrence", preview_step_name(name))));
  if (key.size() > kMaxStepKeyBytes)
    return std::unexpected(CoreError::config(fmt::format("key '{}' of step '{}' is {} bytes, over the {} byte limit",
                                                         preview_step_name(key), preview_step_name(name), key.size(),
                                                         kMaxStepKeyBytes)));
  std::string out;
  // The 1 is for the separator: "load" and "eu" give the 7 bytes of "load:eu".
  out.reserve(name.size() + 1 + key.size());
  out.append(name).push_back(':');
  out.append(key);
  return out;
}

}  // namespace kestal
