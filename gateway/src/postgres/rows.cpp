/*
 * Converts between storage records and PostgreSQL text. An audit event becomes a parenthesised row
 * of numbered placeholders, and its values are added to a shared Params. Result rows of audit and
 * zezuz registry queries are read back through a RowReader that finds each column by name. Each
 * decoder stops at the first column that fails, copies that reader's message into the caller's
 * `error`, and returns nullopt. Both decoders read the agent id column through one local helper
 * that parses UUID text.
 */
#include "gateway/src/postgres/rows.h"

#include <charconv>
#include <cmath>

#include "core/identity.h"
#include "gateway/src/postgres/pg_value.h"
#include "gateway/src/storage/json_text.h"

namespace vl::gateway::postgres {

// Non-finite values are caught and spelled by name before to_chars runs, in the words PostgreSQL
// accepts for float8 input.
std::string float8_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    char buf[64];
    // With no format or precision given, to_chars writes the shortest text that reads back as the
    // same double (0.1 becomes "0.1"), which fits easily in 64 bytes.
    const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
    return std::string(buf, end);
}

// The payload is serialised before any parameter is added, so a payload failure leaves `params`
// untouched.
std::optional<std::string> bind_audit_event(Params& params, const storage::StorageAuditEvent& event,
                                            std::string& error) {
    auto payload = storage::audit_payload_text(event);
    if (!payload) {
        error = payload.error().message();
        return std::nullopt;
    }
    // The order of the ten adds must match the column list of the statement using this row. Each
    // add returns the placeholder for its value, such as "$4", which is pasted into the text.
    std::string out = "(";
    out += params.add(timestamptz_text(event.ts)) + ", ";
    out += params.add(uuid_text(event.event_id)) + ", ";
    out += params.add(core::to_uuid_string(event.zezuz_id)) + ", ";
    out += params.add(event.team_id) + ", ";
    out += params.add(event.action) + ", ";
    out += params.add(event.decision) + ", ";
    // The boolean travels as the text "true" or "false", like every other parameter.
    out += params.add(std::string(event.dry_run ? "true" : "false")) + ", ";
    out += params.add(event.shadow_decision) + ", ";
    out += params.add(event.matched_rule_id) + ", ";
    out += params.add(std::move(*payload)) + ")";
    return out;
}

namespace {

// The zezuz_id column: any standard UUID text form.
bool read_zezuz_id(RowReader& r, core::ZezuzId& out, std::string& error) {
    // Reads the column as text, then parses it as a UUID. On a parse failure the message carries
    // both the raw text and the parser's reason.
    std::string text;
    if (!r.text(r.index("zezuz_id"), "zezuz_id", text)) {
        error = r.error();
        return false;
    }
    std::string why;
    auto id = core::parse_uuid(text, &why);
    if (!id) {
        error = "invalid zezuz_id " + text + ": " + why;
        return false;
    }
    out = *id;
    return true;
}

}  // namespace

// The agent id is read first through the helper, which sets its own message. The remaining readers
// are chained with &&, so evaluation stops at the first failing column, and r.error() then
// describes that column.
std::optional<storage::StorageAuditEvent> decode_audit_row(const PGresult* result, int row, std::string& error) {
    RowReader r(result, row);
    storage::StorageAuditEvent e;
    if (!read_zezuz_id(r, e.zezuz_id, error)) return std::nullopt;
    const bool ok =
        r.timestamp(r.index("ts"), "ts", e.ts) && r.uuid(r.index("event_id"), "event_id", e.event_id) &&
        r.optional_text(r.index("team_id"), "team_id", e.team_id) && r.text(r.index("action"), "action", e.action) &&
        r.text(r.index("decision"), "decision", e.decision) && r.boolean(r.index("dry_run"), "dry_run", e.dry_run) &&
        r.optional_text(r.index("shadow_decision"), "shadow_decision", e.shadow_decision) &&
        r.optional_text(r.index("matched_rule_id"), "matched_rule_id", e.matched_rule_id) &&
        r.optional_json(r.index("payload"), "payload", e.payload);
    if (!ok) {
        error = r.error();
        return std::nullopt;
    }
    return e;
}

// The metadata column is fetched as raw JSON text and parsed here. Parse exceptions are caught and
// prefixed with "metadata parse: ". A non-object value such as "[1]" is rejected with its type
// name in the message.
std::optional<storage::StoredZezuz> decode_zezuz_row(const PGresult* result, int row, std::string& error) {
    RowReader r(result, row);
    storage::StoredZezuz z;
    if (!read_zezuz_id(r, z.zezuz_id, error)) return std::nullopt;
    std::string metadata;
    if (!r.json_text(r.index("metadata"), "metadata", metadata)) {
        error = r.error();
        return std::nullopt;
    }
    try {
        z.metadata = storage::Json::parse(metadata);
        if (!z.metadata.is_object()) {
            error =
                std::string("metadata parse: invalid type: expected a JSON object, found ") + z.metadata.type_name();
            return std::nullopt;
        }
    } catch (const std::exception& e) {
        error = std::string("metadata parse: ") + e.what();
        return std::nullopt;
    }
    // These columns are read only after metadata has parsed; the first failure among them ends the
    // chain.
    const bool ok = r.optional_text(r.index("team_id"), "team_id", z.team_id) &&
                    r.optional_text(r.index("org_id"), "org_id", z.org_id) &&
                    r.timestamp(r.index("registered_at"), "registered_at", z.registered_at) &&
                    r.timestamp(r.index("last_seen_at"), "last_seen_at", z.last_seen_at) &&
                    r.text(r.index("enforcement_mode"), "enforcement_mode", z.enforcement_mode);
    if (!ok) {
        error = r.error();
        return std::nullopt;
    }
    return z;
}

}  // namespace vl::gateway::postgres
