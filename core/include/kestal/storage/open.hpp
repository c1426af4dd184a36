// Opening a storage handle over one of the SQL backends.
//
//   KESTAL_TRY_ASSIGN(auto storage, storage::open_sqlite("/var/lib/app/queue.db"));
//   KESTAL_TRY_ASSIGN(auto job, storage->insert_job(new_job));
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kestal/db/pool.hpp"
#include "kestal/model/error.hpp"
#include "kestal/storage/storage.hpp"

namespace kestal::storage {

// A pool of `pool_size` connections to the database file; with
// `auto_migrate`, the missing migrations are applied before returning.
Result<std::shared_ptr<Storage>> open_sqlite(const std::string& db_path, std::uint32_t pool_size = 8,
                                             bool auto_migrate = true);
Result<std::shared_ptr<Storage>> open_sqlite(const std::string& db_path, const db::PoolOptions& options,
                                             bool auto_migrate);

// A pool of `pool_size` connections whose search path is `schema` (created
// when missing by the migration); pool_size 0 is refused with Config.
Result<std::shared_ptr<Storage>> open_postgres(const std::string& db_url, std::uint32_t pool_size = 10,
                                               const std::string& schema = "kestal", bool auto_migrate = true);
Result<std::shared_ptr<Storage>> open_postgres(const std::string& db_url, const db::PoolOptions& options,
                                               const std::string& schema, bool auto_migrate);

}  // namespace kestal::storage
