#include "kestal/db/sqlite_pool.hpp"

#include <fmt/format.h>

#include "kestal/db/sqlite_checkpointer.hpp"
#include "kestal/db/sqlite_path.hpp"

namespace kestal::db {

DbResult<void> SqlitePragmaCustomizer::operator()(SqliteConnection& c) const {
  KESTAL_TRY(c.exec_script(fmt::format("PRAGMA busy_timeout = {}", busy_timeout.count())));
  for (auto pragma : kSqlitePragmas) {
    if (auto r = c.exec_script(pragma); !r) return r;
  }
  return {};
}

PoolOptions sqlite_pool_options(std::uint32_t max_size) {
  PoolOptions o;
  o.max_size = max_size;
  o.min_idle = max_size;
  o.connection_timeout = std::chrono::seconds(30);
  o.idle_timeout = std::chrono::seconds(600);
  o.max_lifetime = std::chrono::seconds(1800);
  return o;
}

Result<std::shared_ptr<SqlitePool>> open_sqlite_pool(const std::string& path, const PoolOptions& options) {
  // Before any connection: a path whose connections would each get a
  // database of their own cannot serve a pool.
  KESTAL_TRY(check_pool_path(path));
  // Opening a file does not block on anything a deadline could bound.
  const SqlitePragmaCustomizer settings{options.busy_timeout};
  // The pool's connections take turns at the write lock (sqlite_writer_gate.hpp).
  auto gate = std::make_shared<SqliteWriterGate>();
  // ... and leave the WAL's checkpoints to a thread of the pool (sqlite_checkpointer.hpp).
  auto checkpointer = std::make_shared<SqliteCheckpointer>(path);
  return SqlitePool::build(options, [path, settings, gate, checkpointer](SqlitePool::Clock::time_point)
                                        -> DbResult<std::unique_ptr<SqliteConnection>> {
    auto c = SqliteConnection::open(path);
    if (!c) return c;
    KESTAL_TRY(settings(**c));
    (*c)->share_writer_gate(gate);
    (*c)->hand_checkpoints_to(checkpointer);
    return c;
  });
}

}  // namespace kestal::db
