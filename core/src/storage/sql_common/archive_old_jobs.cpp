#include "kestal/storage/sql_common/archive_old_jobs.hpp"

#include "kestal/statements/archive_old_jobs.hpp"

namespace kestal::storage::sql_common {

namespace st = kestal::statements;

Result<std::uint64_t> archive_old_jobs(SqlConn c, std::int64_t cutoff) {
  if (c.postgres()) {
    // One statement moves every finished job past the cutoff, however many
    // there are: it runs under the bound of long work.
    return db::with_command_timeout(*c.postgres_conn(), db::PostgresConnection::kLongCommandTimeout,
                                    [&] { return affected(c.execute(st::move_old_jobs_to_archive_pg(cutoff))); });
  }
  // The write lock is held from BEGIN IMMEDIATE, so the copy and the delete
  // see the same rows.
  return c.write_transaction(db::TxMode::Immediate, [&](SqlConn tx) -> Result<std::uint64_t> {
    KESTAL_TRY_ASSIGN(const std::uint64_t copied, affected(tx.execute(st::copy_old_jobs_to_archive_sqlite(cutoff))));
    KESTAL_TRY(tx.execute(st::delete_old_finished_jobs_sqlite(cutoff)));
    return copied;
  });
}

}  // namespace kestal::storage::sql_common
