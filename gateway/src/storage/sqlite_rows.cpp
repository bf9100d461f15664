/*
 * Builds parameterised SQL text and turns rows of the audit_events and zezuz_registry queries into
 * records. The private readers check each column's SQLite storage type before reading it, so a
 * wrong type or an unexpected NULL becomes a QueryFailed naming the column instead of being
 * coerced. They are layered: read_optional_text sits under read_text, and the id, timestamp and
 * JSON readers sit on top of that. The decoders call them by column index and return at the first
 * error. SqlBuilder keeps its values beside the text, in the order of their "?" marks, so they
 * bind by position.
 */
#include "gateway/src/storage/sqlite_rows.h"

#include <sqlite3.h>

#include "gateway/src/storage/timestamp_text.h"

namespace vl::gateway::storage {

namespace {

// The default branch covers SQLITE_NULL and any other code, so an unknown type code shows as
// "NULL" in messages.
std::string_view type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "INTEGER";
        case SQLITE_FLOAT: return "REAL";
        case SQLITE_TEXT: return "TEXT";
        case SQLITE_BLOB: return "BLOB";
        default: return "NULL";
    }
}

// Produces messages such as "dry_run column: mismatched types; expected INTEGER, found TEXT".
StorageError column_error(std::string_view label, std::string_view what) {
    return StorageError::query_failed(std::string(label) + " column: " + std::string(what));
}

// A NULL gives an empty optional. Any type other than TEXT is an error, so an INTEGER stored in a
// text column is never turned into its digits.
StorageResult<std::optional<std::string>> read_optional_text(const SqliteStatement& row, int col,
                                                             std::string_view label) {
    const int type = row.column_type(col);
    if (type == SQLITE_NULL) return std::optional<std::string>{};
    if (type != SQLITE_TEXT) {
        return column_error(label, "mismatched types; expected TEXT, found " + std::string(type_name(type)));
    }
    return std::optional<std::string>{row.column_text(col)};
}

StorageResult<std::string> read_text(const SqliteStatement& row, int col, std::string_view label) {
    auto text = read_optional_text(row, col, label);
    if (!text) return text.error();
    // A NULL is fine for read_optional_text but is an error here, with its own message so it is
    // not reported as a type mismatch.
    if (!text->has_value()) return column_error(label, "unexpected null; expected TEXT");
    return std::move(**text);
}

// Only INTEGER is accepted, and a NULL is an error. Any nonzero value reads as true, so 2 and -1
// both give true.
StorageResult<bool> read_bool(const SqliteStatement& row, int col, std::string_view label) {
    const int type = row.column_type(col);
    if (type != SQLITE_INTEGER) {
        return column_error(label, "mismatched types; expected INTEGER, found " + std::string(type_name(type)));
    }
    return row.column_int64(col) != 0;
}

StorageResult<core::ZezuzId> read_zezuz_id(const SqliteStatement& row, int col) {
    auto text = read_text(row, col, "zezuz_id");
    if (!text) return text.error();
    std::string why;
    auto id = core::parse_uuid(*text, &why);
    // The message quotes the stored text and the parser's reason. Unlike the other readers, it has
    // no "column" or "parse" prefix.
    if (!id) return StorageError::query_failed("invalid zezuz_id " + *text + ": " + why);
    return *id;
}

// Turns the parser's exception into a QueryFailed "<label> parse: ...", so the decoders never
// throw on bad stored JSON.
StorageResult<Json> parse_json(const std::string& text, std::string_view label) {
    try {
        return Json::parse(text);
    } catch (const Json::exception& e) {
        return StorageError::query_failed(std::string(label) + " parse: " + e.what());
    }
}

}  // namespace

// The fragment is written before the "?", and the value is pushed at the same moment, which keeps
// params in step with the placeholders. For example, condition("team_id = ", v) on an empty
// builder appends " WHERE team_id = ?".
void SqlBuilder::condition(std::string_view fragment, SqlValue value) {
    condition(fragment);
    sql += "?";
    params.push_back(std::move(value));
}

void SqlBuilder::condition(std::string_view fragment) {
    // Both overloads share has_condition_, so a condition without a parameter still turns the next
    // one into " AND ".
    sql += has_condition_ ? " AND " : " WHERE ";
    sql += fragment;
    has_condition_ = true;
}

// An offset with no limit is dropped. Both numbers are widened to int64 because SqlValue has no
// unsigned alternative. For example, limit 50 and offset 100 append " LIMIT ? OFFSET ?" with
// params 50 and 100.
void SqlBuilder::limits(std::optional<std::uint32_t> limit, std::optional<std::uint32_t> offset) {
    if (!limit) return;
    sql += " LIMIT ?";
    params.emplace_back(static_cast<std::int64_t>(*limit));
    if (offset) {
        sql += " OFFSET ?";
        params.emplace_back(static_cast<std::int64_t>(*offset));
    }
}

std::string uuid_text(const platform::Uuid& id) { return id.to_string(); }

SqlValue optional_text(const std::optional<std::string>& text) {
    // An empty optional binds as SQL NULL through the nullptr alternative.
    if (!text) return nullptr;
    return *text;
}

StorageResult<Timestamp> read_timestamp(const SqliteStatement& row, int col, std::string_view label) {
    auto text = read_text(row, col, label);
    if (!text) return text.error();
    auto parsed = parse_timestamp_text(*text);
    if (auto* why = std::get_if<std::string>(&parsed)) {
        return StorageError::query_failed(std::string(label) + " parse: " + *why);
    }
    return std::get<Timestamp>(parsed);
}

// Columns are not read in index order, but every one is read, and the first one that fails decides
// the error.
StorageResult<StorageAuditEvent> decode_audit_row(const SqliteStatement& row) {
    StorageAuditEvent ev;
    auto ts = read_timestamp(row, 0, "ts");
    if (!ts) return ts.error();
    ev.ts = *ts;

    auto event_id = read_text(row, 1, "event_id");
    if (!event_id) return event_id.error();
    std::string why;
    auto uuid = core::parse_uuid(*event_id, &why);
    if (!uuid) return StorageError::query_failed("event_id parse: " + why);
    // Only the parsed bytes are copied into event_id.
    ev.event_id.bytes = uuid->bytes;

    auto zezuz = read_zezuz_id(row, 2);
    if (!zezuz) return zezuz.error();
    ev.zezuz_id = *zezuz;

    auto dry_run = read_bool(row, 6, "dry_run");
    if (!dry_run) return dry_run.error();
    ev.dry_run = *dry_run;

    // A NULL payload leaves ev.payload at its default. A non-NULL payload must parse as JSON of
    // any kind, whereas metadata below must be an object.
    auto payload = read_optional_text(row, 9, "payload");
    if (!payload) return payload.error();
    if (payload->has_value()) {
        auto json = parse_json(**payload, "payload");
        if (!json) return json.error();
        ev.payload = std::move(*json);
    }

    auto team = read_optional_text(row, 3, "team_id");
    if (!team) return team.error();
    ev.team_id = std::move(*team);
    auto action = read_text(row, 4, "action");
    if (!action) return action.error();
    ev.action = std::move(*action);
    auto decision = read_text(row, 5, "decision");
    if (!decision) return decision.error();
    ev.decision = std::move(*decision);
    auto shadow = read_optional_text(row, 7, "shadow_decision");
    if (!shadow) return shadow.error();
    ev.shadow_decision = std::move(*shadow);
    auto rule = read_optional_text(row, 8, "matched_rule_id");
    if (!rule) return rule.error();
    ev.matched_rule_id = std::move(*rule);
    return ev;
}

StorageResult<StoredZezuz> decode_zezuz_row(const SqliteStatement& row) {
    StoredZezuz z;
    auto id = read_zezuz_id(row, 0);
    if (!id) return id.error();
    z.zezuz_id = *id;

    // Metadata must be present and a JSON object. A stored array, for example, fails with
    // "metadata parse: invalid type: ... expected a map".
    auto metadata = read_text(row, 3, "metadata");
    if (!metadata) return metadata.error();
    auto json = parse_json(*metadata, "metadata");
    if (!json) return json.error();
    if (!json->is_object()) {
        return StorageError::query_failed("metadata parse: invalid type: " + std::string(json->type_name()) +
                                          ", expected a map");
    }
    z.metadata = std::move(*json);

    auto registered = read_timestamp(row, 4, "registered_at");
    if (!registered) return registered.error();
    z.registered_at = *registered;
    auto seen = read_timestamp(row, 5, "last_seen_at");
    if (!seen) return seen.error();
    z.last_seen_at = *seen;

    auto team = read_optional_text(row, 1, "team_id");
    if (!team) return team.error();
    z.team_id = std::move(*team);
    auto org = read_optional_text(row, 2, "org_id");
    if (!org) return org.error();
    z.org_id = std::move(*org);
    // The mode is taken as stored text and is not checked against any set of known modes.
    auto mode = read_text(row, 6, "enforcement_mode");
    if (!mode) return mode.error();
    z.enforcement_mode = std::move(*mode);
    return z;
}

}  // namespace vl::gateway::storage
