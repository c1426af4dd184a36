#include "script.hpp"

#include <hiredis/hiredis.h>
#include <openssl/evp.h>

#include <fmt/format.h>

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

Result<std::vector<Reply>> eval_transaction(Connection& c, const Script& script, std::size_t calls,
                                            const std::function<std::vector<std::string>(std::size_t)>& args_of) {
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

  const std::string_view load[] = {"SCRIPT", "LOAD", script.text()};
  KESTAL_TRY(c.send(std::span<const std::string_view>(load)));
  KESTAL_TRY(send_transaction(false));
  KESTAL_TRY_ASSIGN(auto sent, c.read_replies(calls + 3));  // the load, MULTI, each call queued, EXEC
  KESTAL_TRY_ASSIGN(auto replies, exec_replies(std::move(sent)));
  // The script cache cannot change while EXEC runs: a call refused for want
  // of the script means that every call was, and none has written anything.
  if (replies.empty() || !is_noscript(*replies.front())) return replies;
  KESTAL_TRY(send_transaction(true));
  KESTAL_TRY_ASSIGN(sent, c.read_replies(calls + 2));
  return exec_replies(std::move(sent));
}

Result<Reply> eval_with_streamed_arg(Connection& c, const Script& script, const std::vector<std::string>& args,
                                     std::size_t at, const StreamedWord& word) {
  static const std::vector<std::string> kNoKeys;
  static const auto& kZero = *new std::string("0");
  std::vector<std::string_view> words = evalsha_words(script, kZero, kNoKeys, args);
  const std::size_t position = 3 + at;
  KESTAL_TRY(c.send(std::span<const std::string_view>(words), position, word));
  KESTAL_TRY_ASSIGN(auto replies, c.read_replies(1));
  if (!is_noscript(*replies.front())) return std::move(replies.front());
  words[0] = "EVAL";
  words[1] = script.text();
  KESTAL_TRY(c.send(std::span<const std::string_view>(words), position, word));
  KESTAL_TRY_ASSIGN(replies, c.read_replies(1));
  return std::move(replies.front());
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
