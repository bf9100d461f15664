#pragma once
// Recovery of the hash chain from an existing audit file: the hash of the last readable entry
// and the next sequence number. A crash can leave a final line without its line feed (possibly
// cut inside a UTF-8 character); such a fragment is set aside so that later starts are not
// blocked, while a complete line with invalid bytes stops start-up.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "core/audit.h"

namespace vl::gateway::audit {

/// A start-up failure of the audit trail (an I/O error, or a line that is not UTF-8).
struct AuditIoError {
    std::error_code code;
    std::string message;

    std::string to_string() const { return message; }
};

/// What a scan of the audit text found.
struct AuditScan {
    core::AuditHash last_hash{};     ///< entry_hash of the last readable entry; zeros when none
    std::uint64_t next_seq = 0;      ///< its seq + 1 (saturating); 0 when none
    std::uint64_t complete_end = 0;  ///< length of the text up to and including its last line feed
    /// The bytes after the last line feed: none, an unterminated line that reads as an entry
    /// (counted above), or a fragment that does not (ignored).
    enum class Tail { None, Entry, Fragment } tail = Tail::None;
    std::string tail_bytes;
};

/// Incremental scan of audit-file bytes. Each line is trimmed of surrounding blanks; blank lines
/// and lines that do not read as entries are skipped; a complete line that is not UTF-8 is an
/// error ("stream did not contain valid UTF-8").
class AuditScanner {
public:
    /// Feeds the next bytes; returns the error of the first bad line, after which the scan is over.
    std::optional<AuditIoError> feed(std::string_view bytes);
    /// Ends the scan and classifies the final unterminated bytes.
    AuditScan finish();

private:
    void take_line(std::string_view line, bool terminated);
    std::optional<AuditIoError> check_line(std::string_view line);

    AuditScan scan_;
    std::string pending_;
    std::uint64_t consumed_ = 0;
    bool failed_ = false;
};

/// Scans `bytes` in one go.
std::variant<AuditScan, AuditIoError> scan_audit_text(std::string_view bytes);

/// Reads the audit file at `path` (a missing file gives zeros). An unterminated final line that
/// reads as an entry is completed with a line feed; any other unterminated final fragment is
/// moved to a sibling "<file>.torn-<nanoseconds>" (mode 0600) and cut from the file, with a
/// warning. Blocks: run it on the blocking pool.
std::variant<AuditScan, AuditIoError> recover_audit_file(const std::filesystem::path& path);

}  // namespace vl::gateway::audit
