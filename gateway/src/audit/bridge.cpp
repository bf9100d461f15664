/*
 * Turns a core audit entry into its storage row. The event id is a UUID v5 over a 40-byte name
 * packed from zezuz_id, session_id and the big-endian seq, so converting the same entry twice
 * gives the same id. A timestamp too large for a signed 64-bit nanosecond count falls back to the
 * epoch. A payload that is already compact JSON is stored as text; any other payload is parsed,
 * with a depth pre-scan run before the parse.
 */
#include "gateway/src/audit/bridge.h"

#include <array>
#include <limits>

#include "gateway/src/storage/json_text.h"
#include "platform/log.h"
#include "platform/log_limiter.h"

namespace vl::gateway::audit {

using log = platform::log::Module<"vl_gateway::audit::bridge">;

namespace {

// Payloads nested deeper than this are kept as text: writing them back out would recurse once
// per level.
constexpr std::size_t kMaxPayloadDepth = 128;

// Counts bracket depth only outside string literals, and skips the character after a backslash so
// an escaped quote does not end the string. Closers at depth 0 are ignored. For example,
// {"a":"[["} reaches depth 1 only.
bool nested_too_deep(std::string_view text) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxPayloadDepth) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

storage::Timestamp to_timestamp(std::uint64_t ns) {
    // A value above INT64_MAX would turn negative when cast; for example, 2^63 would become the
    // minimum int64.
    if (ns > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        // An agent reports its events' times itself, as many as it likes: one line a second stands for them all.
        constexpr std::string_view kOverflow = "audit_bridge: timestamp_ns overflow, falling back to epoch";
        platform::log::limited().warn(log::target, kOverflow, kOverflow);
        return storage::Timestamp{};
    }
    return storage::Timestamp{std::chrono::nanoseconds{static_cast<std::int64_t>(ns)}};
}

storage::Json payload_json(const std::string& payload) {
    if (!nested_too_deep(payload)) {
        // Parsed without exceptions: invalid text comes back discarded and falls through, as
        // too-deep text does, to a JSON string holding the raw payload.
        auto parsed = storage::Json::parse(payload, nullptr, /*allow_exceptions=*/false);
        if (!parsed.is_discarded()) return parsed;
    }
    return storage::Json(payload);
}

}  // namespace

platform::Uuid audit_event_namespace() {
    return platform::Uuid{
        {0xb1, 0x91, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x01}};
}

storage::StorageAuditEvent audit_entry_to_storage_event(const core::AuditEntry& entry) {
    std::array<char, 40> name{};
    for (std::size_t i = 0; i < 16; ++i) name[i] = static_cast<char>(entry.zezuz_id.bytes[i]);
    for (std::size_t i = 0; i < 16; ++i) name[16 + i] = static_cast<char>(entry.session_id[i]);
    // The seq goes most significant byte first: for seq 0x0102, name[38] is 0x01 and name[39] is
    // 0x02.
    for (std::size_t i = 0; i < 8; ++i) name[32 + i] = static_cast<char>(entry.seq >> (56 - 8 * i));

    storage::StorageAuditEvent event;
    event.ts = to_timestamp(entry.timestamp_ns);
    event.event_id = platform::Uuid::v5(audit_event_namespace(), std::string_view(name.data(), name.size()));
    event.zezuz_id = entry.zezuz_id;
    event.team_id = entry.team_id;
    event.action = std::string(core::to_string(entry.event_type));
    event.decision = event.action;
    event.dry_run = false;
    // The service writes its payloads in the stored form already; only other texts need the parse.
    if (storage::is_compact_json(entry.payload, kMaxPayloadDepth)) {
        event.payload_text = entry.payload;
    } else if (!entry.payload.empty()) {
        event.payload = payload_json(entry.payload);
    }
    return event;
}

}  // namespace vl::gateway::audit
