#pragma once
// Verification of a whole audit trail: every line an entry, numbered from 0 without a gap, each
// linked to the entry before it and carrying the hash of its own contents. A file may also go on with a
// chain begun before it (its first entry has a seq above 0 and a previous_hash that is not zeros): it is
// then numbered on from that entry. The writer produces
// exactly such a file; a verifier that reads it line by line is what shows it.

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
    core::AuditChainHead head;  ///< the number and previous hash the next entry would get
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
