// The schema of a storage: applying the missing migrations and asking whether
// any has been applied. One family of the Storage seam (storage.hpp).
#pragma once

#include "kestal/model/error.hpp"
#include "kestal/schema/migration.hpp"

namespace kestal {

class SchemaStore {
 public:
  virtual ~SchemaStore() = default;

  // Applies every core migration not yet recorded, then moves every finished
  // job still in the live table to the archive (SQL backends; Redis applies
  // and archives nothing and reports itself schemaless). The report's
  // workflow_applied stays empty; the caller checks the contract floor.
  virtual Result<schema::MigrationReport> migrate() = 0;
  // A catalog read, never DDL.
  virtual Result<bool> is_migrated() = 0;
};

}  // namespace kestal
