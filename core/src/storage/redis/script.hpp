// Lua scripts run by digest: EVALSHA, and when the server answers NOSCRIPT
// (it restarted, or its script cache was flushed), exactly one more call as
// EVAL with the script's text, which also caches it again. A script either ran
// whole or was refused with NOSCRIPT before it started, so sending it again is
// safe.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/storage/redis/connection.hpp"

namespace kestal::storage::redis {

class Script {
 public:
  // `text` must outlive the script (the embedded texts do).
  explicit Script(std::string_view text);
  std::string_view text() const { return text_; }
  // Lower-case hex SHA-1 of the text, as the server names it.
  const std::string& sha() const { return sha_; }

 private:
  std::string_view text_;
  std::string sha_;
};

// A script whose text is several embedded pieces joined by newlines: shared
// helpers first, then the body that calls them. The joined text lives beside
// the Script that refers to it.
class JoinedScript {
 public:
  JoinedScript(std::initializer_list<std::string_view> pieces);
  JoinedScript(const JoinedScript&) = delete;
  JoinedScript& operator=(const JoinedScript&) = delete;
  const Script& script() const { return script_; }

 private:
  std::string text_;
  Script script_;  // refers to text_, so declared after it
};

// Lower-case hex SHA-1 of `text`.
std::string sha1_hex(std::string_view text);

// EVALSHA with `keys` and `args`; an error reply is CoreError::Redis.
Result<Reply> eval(Connection& c, const Script& script, const std::vector<std::string>& keys,
                   const std::vector<std::string>& args);
// Several calls of one script (no keys; the arguments of call i built by
// args_of(i)), each written to the server as soon as it is built; the
// replies in order, error replies kept as replies. Calls refused with
// NOSCRIPT are sent once more, together, as EVAL with the script's text.
Result<std::vector<Reply>> eval_streamed(Connection& c, const Script& script, std::size_t calls,
                                         const std::function<std::vector<std::string>(std::size_t)>& args_of);

}  // namespace kestal::storage::redis
