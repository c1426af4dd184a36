// Script plumbing of the backend beyond the shared runner (Script and eval,
// kestal/storage/redis/link.hpp): scripts joined from embedded pieces, and
// one script called many times in a stream.
#pragma once

#include <chrono>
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

// A write whose answer may be lost: a transaction, or a script call that
// writes. The answer is awaited for `wait`. Should it not come (the server
// paused or slow past that, the connection cut after the write went out), the
// write may have run all the same, and the caller's retry would write it
// twice; so the write is settled instead: on fresh connections, the server
// first ends the write's connection (CLIENT KILL ID, by the id the
// connection learned before the write went out, together with the server's
// run id, and only on the same server process: a restarted one has ended it
// already, and gives its ids to other clients), after which the bytes of
// it that the server had not read yet are dropped and the write has either
// run whole or never will; then the server is asked whether it ran: the
// write ran when `receipt` (a key it leaves behind for a while) or any of
// `documents` exists. The server is tried, with the reconnect backoff's
// pauses, for up to `wait` once more; a write it cannot be asked about in that
// time may have run, and the error says so and how to tell.
//
// The documents and the hint are built only when they are needed, so that a
// write whose answer comes pays for neither.
struct WriteProof {
  std::chrono::milliseconds wait;
  std::string receipt;                                  // read with GET; "" for none
  std::function<std::vector<std::string>()> documents;  // EXISTS; none when empty
  std::string_view what;                                // the write in the errors: "the batch"
  std::function<std::string()> how_to_tell;             // the errors' hint when its fate is unknown
  // How long the answer is still awaited once the caller's stop is seen
  // (Connection::read_replies): the server's time for the write's work, an
  // answer on its way coming within it. A stop then ends the call at once,
  // saying that the write may have been stored, and how to tell.
  std::chrono::milliseconds after_stop = kAnswerGrace;
  // How long a receipt must live to be read after the worst late answer that
  // is settled: the wait, the settling after it, and a margin for the server
  // to have been paused meanwhile or its clock stepped.
  std::chrono::milliseconds receipt_lifetime() const { return 2 * wait + std::chrono::seconds(10); }
};

// The answer of a write: its replies, or, when they were lost but the write
// ran, none and what its receipt holds ("" without one).
struct Written {
  std::vector<Reply> replies;
  bool lost = false;
  std::string receipt;
};

// A write as one script call (EVALSHA, EVAL on NOSCRIPT) whose answer is
// settled by `proof` when it is lost (above). An error means that the write
// did not run, but for the one that says it may have.
Result<Written> eval_write(Connection& c, const Script& script, const std::vector<std::string>& args,
                           const WriteProof& proof);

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
// As eval_transaction, its answer settled by `proof` when it is lost.
Result<Written> eval_transaction(Connection& c, const Script& script, std::size_t calls,
                                 const std::function<std::vector<std::string>(std::size_t)>& args_of,
                                 const WriteProof& proof);
// One call (no keys) whose argument `at` (its place in `args`, which holds a
// placeholder there) is written from `word` in pieces; the reply, an error
// reply kept as a reply, settled by `proof` when it is lost. On NOSCRIPT it is
// sent once more as EVAL.
Result<Written> eval_with_streamed_arg(Connection& c, const Script& script, const std::vector<std::string>& args,
                                       std::size_t at, const StreamedWord& word, const WriteProof& proof);

}  // namespace kestal::storage::redis
