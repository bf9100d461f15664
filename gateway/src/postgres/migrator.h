#pragma once
// Applies embedded migrations on one connection, recording each in the tracking table
// `_vl_schema_migrations` (version, description, installed_on, success, checksum, execution_time).
//
// A database-wide advisory lock is held while it runs, so gateways migrating one database at the
// same moment take turns. It refuses to run when a recorded version is marked unsuccessful, is not
// among the embedded migrations, or has a checksum that differs from the embedded text's.
// Each pending version runs in its own transaction, in version order, and is recorded in it.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <libpq-fe.h>

#include "gateway/src/postgres/migrations.h"

namespace vl::gateway::postgres {

/// The tracking table's name.
inline constexpr std::string_view kMigrationTable = "_vl_schema_migrations";

/// Key of the advisory lock that serialises migrations (advisory locks are per database).
inline constexpr std::int64_t kMigrationLockKey = 0x766c5f6d69677231;  // "vl_migr1"

struct MigrationReport {
    std::vector<std::int64_t> applied;  ///< versions applied by this run, in order
    std::vector<std::string> notices;   ///< server notices raised meanwhile (filled by the caller's lease)
};

/// Runs the migrations; empty on success, else the reason (nothing after the failing step runs).
/// Blocks.
std::string run_migrations(PGconn* conn, std::span<const Migration> migrations, MigrationReport& report);

}  // namespace vl::gateway::postgres
