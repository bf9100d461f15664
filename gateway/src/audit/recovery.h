#pragma once
// Recovery of the hash chain from an existing audit file: the hash of the last readable entry
// and the next sequence number. A crash can leave a final line without its line feed (possibly
// cut inside a UTF-8 character); such a fragment is set aside so that later starts are not
// blocked, while a complete line with invalid bytes stops start-up.
//
// The outcome is that of reading the file line by line, in order: every line that ends in a line
// feed must be valid UTF-8 (the first one that is not ends the scan with "stream did not contain
// valid UTF-8"); each line is trimmed of surrounding blanks (" \t\r\n\f\v"); blank lines and lines
// that do not read as entries (core::parse_audit_json) are skipped; the chain head is the last line
// that reads as an entry, whatever its seq. The bytes after the last line feed are never an error:
// when they are valid UTF-8 and read as an entry they are the last line, otherwise a fragment.
//
// The scan does not read it that way, so that start-up takes the same time however long the trail
// is: one pass over the file in large reads checks the UTF-8 of all of it (at memory speed) and finds
// the last line feed; then the lines are walked back from the end and parsed only until one reads as
// an entry, normally the last one. Only the final line, the one being parsed and one read buffer are
// held in memory.

#include <cstddef>
#include <cstdint>
#include <filesystem>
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

/// Bytes per read of the scan (the forward pass and each step of the walk back). Large enough that a
/// read costs little beside the copy, small enough that the bytes just read are still in the cache
/// when they are checked.
inline constexpr std::size_t kAuditScanChunk = std::size_t{1} << 20;

/// Scans `bytes` as the content of an audit file, reading it `chunk_bytes` at a time (at least 1), so
/// that the pieces the file is read in can be chosen; the outcome never depends on them.
std::variant<AuditScan, AuditIoError> scan_audit_text(std::string_view bytes,
                                                      std::size_t chunk_bytes = kAuditScanChunk);

/// Reads the audit file at `path` (a missing file gives zeros). An unterminated final line that
/// reads as an entry is completed with a line feed; any other unterminated final fragment is
/// moved to a sibling "<file>.torn-<nanoseconds>" (mode 0600) and cut from the file, with a
/// warning. An I/O error names its step and the file ("failed to read <path>: <reason>"). Blocks: run
/// it on the blocking pool.
std::variant<AuditScan, AuditIoError> recover_audit_file(const std::filesystem::path& path);

}  // namespace vl::gateway::audit
