#pragma once
// The hash-chained audit entry: its event kinds, constructors, hash layout and JSON line form.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/identity.h"
#include "security/scanner.h"

namespace vl::core {

/// Kind of an audited event, one byte. The index is hashed; the name is written in JSON.
enum class AuditEventType : std::uint8_t {
    ToolCallIntercepted = 0,
    PolicyViolation = 1,
    CredentialLeakBlocked = 2,
    ApprovalRequested = 3,
    ApprovalGranted = 4,
    ApprovalDenied = 5,
    BudgetLimitApproached = 6,
    BudgetLimitExceeded = 7,
    ApprovalTimedOut = 8,
    ApprovalRouted = 9,
    ApprovalEscalated = 10,
    ZezuzForceDeregistered = 11,
    MessageBlocked = 12,
    ToolDispatched = 13,
    A2ACallIntercepted = 14,
    A2AImpersonationAttempted = 15,
    SandboxStarted = 16,
    SandboxFilesystemBlocked = 17,
    SandboxCpuTimeout = 18,
    SandboxOomKilled = 19,
    SandboxTerminated = 20,
    SandboxHostFnRateLimited = 21,
};

inline constexpr std::size_t kAuditEventTypeCount = 22;

/// The variant name ("PolicyViolation", ...).
std::string_view to_string(AuditEventType type);

/// Exact match of one of the 22 names.
std::optional<AuditEventType> parse_audit_event_type(std::string_view name);

using SessionId = std::array<std::uint8_t, 16>;
using AuditHash = std::array<std::uint8_t, 32>;

/// Lineage of the agent an entry concerns; each field is copied into the entry field of that name.
struct AuditLineage {
    std::optional<std::string> team_id;
    std::optional<std::string> org_id;
    std::optional<std::string> delegation_reason;
    std::optional<std::string> spawned_by_tool;
    std::optional<std::uint32_t> depth;
    std::optional<ZezuzId> root_zezuz_id;
    std::optional<ZezuzId> parent_zezuz_id;

    bool operator==(const AuditLineage&) const = default;
};

/// Credential findings in the payload and the redacted copy of it.
struct AuditRedaction {
    std::vector<security::CredentialFinding> credential_findings;
    std::optional<std::string> redacted_payload;

    bool operator==(const AuditRedaction&) const = default;
};

/// One audited event. Fields are in declaration order, which is also the JSON member order.
/// The gateway's producers build entries with `unchained` and hand them to the audit writer, which
/// numbers and chains them (`link`) in file order; the `make*` constructors take the chain fields
/// from the caller and serve readers, tools and tests.
struct AuditEntry {
    std::uint64_t seq = 0;
    std::uint64_t timestamp_ns = 0;
    AuditEventType event_type = AuditEventType::ToolCallIntercepted;
    ZezuzId zezuz_id;
    SessionId session_id{};
    std::string payload;
    AuditHash previous_hash{};
    AuditHash entry_hash{};
    std::optional<ZezuzId> root_zezuz_id;
    std::optional<ZezuzId> parent_zezuz_id;
    std::optional<std::string> team_id;
    std::optional<std::string> org_id;
    std::optional<std::string> delegation_reason;
    std::optional<std::string> spawned_by_tool;
    std::optional<std::uint32_t> depth;
    std::vector<security::CredentialFinding> credential_findings;
    std::optional<std::string> redacted_payload;

    /// An entry without lineage, findings or redacted payload, its hash computed.
    static AuditEntry make(std::uint64_t seq, std::uint64_t timestamp_ns, AuditEventType event_type, ZezuzId zezuz_id,
                           SessionId session_id, std::string payload, AuditHash previous_hash);

    /// As `make`, with the lineage fields taken from `lineage`.
    static AuditEntry make_with_lineage(std::uint64_t seq, std::uint64_t timestamp_ns, AuditEventType event_type,
                                        ZezuzId zezuz_id, SessionId session_id, std::string payload,
                                        AuditHash previous_hash, AuditLineage lineage);

    /// As `make_with_lineage`, with the findings and redacted payload taken from `redaction`.
    static AuditEntry make_with_lineage_and_redaction(std::uint64_t seq, std::uint64_t timestamp_ns,
                                                      AuditEventType event_type, ZezuzId zezuz_id, SessionId session_id,
                                                      std::string payload, AuditHash previous_hash,
                                                      AuditLineage lineage, AuditRedaction redaction);

    /// An entry awaiting its place in the chain: every field but `seq`, `previous_hash` and
    /// `entry_hash`, which stay zero until the audit writer calls `link`. No hash is computed.
    static AuditEntry unchained(std::uint64_t timestamp_ns, AuditEventType event_type, ZezuzId zezuz_id,
                                SessionId session_id, std::string payload, AuditLineage lineage = {},
                                AuditRedaction redaction = {});

    /// Gives the entry its place in a chain: sets `seq` and `previous_hash` and computes
    /// `entry_hash` over the result.
    void link(std::uint64_t seq_number, const AuditHash& previous);

    /// The exact bytes `entry_hash` is the SHA-256 of: big-endian integers; texts as a 4-byte
    /// length and their bytes (the payload without length); lineage in the order root, parent,
    /// team, delegation reason, spawned-by tool, depth, org; then, when there are findings or a
    /// redacted payload, the finding count, each finding's offset and label, and a redaction
    /// marker byte (1 + text, or 0). Absent options contribute nothing.
    std::vector<std::uint8_t> hash_input() const;

    /// SHA-256 of `hash_input()`, fed piece by piece without building it. The constructors store it in
    /// `entry_hash`; nothing verifies it.
    AuditHash compute_hash() const;

    /// Field-by-field equality (findings compare their `end` too, which JSON does not carry).
    bool operator==(const AuditEntry&) const = default;
};

/// The open end of a hash chain: the number and previous hash its next entry gets.
struct AuditChainHead {
    std::uint64_t next_seq = 0;
    AuditHash last_hash{};

    /// Links `entry` as the next entry and moves the head past it (`next_seq` saturates).
    void append(AuditEntry& entry);

    bool operator==(const AuditChainHead&) const = default;
};

/// The entry as one compact JSON object (no line break), members in field order; absent options
/// and an empty findings list are left out. Text that is not valid UTF-8 is written with U+FFFD
/// in place of each invalid sequence, so the output is always valid JSON. Never fails.
std::string to_json_line(const AuditEntry& entry);

/// Appends the JSON form of `entry` to `out`.
void append_json(const AuditEntry& entry, std::string& out);

/// The bytes the JSON form of an entry spends on `text` as one of its strings (quoted and escaped: a control
/// character takes six).
std::size_t json_text_size(std::string_view text);

/// Why a JSON text was refused as an audit entry; `message` names the offending member.
struct AuditJsonError {
    std::string message;
};

using AuditJsonResult = std::variant<AuditEntry, AuditJsonError>;

/// Reads one JSON text (trailing whitespace allowed) into an entry: the object form (members in
/// any order, unknown members skipped, a repeated member refused, optional members may be null)
/// or the array form of the 17 values in field order (at least the first eight). `entry_hash` is
/// kept as stored. Any bytes are accepted as input; every violation is an AuditJsonError.
AuditJsonResult parse_audit_json(std::string_view text);

}  // namespace vl::core
