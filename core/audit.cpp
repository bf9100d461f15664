#include "core/audit.h"

#include <array>
#include <limits>
#include <span>
#include <utility>

#include "platform/crypto.h"

namespace vl::core {
namespace {

constexpr std::array<std::string_view, kAuditEventTypeCount> kEventTypeNames{
    "ToolCallIntercepted", "PolicyViolation",          "CredentialLeakBlocked", "ApprovalRequested",
    "ApprovalGranted",     "ApprovalDenied",           "BudgetLimitApproached", "BudgetLimitExceeded",
    "ApprovalTimedOut",    "ApprovalRouted",           "ApprovalEscalated",     "ZezuzForceDeregistered",
    "MessageBlocked",      "ToolDispatched",           "A2ACallIntercepted",    "A2AImpersonationAttempted",
    "SandboxStarted",      "SandboxFilesystemBlocked", "SandboxCpuTimeout",     "SandboxOomKilled",
    "SandboxTerminated",   "SandboxHostFnRateLimited",
};

// Appends big-endian integers and length-prefixed texts to the hash input.
class HashInputWriter {
public:
    explicit HashInputWriter(std::vector<std::uint8_t>& out) : out_(out) {}

    void u64(std::uint64_t v) {
        for (int shift = 56; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(v >> shift));
    }
    void u32(std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(v >> shift));
    }
    void u8(std::uint8_t v) { out_.push_back(v); }
    void raw(std::span<const std::uint8_t> bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
    void raw(std::string_view text) { out_.insert(out_.end(), text.begin(), text.end()); }
    // Length prefix is the low 32 bits of the byte length.
    void text(std::string_view text) {
        u32(static_cast<std::uint32_t>(text.size()));
        raw(text);
    }

private:
    std::vector<std::uint8_t>& out_;
};

}  // namespace

std::string_view to_string(AuditEventType type) {
    const auto index = static_cast<std::size_t>(type);
    return index < kEventTypeNames.size() ? kEventTypeNames[index] : std::string_view("Unknown");
}

std::optional<AuditEventType> parse_audit_event_type(std::string_view name) {
    for (std::size_t i = 0; i < kEventTypeNames.size(); ++i) {
        if (kEventTypeNames[i] == name) return static_cast<AuditEventType>(i);
    }
    return std::nullopt;
}

AuditEntry AuditEntry::make(std::uint64_t seq, std::uint64_t timestamp_ns, AuditEventType event_type, ZezuzId zezuz_id,
                            SessionId session_id, std::string payload, AuditHash previous_hash) {
    return make_with_lineage_and_redaction(seq, timestamp_ns, event_type, zezuz_id, session_id, std::move(payload),
                                           previous_hash, AuditLineage{}, AuditRedaction{});
}

AuditEntry AuditEntry::make_with_lineage(std::uint64_t seq, std::uint64_t timestamp_ns, AuditEventType event_type,
                                         ZezuzId zezuz_id, SessionId session_id, std::string payload,
                                         AuditHash previous_hash, AuditLineage lineage) {
    return make_with_lineage_and_redaction(seq, timestamp_ns, event_type, zezuz_id, session_id, std::move(payload),
                                           previous_hash, std::move(lineage), AuditRedaction{});
}

AuditEntry AuditEntry::unchained(std::uint64_t timestamp_ns, AuditEventType event_type, ZezuzId zezuz_id,
                                 SessionId session_id, std::string payload, AuditLineage lineage,
                                 AuditRedaction redaction) {
    AuditEntry entry;
    entry.timestamp_ns = timestamp_ns;
    entry.event_type = event_type;
    entry.zezuz_id = zezuz_id;
    entry.session_id = session_id;
    entry.payload = std::move(payload);
    entry.root_zezuz_id = lineage.root_zezuz_id;
    entry.parent_zezuz_id = lineage.parent_zezuz_id;
    entry.team_id = std::move(lineage.team_id);
    entry.org_id = std::move(lineage.org_id);
    entry.delegation_reason = std::move(lineage.delegation_reason);
    entry.spawned_by_tool = std::move(lineage.spawned_by_tool);
    entry.depth = lineage.depth;
    entry.credential_findings = std::move(redaction.credential_findings);
    entry.redacted_payload = std::move(redaction.redacted_payload);
    return entry;
}

void AuditEntry::link(std::uint64_t seq_number, const AuditHash& previous) {
    seq = seq_number;
    previous_hash = previous;
    entry_hash = compute_hash();
}

void AuditChainHead::append(AuditEntry& entry) {
    entry.link(next_seq, last_hash);
    last_hash = entry.entry_hash;
    if (next_seq != std::numeric_limits<std::uint64_t>::max()) ++next_seq;
}

// An empty lineage and redaction leave the fields as a default entry has them, so the two shorter
// constructors are this one with those.
AuditEntry AuditEntry::make_with_lineage_and_redaction(std::uint64_t seq, std::uint64_t timestamp_ns,
                                                       AuditEventType event_type, ZezuzId zezuz_id,
                                                       SessionId session_id, std::string payload,
                                                       AuditHash previous_hash, AuditLineage lineage,
                                                       AuditRedaction redaction) {
    AuditEntry entry = unchained(timestamp_ns, event_type, zezuz_id, session_id, std::move(payload), std::move(lineage),
                                 std::move(redaction));
    entry.link(seq, previous_hash);
    return entry;
}

std::vector<std::uint8_t> AuditEntry::hash_input() const {
    std::vector<std::uint8_t> out;
    out.reserve(84 + payload.size() + 64);
    HashInputWriter w(out);
    w.u64(seq);
    w.u64(timestamp_ns);
    w.u32(static_cast<std::uint32_t>(event_type));
    w.raw(zezuz_id.bytes);
    w.raw(session_id);
    w.raw(previous_hash);
    w.raw(payload);
    // The lineage order here (org last) differs from the field order on purpose: it is the
    // established layout of existing chains.
    if (root_zezuz_id) w.raw(root_zezuz_id->bytes);
    if (parent_zezuz_id) w.raw(parent_zezuz_id->bytes);
    if (team_id) w.text(*team_id);
    if (delegation_reason) w.text(*delegation_reason);
    if (spawned_by_tool) w.text(*spawned_by_tool);
    if (depth) w.u32(*depth);
    if (org_id) w.text(*org_id);
    if (!credential_findings.empty() || redacted_payload) {
        w.u32(static_cast<std::uint32_t>(credential_findings.size()));
        for (const auto& finding : credential_findings) {
            w.u64(finding.offset);
            w.text(finding.matched);
        }
        if (redacted_payload) {
            w.u8(1);
            w.text(*redacted_payload);
        } else {
            w.u8(0);
        }
    }
    return out;
}

AuditHash AuditEntry::compute_hash() const {
    const auto input = hash_input();
    return platform::sha256(std::span<const std::uint8_t>(input));
}

}  // namespace vl::core
