/*
 * Builds audit entries and links them into a SHA-256 hash chain, where each entry's hash covers
 * its own fields and the previous entry's hash. write_hash_input is the one serialization of an
 * entry. It feeds either a byte vector (hash_input) or a buffered digest (compute_hash), so the
 * two always agree. Producers first build an entry with unchained, then link gives it a sequence
 * number and previous hash and computes the hash last. AuditChainHead carries the next number and
 * last hash from one append to the next. Event types map to names through a table indexed by
 * enumerator value.
 */
#include "core/audit.h"

#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "platform/crypto.h"

namespace vl::core {
namespace {

// The names are in enum order, so a name's index is its enumerator value. to_string indexes this
// table and parse_audit_event_type returns the index it finds, so a new enumerator needs its name
// at the matching position.
constexpr std::array<std::string_view, kAuditEventTypeCount> kEventTypeNames{
    "ToolCallIntercepted", "PolicyViolation",          "CredentialLeakBlocked", "ApprovalRequested",
    "ApprovalGranted",     "ApprovalDenied",           "BudgetLimitApproached", "BudgetLimitExceeded",
    "ApprovalTimedOut",    "ApprovalRouted",           "ApprovalEscalated",     "ZezuzForceDeregistered",
    "MessageBlocked",      "ToolDispatched",           "A2ACallIntercepted",    "A2AImpersonationAttempted",
    "SandboxStarted",      "SandboxFilesystemBlocked", "SandboxCpuTimeout",     "SandboxOomKilled",
    "SandboxTerminated",   "SandboxHostFnRateLimited",
};

// Appends big-endian integers and length-prefixed texts to the hash input, held by `Sink` (a byte vector, or a
// digest fed as it goes).
template <class Sink>
class HashInputWriter {
public:
    // The writer keeps only a reference, so the sink must outlive it; write_hash_input keeps both
    // on its own stack.
    explicit HashInputWriter(Sink& out) : out_(out) {}

    void u64(std::uint64_t v) {
        std::uint8_t bytes[8];
        // The most significant byte comes first, so 0x0102 gives 00 00 00 00 00 00 01 02 whatever
        // the host byte order.
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
        out_.add(bytes);
    }
    void u32(std::uint32_t v) {
        std::uint8_t bytes[4];
        for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
        out_.add(bytes);
    }
    // This is a one-byte span over the parameter, which works because both sinks copy or consume
    // the bytes before returning.
    void u8(std::uint8_t v) { out_.add(std::span<const std::uint8_t>(&v, 1)); }
    void raw(std::span<const std::uint8_t> bytes) { out_.add(bytes); }
    // The text is written with no length prefix; only the payload goes this way, and other texts
    // go through text().
    void raw(std::string_view text) {
        out_.add(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }
    // Length prefix is the low 32 bits of the byte length.
    void text(std::string_view text) {
        u32(static_cast<std::uint32_t>(text.size()));
        raw(text);
    }

private:
    Sink& out_;
};

// Collects the input into a caller-owned vector for hash_input(); the vector must outlive the
// sink.
struct VectorSink {
    std::vector<std::uint8_t>& out;
    void add(std::span<const std::uint8_t> bytes) {
        for (const std::uint8_t b : bytes) out.push_back(b);
    }
};

// Feeds the digest in blocks: the many small pieces of an entry go through a small buffer, long texts straight in.
class DigestSink {
public:
    // With 500 bytes buffered, a 20-byte piece does not fit the 12 left, so the buffer is flushed
    // and the piece starts a new one. A 600-byte piece also flushes, then goes to the digest
    // directly. A piece that fits exactly fills the buffer to 512, and the next non-empty piece
    // flushes it. Bytes reach the digest in the order of the add calls.
    void add(std::span<const std::uint8_t> bytes) {
        if (bytes.size() > kBufferBytes - used_) {
            flush();
            if (bytes.size() >= kBufferBytes) {
                digest_.update(bytes);
                return;
            }
        }
        std::copy(bytes.begin(), bytes.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(used_));
        used_ += bytes.size();
    }
    AuditHash finish() {
        // Whatever is still buffered must reach the digest first, or the last pieces would be
        // missing from the hash.
        flush();
        return digest_.finish();
    }

private:
    static constexpr std::size_t kBufferBytes = 512;
    void flush() {
        digest_.update(std::span<const std::uint8_t>(buffer_.data(), used_));
        used_ = 0;
    }
    platform::Sha256Stream digest_;
    std::array<std::uint8_t, kBufferBytes> buffer_{};
    std::size_t used_ = 0;
};

// The hash input of `entry`, in the layout hash_input() documents, fed to `sink`.
template <class Sink>
void write_hash_input(const AuditEntry& entry, Sink& sink) {
    // Both hash_input() and compute_hash() come through here; entry_hash itself is never part of
    // the input.
    HashInputWriter<Sink> w(sink);
    w.u64(entry.seq);
    w.u64(entry.timestamp_ns);
    // The one-byte event type is widened to four bytes in the input.
    w.u32(static_cast<std::uint32_t>(entry.event_type));
    w.raw(entry.zezuz_id.bytes);
    w.raw(entry.session_id);
    w.raw(entry.previous_hash);
    w.raw(entry.payload);
    // The lineage order here (org last) differs from the field order on purpose: it is the
    // established layout of existing chains.
    if (entry.root_zezuz_id) w.raw(entry.root_zezuz_id->bytes);
    if (entry.parent_zezuz_id) w.raw(entry.parent_zezuz_id->bytes);
    if (entry.team_id) w.text(*entry.team_id);
    if (entry.delegation_reason) w.text(*entry.delegation_reason);
    if (entry.spawned_by_tool) w.text(*entry.spawned_by_tool);
    if (entry.depth) w.u32(*entry.depth);
    if (entry.org_id) w.text(*entry.org_id);
    // The redaction block is written only when there is something in it, so an entry with no
    // findings and no redacted payload hashes like one built without redaction. Example: one
    // finding at offset 10 and no redacted payload gives u32 1, u64 10, the matched text with its
    // length, then byte 0.
    if (!entry.credential_findings.empty() || entry.redacted_payload) {
        w.u32(static_cast<std::uint32_t>(entry.credential_findings.size()));
        for (const auto& finding : entry.credential_findings) {
            w.u64(finding.offset);
            w.text(finding.matched);
        }
        if (entry.redacted_payload) {
            w.u8(1);
            w.text(*entry.redacted_payload);
        } else {
            w.u8(0);
        }
    }
}

}  // namespace

std::string_view to_string(AuditEventType type) {
    const auto index = static_cast<std::size_t>(type);
    // A value outside the table, such as a byte cast from a stored number above 21, is named
    // Unknown instead of reading past the array.
    return index < kEventTypeNames.size() ? kEventTypeNames[index] : std::string_view("Unknown");
}

std::optional<AuditEventType> parse_audit_event_type(std::string_view name) {
    // This is a linear, case-sensitive comparison; no match gives nullopt, which the JSON reader
    // turns into an error.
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
    // seq, previous_hash and entry_hash keep their zero defaults, so the hash is stale until
    // link() runs.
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
    // Both assignments must come before compute_hash(), which covers seq and previous_hash;
    // calling link again recomputes the hash from the new values.
    seq = seq_number;
    previous_hash = previous;
    entry_hash = compute_hash();
}

void AuditChainHead::append(AuditEntry& entry) {
    // link runs before last_hash is replaced, so the entry chains to the preceding entry's hash. A
    // fresh head gives the first entry seq 0 and the default previous hash.
    entry.link(next_seq, last_hash);
    last_hash = entry.entry_hash;
    // At UINT64_MAX, next_seq stays put, so every later entry also gets that number instead of
    // wrapping to 0.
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
    // link comes last, after unchained has set every hashed field.
    entry.link(seq, previous_hash);
    return entry;
}

std::vector<std::uint8_t> AuditEntry::hash_input() const {
    std::vector<std::uint8_t> out;
    // The fixed fields (two u64, the u32 type, two 16-byte ids and the 32-byte previous hash) take
    // 84 bytes. 64 more leave room for small optional parts, and larger ones just grow the vector.
    out.reserve(84 + payload.size() + 64);
    VectorSink sink{out};
    write_hash_input(*this, sink);
    return out;
}

AuditHash AuditEntry::compute_hash() const {
    // Fed piece by piece: the input holds a copy of the payload and the redacted payload, which together can be
    // several times a 4 MiB request.
    DigestSink sink;
    write_hash_input(*this, sink);
    return sink.finish();
}

}  // namespace vl::core
