/*
 * Hands out one script handle per topic or subscription operation, each built on the first call
 * and shared by every later one. The handles are allocated and never deleted, so a reference stays
 * valid even while static objects are destroyed at exit.
 */
#include "pubsub_scripts.hpp"

#include "lua_scripts.hpp"

namespace kestal::storage::redis {

const Script& sub_write_script() {
  static const auto& s = *new Script(lua::sub_write);
  return s;
}
const Script& sub_cursor_script() {
  static const auto& s = *new Script(lua::sub_cursor);
  return s;
}
const Script& topic_lease_script() {
  // The returned handle belongs to the JoinedScript, which must therefore live as long as the
  // handle is used.
  static const auto& s = *new JoinedScript({lua::int_texts, lua::topic_lease});
  return s.script();
}
const Script& topic_settle_script() {
  static const auto& s = *new Script(lua::topic_settle);
  return s;
}
const Script& topic_purge_script() {
  static const auto& s = *new JoinedScript({lua::int_texts, lua::topic_purge});
  return s.script();
}
const Script& topic_lag_script() {
  static const auto& s = *new Script(lua::topic_lag);
  return s;
}
const Script& topic_append_once_script() {
  static const auto& s = *new Script(lua::topic_append_once);
  return s;
}

}  // namespace kestal::storage::redis
