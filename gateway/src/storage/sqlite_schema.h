/*
 * Seven statements that create the gateway's tables and indexes. IF NOT EXISTS makes every
 * statement a no-op on a database that already has the object, so the whole list can be run on
 * each start.
 */
#pragma once
// The SQLite schema, executed in this order by `migrate`, one statement at a time.

#include <array>
#include <string_view>

namespace vl::gateway::storage {

// The audit_events columns are in the order decode_audit_row reads by index. Its key (ts,
// event_id) lets two events share a timestamp, and ts is also indexed on its own for range scans.
// The array size must match the number of entries, or the build fails.
inline constexpr std::array<std::string_view, 7> kSqliteSchema = {
    "CREATE TABLE IF NOT EXISTS audit_events ("
    "ts TEXT NOT NULL, "
    "event_id TEXT NOT NULL, "
    "zezuz_id TEXT NOT NULL, "
    "team_id TEXT, "
    "action TEXT NOT NULL, "
    "decision TEXT NOT NULL, "
    "dry_run INTEGER NOT NULL DEFAULT 0, "
    "shadow_decision TEXT, "
    "matched_rule_id TEXT, "
    "payload TEXT, "
    "PRIMARY KEY (ts, event_id))",

    "CREATE INDEX IF NOT EXISTS idx_audit_zezuz ON audit_events(zezuz_id)",

    "CREATE INDEX IF NOT EXISTS idx_audit_ts ON audit_events(ts)",

    "CREATE TABLE IF NOT EXISTS zezuz_registry ("
    "zezuz_id TEXT PRIMARY KEY, "
    "team_id TEXT, "
    "org_id TEXT, "
    "metadata TEXT NOT NULL DEFAULT '{}', "
    "registered_at TEXT NOT NULL, "
    "last_seen_at TEXT NOT NULL, "
    "enforcement_mode TEXT NOT NULL DEFAULT 'enforce')",

    "CREATE TABLE IF NOT EXISTS policy_versions ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "name TEXT NOT NULL, "
    "version INTEGER NOT NULL, "
    "document TEXT NOT NULL, "
    "created_at TEXT NOT NULL, "
    "is_active INTEGER NOT NULL DEFAULT 0, "
    "UNIQUE(name, version))",

    "CREATE TABLE IF NOT EXISTS metrics ("
    "ts TEXT NOT NULL, "
    "zezuz_id TEXT NOT NULL, "
    "metric TEXT NOT NULL, "
    "value REAL NOT NULL, "
    "labels TEXT NOT NULL DEFAULT '{}')",

    // How far the rows of each audit file are stored (see AuditFileProgress); written with the rows.
    "CREATE TABLE IF NOT EXISTS audit_file_progress ("
    "file TEXT PRIMARY KEY, "
    "stored_end INTEGER NOT NULL, "
    "seq INTEGER NOT NULL, "
    "entry_hash TEXT NOT NULL)",
};

}  // namespace vl::gateway::storage
