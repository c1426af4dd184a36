// Exchanges of the Redis workflow store with its server, with the store's
// error wording: anything the client or the server refuses is CoreError::Other
// carrying the client's text alone (the backend's plumbing says "redis error:"
// in front, which the store's callers never see).
#pragma once

#include <string>
#include <vector>

#include "kestal/storage/redis/connection.hpp"

namespace kestal::workflow::detail {

inline CoreError client_error(CoreError e) {
  if (e.kind() == CoreError::Kind::Redis) return CoreError::other(e.text());
  return e;
}

template <class T>
Result<T> client(Result<T> r) {
  if (!r) return std::unexpected(client_error(std::move(r.error())));
  return r;
}

// `cmds` as one MULTI ... EXEC, sent in a single exchange. A command Redis
// refuses (queued or run) fails the whole with Redis's text; an empty list
// still sends MULTI and EXEC.
Result<void> exec_transaction(storage::redis::Connection& c, const std::vector<storage::redis::Command>& cmds);

// The elements of an array reply as texts.
Result<std::vector<std::string>> strings_reply(const storage::redis::Reply& r);

}  // namespace kestal::workflow::detail
