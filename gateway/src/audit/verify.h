#pragma once
// Verification of a whole audit trail: every line an entry, numbered without a gap, each linked to
// the entry before it and carrying the hash of its own contents. The writer produces exactly such a
// file; a verifier that reads it line by line is what shows it.
//
// A file normally begins the chain (seq 0, a previous_hash of zeros). It may also take the chain up
// where an earlier file of the trail left off: when the file was moved away while the gateway ran,
// the gateway went on in a new file whose first entry has the next seq and the hash of the last
// entry of the old one. Such a file verifies on its own, and the summary says where it begins
// (`start`); that the old file ends there is for whoever holds both to check (the old file's
// summary `head` is the new one's `start`).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/audit.h"

namespace vl::gateway::audit {

/// A trail that verified: how many entries it holds and where its chain ends.
struct AuditChainSummary {
    std::uint64_t entries = 0;
    core::AuditChainHead head;   ///< the number and previous hash the next entry would get
    core::AuditChainHead start;  ///< the number and previous hash the first entry took ({0, zeros}: none before)
};

/// Where a trail stops verifying: the 1-based line (0 when the file could not be read) and why.
struct AuditChainBreak {
    std::uint64_t line = 0;
    std::string reason;

    std::string to_string() const;
};

using AuditVerifyResult = std::variant<AuditChainSummary, AuditChainBreak>;

/// Incremental verification of audit-file bytes, fed in pieces of any size.
class AuditChainVerifier {
public:
    /// Feeds the next bytes; returns the first break, after which further input is ignored.
    std::optional<AuditChainBreak> feed(std::string_view bytes);
    /// Ends the input: a final line without its line feed is a break.
    AuditVerifyResult finish();

private:
    std::optional<AuditChainBreak> take_line(std::string_view line);

    AuditChainSummary summary_;
    std::string pending_;
    std::optional<AuditChainBreak> broken_;
};

/// Verifies `text`, the whole contents of an audit file.
AuditVerifyResult verify_audit_chain(std::string_view text);

/// Verifies the audit file at `path` from its first line to its last. Blocks: reads the file.
AuditVerifyResult verify_audit_file(const std::filesystem::path& path);

}  // namespace vl::gateway::audit
