/*
 * Supplies SQL that makes PostgreSQL use custom plans until the transaction ends.
 */
#include "kestal/sql/statement.hpp"

namespace kestal::sql {

std::string_view plan_each_run_for_its_values() {
  return "SELECT set_config('plan_cache_mode', 'force_custom_plan', true)";
}

}  // namespace kestal::sql
