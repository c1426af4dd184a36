#include "script.hpp"

#include <hiredis/hiredis.h>
#include <openssl/evp.h>

#include <fmt/format.h>

#include <thread>

#include "kestal/common/random.hpp"
#include "kestal/db/stop_check.hpp"
#include "script_replies.hpp"

namespace kestal::storage::redis {

namespace {

bool is_noscript(const redisReply& r) { return is_error(r) && error_text(r).starts_with("NOSCRIPT"); }

// EVALSHA's words, referring to the script, the key count and the caller's
// keys and arguments: a large argument (a job document) is not copied.
std::vector<std::string_view> evalsha_words(const Script& s, const std::string& numkeys,
                                            const std::vector<std::string>& keys,
                                            const std::vector<std::string>& args) {
  std::vector<std::string_view> words;
  words.reserve(3 + keys.size() + args.size());
  words.emplace_back("EVALSHA");
  words.emplace_back(s.sha());
  words.emplace_back(numkeys);
  words.insert(words.end(), keys.begin(), keys.end());
  words.insert(words.end(), args.begin(), args.end());
  return words;
}

Command evalsha_command(const Script& s, const std::vector<std::string>& keys, const std::vector<std::string>& args) {
  Command cmd;
  cmd.reserve(3 + keys.size() + args.size());
  cmd.push_back("EVALSHA");
  cmd.push_back(s.sha());
  cmd.push_back(fmt::format("{}", keys.size()));
  cmd.insert(cmd.end(), keys.begin(), keys.end());
  cmd.insert(cmd.end(), args.begin(), args.end());
  return cmd;
}

// A call the server refused with NOSCRIPT, sent again with the script's text.
// EVAL runs the script and caches it in one step, so a cache flush racing the
// retry cannot refuse it a second time (SCRIPT LOAD then EVALSHA could be).
Command as_eval(Command cmd, const Script& s) {
  cmd[0] = "EVAL";
  cmd[1] = std::string(s.text());
  return cmd;
}

// ---- a write whose answer was lost ---------------------------------------------

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds until(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
}

double seconds(std::chrono::milliseconds ms) { return static_cast<double>(ms.count()) / 1000.0; }

// A write that failed before it was sent whole: the server runs no command
// it has not read whole, and drops a MULTI whose connection ends.
CoreError unsent(const WriteProof& proof, const CoreError& cause) {
  // A stop of the caller's says itself what may have been stored.
  if (cause.kind() == CoreError::Kind::Interrupted) return cause;
  CoreError e =
      CoreError::redis(fmt::format("{} while {} was being sent: nothing of it was stored", cause.text(), proof.what));
  if (cause.transient()) e.mark_transient();
  return e;
}

enum class Fate { Ran, NotRun, Unknown };

struct Settled {
  Fate fate = Fate::Unknown;
  std::string receipt;
};

// The commands that ask whether the write ran: its receipt (GET) and its
// documents (EXISTS).
void append_proof(std::vector<Command>& cmds, const WriteProof& proof) {
  if (!proof.receipt.empty()) cmds.push_back({"GET", proof.receipt});
  if (proof.documents) {
    Command exists{"EXISTS"};
    for (auto& d : proof.documents()) exists.push_back(std::move(d));
    cmds.push_back(std::move(exists));
  }
}

enum class Found { Ran, Absent, Unreadable };

// What the replies of append_proof's commands, from `at` on, say: the write
// ran (`receipt` then holds what its receipt holds), or nothing of it is
// there; Unreadable when the server refused to say (`why` then says why).
Found read_proof(const std::vector<Reply>& replies, std::size_t at, std::string& receipt, std::string& why) {
  bool proven = false;
  for (; at < replies.size(); ++at) {
    const redisReply& r = *replies[at];
    if (is_error(r)) {
      why = std::string(error_text(r));
      return Found::Unreadable;
    }
    if (r.type == REDIS_REPLY_STRING) {
      proven = true;
      receipt.assign(r.str, r.len);
    }
    if (r.type == REDIS_REPLY_INTEGER && r.integer > 0) proven = true;
  }
  return proven ? Found::Ran : Found::Absent;
}

// One attempt on a fresh connection. None when the attempt is to be made
// again (the server busy or loading, the connection lost); `why` then says
// what stood in the way.
//
// The write's connection is ended (CLIENT KILL ID) only on the server
// process it spoke to: after a restart its id may be another client's. So
// the fresh connection asks first for the server's run id, together with
// the proof. A server that restarted since has nothing to fence: the
// write's connection ended with the process it spoke to, and what is not
// there now never will be. On the same server, the kill goes out on this
// same connection (a restart in between breaks it, so the kill cannot reach
// another process), and the proof is read once more after it, the write
// having perhaps run in between.
std::optional<Settled> ask(Connection& fresh, const Connection::ServerId& old, const WriteProof& proof,
                           std::string& why) {
  std::vector<Reply> replies;
  Settled ran{Fate::Ran, {}};
  // Sends `first` (when given), then the proof's commands; what the proof
  // says.
  const auto look = [&](std::optional<Command> first) {
    std::vector<Command> cmds;
    if (first) cmds.push_back(std::move(*first));
    append_proof(cmds, proof);
    auto got = fresh.pipeline(cmds);
    if (!got) {
      why = got.error().text();
      return Found::Unreadable;
    }
    replies = std::move(*got);
    return read_proof(replies, first ? 1 : 0, ran.receipt, why);
  };
  const bool fenced = old.id && old.run_id;
  if (const Found f = look(fenced ? std::optional(run_id_command()) : std::nullopt); f != Found::Absent) {
    if (f == Found::Ran) return ran;
    return std::nullopt;
  }
  if (!fenced) return Settled{Fate::Unknown, {}};
  const redisReply& info = *replies.front();
  const auto run_id = run_id_of(info);
  if (!run_id) {
    auto refused = check(info);
    why = refused ? std::string("INFO answered no run id") : "INFO: " + refused.error().text();
    if (!refused && refused.error().transient()) return std::nullopt;
    return Settled{Fate::Unknown, {}};
  }
  if (*run_id != *old.run_id) return Settled{Fate::NotRun, {}};

  if (const Found f = look(Command{"CLIENT", "KILL", "ID", fmt::format("{}", *old.id)}); f != Found::Absent) {
    if (f == Found::Ran) return ran;
    return std::nullopt;
  }
  auto killed = check(*replies.front());
  if (killed) return Settled{Fate::NotRun, {}};
  why = "CLIENT KILL: " + killed.error().text();
  // A server that will not end the connection (a user not allowed CLIENT
  // KILL) cannot say that the write will not run later.
  if (killed.error().transient()) return std::nullopt;
  return Settled{Fate::Unknown, {}};
}

// Settles the write that `old` sent (WriteProof), trying until its wait has
// passed once more. `old` stays open meanwhile: closed, it would let the
// server go on to read what it had not read of the write.
Settled settle(Connection& old, const Connection::ServerId& old_id, const WriteProof& proof, std::string& why) {
  if (!old_id.id) why = "the connection's id on the server is unknown";
  else if (!old_id.run_id) why = "the server's run id is unknown";
  const auto deadline = Clock::now() + proof.wait;
  for (std::uint32_t failures = 1;; ++failures) {
    const auto left = until(deadline);
    if (left.count() <= 0) return Settled{Fate::Unknown, {}};
    auto fresh = old.open_another(left);
    if (!fresh) {
      why = fresh.error().text();
    } else if (auto done = ask(**fresh, old_id, proof, why)) {
      return *done;
    }
    const auto pause = std::min(old.options().reconnect.pause(failures, random_u64()), until(deadline));
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
}

// The answer of a write sent whole did not come (`cause`): what became of it.
Result<Written> answer_lost(Connection& c, const Connection::ServerId& id, const WriteProof& proof,
                            const CoreError& cause) {
  // A stop of the caller's cannot wait to settle it (the server may not
  // answer for long): it says how to tell.
  if (cause.kind() == CoreError::Kind::Interrupted)
    return std::unexpected(cause.with_more_text(proof.how_to_tell ? fmt::format("; {}", proof.how_to_tell()) : ""));
  std::string why;
  Settled s = settle(c, id, proof, why);
  if (s.fate == Fate::Ran) return Written{{}, true, std::move(s.receipt)};
  const std::string waited =
      fmt::format("{} before {}'s answer came (awaited up to {:.1f} s)", cause.text(), proof.what, seconds(proof.wait));
  if (s.fate == Fate::NotRun) {
    CoreError e = CoreError::redis(
        fmt::format("{}; the server, asked again, had not run it: nothing of it was stored", waited));
    if (cause.transient()) e.mark_transient();
    return std::unexpected(std::move(e));
  }
  return std::unexpected(CoreError::redis(
      fmt::format("{}, and the server could not tell within {:.1f} s more whether it ran ({}): {} may have been "
                  "stored; {}",
                  waited, seconds(proof.wait), why, proof.what, proof.how_to_tell ? proof.how_to_tell() : "")));
}

// Who a settled write's connection is on the server, needed before the
// write goes out.
Result<Connection::ServerId> id_before_write(Connection& c, const WriteProof& proof) {
  auto id = c.server_id();
  if (!id) return std::unexpected(unsent(proof, id.error()));
  return *id;
}

}  // namespace

std::string sha1_hex(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_sha1(), nullptr);
  std::string out;
  out.reserve(2 * n);
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

Script::Script(std::string_view text) : text_(text), sha_(sha1_hex(text)) {}

Result<Reply> eval(Connection& c, const Script& script, const std::vector<std::string>& keys,
                   const std::vector<std::string>& args) {
  const std::string numkeys = fmt::format("{}", keys.size());
  KESTAL_TRY_ASSIGN(auto r, c.raw(std::span<const std::string_view>(evalsha_words(script, numkeys, keys, args))));
  if (is_noscript(*r)) {
    KESTAL_TRY_ASSIGN(r, c.raw(as_eval(evalsha_command(script, keys, args), script)));
  }
  KESTAL_TRY(check(*r));
  return r;
}

Result<std::vector<Reply>> eval_streamed(Connection& c, const Script& script, std::size_t calls,
                                         const std::function<std::vector<std::string>(std::size_t)>& args_of) {
  static const std::vector<std::string> kNoKeys;
  static const auto& kZero = *new std::string("0");
  // The arguments are kept until the replies are in, for a call to be sent
  // again; the words sent refer to them.
  std::vector<std::vector<std::string>> args;
  args.reserve(calls);
  for (std::size_t i = 0; i < calls; ++i) {
    args.push_back(args_of(i));
    KESTAL_TRY(c.send(std::span<const std::string_view>(evalsha_words(script, kZero, kNoKeys, args.back()))));
  }
  KESTAL_TRY_ASSIGN(auto replies, c.read_replies(calls));
  std::vector<std::size_t> again;
  for (std::size_t i = 0; i < replies.size(); ++i)
    if (is_noscript(*replies[i])) again.push_back(i);
  if (again.empty()) return replies;
  std::vector<Command> retry;
  retry.reserve(again.size());
  for (auto i : again) retry.push_back(as_eval(evalsha_command(script, kNoKeys, args[i]), script));
  KESTAL_TRY_ASSIGN(auto second, c.pipeline(retry));
  for (std::size_t k = 0; k < again.size(); ++k) replies[again[k]] = std::move(second[k]);
  return replies;
}

namespace {

// eval_transaction, settled by `proof` when one is given.
Result<Written> transaction(Connection& c, const Script& script, std::size_t calls,
                            const std::function<std::vector<std::string>(std::size_t)>& args_of,
                            const WriteProof* proof) {
  static const std::vector<std::string> kNoKeys;
  static const auto& kZero = *new std::string("0");
  static constexpr std::string_view kMulti[] = {"MULTI"};
  static constexpr std::string_view kExec[] = {"EXEC"};
  // The arguments are kept until the replies are in, for the transaction to
  // be sent again; the words sent refer to them.
  std::vector<std::vector<std::string>> args;
  args.reserve(calls);
  // Until EXEC has gone out the server runs none of the calls: a stop of the
  // caller's (db::StopCheck) ends the connection, and the transaction with it.
  const auto stopped = [&] {
    if (!db::stop_requested()) return false;
    c.abandon();
    return true;
  };
  const auto send_transaction = [&](bool with_text) -> Result<void> {
    KESTAL_TRY(c.send(std::span<const std::string_view>(kMulti)));
    for (std::size_t i = 0; i < calls; ++i) {
      if (stopped()) return std::unexpected(db::stopped_error().core());
      if (args.size() == i) args.push_back(args_of(i));
      std::vector<std::string_view> words = evalsha_words(script, kZero, kNoKeys, args[i]);
      if (with_text) {
        words[0] = "EVAL";
        words[1] = script.text();
      }
      KESTAL_TRY(c.send(std::span<const std::string_view>(words)));
    }
    if (stopped()) return std::unexpected(db::stopped_error().core());
    return c.send(std::span<const std::string_view>(kExec));
  };
  // The replies of EXEC's calls; an error when the server refused the
  // transaction (a call it would not queue: nothing has run).
  const auto exec_replies = [&](std::vector<Reply> replies) -> Result<std::vector<Reply>> {
    redisReply& exec = *replies.back();
    if (exec.type == REDIS_REPLY_ARRAY && exec.elements == calls) {
      std::vector<Reply> out;
      out.reserve(calls);
      for (std::size_t i = 0; i < calls; ++i) {
        out.emplace_back(exec.element[i]);
        exec.element[i] = nullptr;  // now owned by `out`
      }
      return out;
    }
    for (std::size_t i = replies.size() - 1 - calls; i + 1 < replies.size(); ++i) KESTAL_TRY(check(*replies[i]));
    KESTAL_TRY(check(exec));
    return std::unexpected(CoreError::redis(fmt::format("EXEC answered {}", describe_reply(exec))));
  };
  // Sends the transaction and reads its `n` replies. Until EXEC has gone out
  // whole nothing can run; after, a lost answer is settled. A stop before
  // EXEC is the stop's error, as it is.
  Connection::ServerId id;
  if (proof) {
    KESTAL_TRY_ASSIGN(id, id_before_write(c, *proof));
  }
  const auto exchange = [&](const std::function<Result<void>()>& send, std::size_t n) -> Result<Written> {
    // A stop while the transaction is written (a server that stops reading
    // cannot hold one off) drops it: nothing runs before EXEC has gone out
    // whole.
    auto sent = [&] {
      Connection::HeldUntilExec held(c);
      return send();
    }();
    if (!sent) {
      if (!proof || sent.error().kind() == CoreError::Kind::Interrupted) return std::unexpected(sent.error());
      return std::unexpected(unsent(*proof, sent.error()));
    }
    // EXEC has gone out: the answer is awaited, so that the call tells what
    // was stored, as long as the server may take to store it once the
    // caller's stop is seen (WriteProof::after_stop).
    auto read = [&] {
      if (proof) return c.read_replies(n, proof->wait, proof->after_stop);
      db::ScopedStopCheck unstoppable(nullptr);
      return c.read_replies(n);
    }();
    if (!read) {
      if (!proof) return std::unexpected(read.error());
      return answer_lost(c, id, *proof, read.error());
    }
    KESTAL_TRY_ASSIGN(auto replies, exec_replies(std::move(*read)));
    return Written{std::move(replies), false, {}};
  };

  const std::string_view load[] = {"SCRIPT", "LOAD", script.text()};
  KESTAL_TRY_ASSIGN(auto first, exchange(
                                    [&]() -> Result<void> {
                                      KESTAL_TRY(c.send(std::span<const std::string_view>(load)));
                                      return send_transaction(false);
                                    },
                                    calls + 3));  // the load, MULTI, each call queued, EXEC
  // The script cache cannot change while EXEC runs: a call refused for want
  // of the script means that every call was, and none has written anything.
  if (first.lost || first.replies.empty() || !is_noscript(*first.replies.front())) return first;
  return exchange([&] { return send_transaction(true); }, calls + 2);
}

// One script call sent by `send` (as EVAL with the script's text when asked),
// settled by `proof`: refused with NOSCRIPT, it is sent once more as EVAL.
template <class Send>
Result<Written> settled_call(Connection& c, const WriteProof& proof, const Send& send) {
  KESTAL_TRY_ASSIGN(const auto id, id_before_write(c, proof));
  const auto once = [&](bool with_text) -> Result<Written> {
    if (auto sent = send(with_text); !sent) return std::unexpected(unsent(proof, sent.error()));
    auto read = c.read_replies(1, proof.wait, proof.after_stop);
    if (!read) return answer_lost(c, id, proof, read.error());
    return Written{std::move(*read), false, {}};
  };
  KESTAL_TRY_ASSIGN(auto first, once(false));
  if (first.lost || !is_noscript(*first.replies.front())) return first;
  return once(true);
}

std::vector<std::string_view> call_words(const Script& script, const std::vector<std::string>& args,
                                         bool with_text) {
  static const std::vector<std::string> kNoKeys;
  static const auto& kZero = *new std::string("0");
  std::vector<std::string_view> words = evalsha_words(script, kZero, kNoKeys, args);
  if (with_text) {
    words[0] = "EVAL";
    words[1] = script.text();
  }
  return words;
}

}  // namespace

Result<std::vector<Reply>> eval_transaction(Connection& c, const Script& script, std::size_t calls,
                                            const std::function<std::vector<std::string>(std::size_t)>& args_of) {
  KESTAL_TRY_ASSIGN(auto written, transaction(c, script, calls, args_of, nullptr));
  return std::move(written.replies);
}

Result<Written> eval_transaction(Connection& c, const Script& script, std::size_t calls,
                                 const std::function<std::vector<std::string>(std::size_t)>& args_of,
                                 const WriteProof& proof) {
  return transaction(c, script, calls, args_of, &proof);
}

Result<Written> eval_write(Connection& c, const Script& script, const std::vector<std::string>& args,
                           const WriteProof& proof) {
  return settled_call(c, proof, [&](bool with_text) {
    return c.send(std::span<const std::string_view>(call_words(script, args, with_text)));
  });
}

Result<Written> eval_with_streamed_arg(Connection& c, const Script& script, const std::vector<std::string>& args,
                                       std::size_t at, const StreamedWord& word, const WriteProof& proof) {
  return settled_call(c, proof, [&](bool with_text) {
    return c.send(std::span<const std::string_view>(call_words(script, args, with_text)), 3 + at, word);
  });
}

namespace {

std::string join_pieces(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (auto piece : pieces) {
    if (!out.empty()) out.push_back('\n');
    out.append(piece);
  }
  return out;
}

}  // namespace

JoinedScript::JoinedScript(std::initializer_list<std::string_view> pieces)
    : text_(join_pieces(pieces)), script_(text_) {}

}  // namespace kestal::storage::redis
