// Script plumbing of the backend beyond the shared runner (Script and eval,
// kestal/storage/redis/link.hpp): scripts joined from embedded pieces, and
// one script called many times in a stream.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/storage/redis/connection.hpp"
#include "kestal/storage/redis/link.hpp"

namespace kestal::storage::redis {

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

// Several calls of one script (no keys; the arguments of call i built by
// args_of(i)), each written to the server as soon as it is built; the
// replies in order, error replies kept as replies. Calls refused with
// NOSCRIPT are sent once more, together, as EVAL with the script's text.
Result<std::vector<Reply>> eval_streamed(Connection& c, const Script& script, std::size_t calls,
                                         const std::function<std::vector<std::string>(std::size_t)>& args_of);

}  // namespace kestal::storage::redis
