#pragma once
// Statement building and row decoding of the SQLite backend.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/src/storage/json_text.h"
#include "gateway/src/storage/records.h"
#include "gateway/src/storage/sqlite_pool.h"

namespace vl::gateway::storage {

/// Statement text plus bound parameters. Conditions are fixed fragments followed by one "?";
/// values are never spliced into the text.
struct SqlBuilder {
    explicit SqlBuilder(std::string base, std::vector<SqlValue> initial = {})
        : sql(std::move(base)), params(std::move(initial)) {}

    std::string sql;
    std::vector<SqlValue> params;

    /// Appends " WHERE " (first) or " AND " (later), `fragment` and "?" bound to `value`.
    void condition(std::string_view fragment, SqlValue value);
    /// As `condition`, for a fragment without a parameter.
    void condition(std::string_view fragment);
    /// " LIMIT ?" when a limit is given, then " OFFSET ?" when an offset is given too.
    void limits(std::optional<std::uint32_t> limit, std::optional<std::uint32_t> offset);

private:
    bool has_condition_ = false;
};

std::string uuid_text(const platform::Uuid& id);
SqlValue optional_text(const std::optional<std::string>& text);

/// Columns: ts, event_id, zezuz_id, team_id, action, decision, dry_run, shadow_decision,
/// matched_rule_id, payload.
StorageResult<StorageAuditEvent> decode_audit_row(const SqliteStatement& row);

/// Columns: zezuz_id, team_id, org_id, metadata, registered_at, last_seen_at, enforcement_mode.
StorageResult<StoredZezuz> decode_zezuz_row(const SqliteStatement& row);

/// Reads a TEXT timestamp column; errors are "<label> column: ..." and "<label> parse: ...".
StorageResult<Timestamp> read_timestamp(const SqliteStatement& row, int col, std::string_view label);

}  // namespace vl::gateway::storage
