/*
 * Builds the pool's timeout text, adding the last error only when there is one.
 */
#include "kestal/db/pool.hpp"

namespace kestal::db {

std::string pool_timeout_message(const std::string& last_error) {
  std::string m = "timed out waiting for connection";
  if (!last_error.empty()) {
    m += ": ";
    m += last_error;
  }
  return m;
}

}  // namespace kestal::db
