#pragma once
// Versioned schema migrations for a SQLite database, recorded in the table `schema_migrations`
// (version, description, SHA-256 checksum of the SQL, time applied). Blocking: run on the blocking pool.
//
// Each migration is applied at most once, in ascending version order, inside the migrator's write
// transaction. A recorded version whose checksum no longer matches its SQL, or a recorded version
// this build does not know, refuses the database: it was changed, or written by a newer build.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "gateway/src/storage/result.h"
#include "gateway/src/storage/sqlite_pool.h"

namespace vl::gateway::storage {

/// One embedded migration. `sql` may hold several statements separated by ";".
struct SqliteMigration {
    std::int64_t version;
    std::string_view description;
    std::string_view sql;
};

/// Applies the migrations not yet recorded (sorted by version first). Errors are MigrationFailed.
StorageResult<void> apply_sqlite_migrations(SqlitePool& pool, std::span<const SqliteMigration> migrations);

}  // namespace vl::gateway::storage
