// Ending a write transaction whose work failed. The work's error is what the
// caller needs: when the ROLLBACK fails as well, that failure is logged (a
// warning, target "kestal_core::workflow") and the connection is marked broken
// so the pool closes it, but the returned error stays the work's.
//
//   if (auto r = s.execute(insert, values); !r) return std::unexpected(abandon_transaction(s, std::move(r.error())));
//
// `Conn` provides: db::DbResult<void> script(std::string_view), bool
// in_transaction() const, void mark_broken().
#pragma once

#include <string_view>
#include <utility>

#include "kestal/common/log.hpp"
#include "kestal/db/error.hpp"
#include "kestal/model/error.hpp"

namespace kestal::workflow {

inline constexpr std::string_view kWorkflowLogTarget = "kestal_core::workflow";

template <class Conn>
CoreError abandon_transaction(Conn& c, CoreError cause) {
  // The database may have ended the transaction itself (SQLite does on some
  // errors): nothing is left to roll back then.
  if (!c.in_transaction()) return cause;
  auto rb = c.script("ROLLBACK");
  if (!rb) {
    KESTAL_WARN(kWorkflowLogTarget, "rollback after a failed write failed: {} (the write failed with: {})",
                rb.error().message, cause.message());
    c.mark_broken();
  } else if (c.in_transaction()) {
    c.mark_broken();
  }
  return cause;
}

}  // namespace kestal::workflow
