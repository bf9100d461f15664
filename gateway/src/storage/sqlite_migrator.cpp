/*
 * Applies embedded schema migrations to a SQLite database inside one write transaction and records
 * each in `schema_migrations`. `apply_sqlite_migrations` leases a connection, begins the
 * transaction and hands it to `run`. `run` creates the tracking table, reads the recorded versions
 * and checksums, and refuses a recorded version unknown to this build or whose SQL has changed. It
 * then executes the pending migrations in ascending version order, recording each one. Any failure
 * rolls the whole transaction back, so none of that run's migrations is committed.
 */
#include "gateway/src/storage/sqlite_migrator.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "platform/crypto.h"
#include "platform/hex.h"

namespace vl::gateway::storage {

namespace {

constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS schema_migrations ("
    "version INTEGER PRIMARY KEY, "
    "description TEXT NOT NULL, "
    "checksum TEXT NOT NULL, "
    "installed_on INTEGER NOT NULL)";

// Expects the caller to hold an open transaction; it never commits or rolls back itself.
StorageResult<void> run(SqliteLease& lease, std::span<const SqliteMigration> wanted) {
    if (auto r = lease.execute(kCreateTable); !r) return StorageError::migration_failed(r.error().message());

    // Keyed by version so each wanted migration is looked up directly; the hex text is compared
    // with a freshly computed checksum.
    std::map<std::int64_t, std::string> applied;  // version -> checksum (hex)
    {
        auto stmt = lease.prepare("SELECT version, checksum FROM schema_migrations ORDER BY version");
        if (!stmt) return StorageError::migration_failed(stmt.error().message());
        for (;;) {
            auto row = stmt->step();
            if (!row) return StorageError::migration_failed(row.error().message());
            if (!*row) break;
            applied.emplace(stmt->column_int64(0), stmt->column_text(1));
        }
    }

    // Copied because the span is const and may be unsorted: an input of {3, 1, 2} runs as 1, 2, 3.
    std::vector<SqliteMigration> sorted(wanted.begin(), wanted.end());
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.version < b.version; });
    // Checked before anything runs: a database recording {1, 2, 3} with a build knowing {1, 2}
    // fails on 3 and changes nothing.
    for (const auto& entry : applied) {
        const std::int64_t version = entry.first;  // a plain local: clang 14 cannot capture a structured binding
        const bool known =
            std::any_of(sorted.begin(), sorted.end(), [&](const auto& m) { return m.version == version; });
        if (!known) {
            return StorageError::migration_failed("migration " + std::to_string(version) +
                                                  " was applied to the database but is not known to this build");
        }
    }
    for (const auto& m : sorted) {
        // SHA-256 of the exact SQL text, so even a whitespace edit to an applied migration yields
        // a different checksum.
        const auto digest = platform::sha256(m.sql);
        const std::string checksum = platform::hex_encode(digest);
        if (auto it = applied.find(m.version); it != applied.end()) {
            if (it->second != checksum) {
                return StorageError::migration_failed("migration " + std::to_string(m.version) +
                                                      " was applied but its SQL has changed since");
            }
            continue;
        }
        // `sqlite3_exec` runs every ";"-separated statement, unlike `prepare`, which compiles only
        // the first; the copy also gives the NUL-terminated buffer a `string_view` need not have.
        const std::string sql(m.sql);
        char* message = nullptr;
        if (sqlite3_exec(lease.db(), sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            // SQLite allocates `message`, so it is freed with `sqlite3_free`; when it is null, the
            // connection's own error text is used.
            std::string text = message ? message : lease.error_text();
            sqlite3_free(message);
            return StorageError::migration_failed("migration " + std::to_string(m.version) + ": " + text);
        }
        // `installed_on` holds Unix seconds from the system clock.
        const auto now =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        const SqlValue params[] = {m.version, std::string(m.description), checksum, static_cast<std::int64_t>(now)};
        auto recorded = lease.execute(
            "INSERT INTO schema_migrations (version, description, checksum, installed_on) VALUES (?, ?, ?, ?)", params);
        if (!recorded) return StorageError::migration_failed(recorded.error().message());
    }
    return {};
}

}  // namespace

StorageResult<void> apply_sqlite_migrations(SqlitePool& pool, std::span<const SqliteMigration> migrations) {
    auto lease = pool.acquire();
    if (!lease) return StorageError::migration_failed(lease.error().message());
    // One write transaction: gateways sharing the file migrate one after the other.
    if (auto r = lease->execute("BEGIN IMMEDIATE"); !r) return StorageError::migration_failed(r.error().message());
    auto result = run(*lease, migrations);
    if (!result) {
        (void)lease->execute("ROLLBACK");
        return result;
    }
    if (auto r = lease->execute("COMMIT"); !r) {
        (void)lease->execute("ROLLBACK");
        return StorageError::migration_failed(r.error().message());
    }
    return {};
}

}  // namespace vl::gateway::storage
