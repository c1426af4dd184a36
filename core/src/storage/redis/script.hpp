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
// Several calls of one script (no keys; the arguments of call i built by
// args_of(i)) as one MULTI/EXEC transaction, each call written to the server
// as soon as it is built: the server runs them together at EXEC, and drops
// them all when the connection ends before it (the caller's process killed,
// the connection cut). The script is loaded (SCRIPT LOAD) in the same round
// trip before MULTI, so that no call is refused for want of it; should the
// server's cache be flushed between the load and EXEC, every call is refused
// alike before running, and the transaction is sent once more with the
// script's text (EVAL). The replies of the calls in order, error replies kept
// as replies: a call that fails does not undo the others, so the script
// must check what it needs before it writes. A transaction the server
// refused whole (a call it would not queue) is an error.
Result<std::vector<Reply>> eval_transaction(Connection& c, const Script& script, std::size_t calls,
                                            const std::function<std::vector<std::string>(std::size_t)>& args_of);
// One call (no keys) whose argument `at` (its place in `args`, which holds a
// placeholder there) is written from `word` in pieces; the reply, an error
// reply kept as a reply. On NOSCRIPT it is sent once more as EVAL.
Result<Reply> eval_with_streamed_arg(Connection& c, const Script& script, const std::vector<std::string>& args,
                                     std::size_t at, const StreamedWord& word);

}  // namespace kestal::storage::redis
