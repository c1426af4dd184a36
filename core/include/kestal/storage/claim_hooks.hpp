// For tests only (C++; nothing outside the engine sets it): a check that a
// claim runs once its writes are stored and before its answer is taken. A
// failure it answers fails the call as a lost answer would: the jobs stay
// claimed, Running under the owner's execution claims, and the caller never
// hears of them. Each backend runs it once per claim it stores (a queue's
// transaction on the SQL stores, a script call on Redis).
#pragma once

#include <functional>

#include "kestal/model/error.hpp"

namespace kestal {

using ClaimAnswerHook = std::function<Result<void>()>;
// An empty function removes the hook.
void set_claim_answer_hook(ClaimAnswerHook hook);
// The hook's answer; success when none is set (one relaxed load).
Result<void> check_claim_answer();

}  // namespace kestal
