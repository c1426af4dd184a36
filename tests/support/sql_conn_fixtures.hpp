// The storage operations' connection handle over a test connection of either
// dialect (test binaries linked with the storage library only).
#pragma once

#include "held_conn.hpp"
#include "kestal/storage/sql_common/sql_conn.hpp"

namespace kestal::testing {

inline storage::sql_common::SqlConn sql_conn(AnyConn& c) {
  if (auto* s = c.sqlite()) return storage::sql_common::SqlConn(*s);
  return storage::sql_common::SqlConn(*c.postgres());
}

// A dialect test holding one connection for its body.
class ConnDialectTest : public HeldConnTest {
 protected:
  storage::sql_common::SqlConn sc() { return sql_conn(*c_); }
};

}  // namespace kestal::testing
