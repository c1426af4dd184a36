// Error propagation for functions returning std::expected, whatever the
// error type. The enclosing function must return an expected whose error is
// constructible from the failed expression's; where the error type changes
// across a call, convert it explicitly instead.
#pragma once

#include <expected>
#include <utility>

// Both macros move the error out of the failed expression, so a payload is never copied.
//
//   KESTAL_TRY(tx.commit());                 // propagate, discard the value
//   KESTAL_TRY_ASSIGN(auto rows, c.query(q)); // propagate or bind the value
#define KESTAL_CONCAT_INNER_(a, b) a##b
#define KESTAL_CONCAT_(a, b) KESTAL_CONCAT_INNER_(a, b)

#define KESTAL_TRY(expr)                                        \
  do {                                                          \
    auto&& kestal_try_result_ = (expr);                         \
    if (!kestal_try_result_) [[unlikely]]                       \
      return ::std::unexpected(std::move(kestal_try_result_).error()); \
  } while (false)

#define KESTAL_TRY_ASSIGN(lhs, expr) KESTAL_TRY_ASSIGN_IMPL_(KESTAL_CONCAT_(kestal_try_, __LINE__), lhs, expr)
#define KESTAL_TRY_ASSIGN_IMPL_(tmp, lhs, expr)               \
  auto tmp = (expr);                                          \
  if (!tmp) [[unlikely]]                                      \
    return ::std::unexpected(std::move(tmp).error());         \
  lhs = std::move(tmp).value()
