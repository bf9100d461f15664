#pragma once
// Recovery of the hash chain from an existing audit file at start-up: the head the next entry follows (its hash and
// the next seq), taken only when it is an entry this start has checked, and the lines after it set aside.
//
// What counts as the head. Lines are the bytes between line feeds, trimmed of surrounding blanks (" \t\r\n\f\v");
// the bytes after the last line feed are a final line too. A line is an *entry* when it is at most
// kMaxAuditLineBytes long, reads as an audit entry (core::parse_audit_json) and its entry_hash is the hash of its
// own content. Entry B *follows* entry A when B.previous_hash is A.entry_hash and B.seq is A.seq + 1. Walking back
// from the end, the entries met are c0 (the last), c1, c2, c3; a line that is not an entry is passed over. An entry
// is *linked* when it follows the entry before it, or when it is the file's first entry (a file may start a chain
// or continue one: its first entry is taken as it is). Then:
//   - the head is c0 when c0 and c1 are linked;
//   - else the head is c1 when c1 and c2 are linked: c0 is a line that does not belong to the chain (forged,
//     repeated, a seq that jumps or goes back). When c0's seq is at most c1's, c0 is set aside with what follows
//     it. When it is past c1's (the lines between were lost, as a power loss can leave an unsynced line as NUL
//     bytes and keep the next, or c0 was put there), the seqs up to c0's are taken already: the chain goes on at
//     c0's seq + 1, linked to c1, and never in this file, which would then break at that seq; start-up leaves the
//     file whole, and the writer moves it aside before its first line goes into a new file at the path (writer.h),
//     so a start that writes nothing leaves the file as it found it and the next start decides the same;
//   - else the chain breaks before its end where nothing says which side is the trail: start-up refuses, naming the
//     file, the byte offset of the first failed link it looked at and what failed;
//   - with no entry at all, there is no head (a new chain starts at seq 0) and every line is set aside.
// A head (or such a c0) whose seq is the largest a seq can be cannot be followed: start-up refuses rather than wrap
// or repeat. So start-up never hands out a seq that an entry it set aside holds. Otherwise every line after the head
// is moved to a sibling "<file>.torn-<nanoseconds>" (mode 0600) and cut from the file,
// logged at warning with the count, the offset and where they went; a head without its line feed gets one. So
// every new line follows a checked entry, and a file that verified before the damage verifies again.
//
// Bounds. The walk back looks at most at kAuditWalkLines lines from the end (back to c2, or c3 when c0 is not
// linked); a file that needs more to decide refuses to start rather than set aside a long stretch of what may be
// the trail. Lines set aside are therefore few, but not necessarily short: they are copied aside by the kernel,
// never held. A line longer than kAuditAnyFormLineBytes is read whole only when it begins as the writer's lines do
// and is at most kMaxAuditLineBytes; any other is not an entry and is walked over in pieces, never held. A
// complete line that is not UTF-8 (anywhere in the file: one pass over it in large reads checks every byte at
// memory speed) refuses start-up with the file and the byte offset; bytes after the last line feed are never such
// an error. So start-up holds one read buffer and one line, whatever the file holds, and its work does not grow
// with the trail's history beyond the one UTF-8 pass.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "core/audit.h"

namespace vl::gateway::audit {

/// A start-up failure of the audit trail (an I/O error, a line that is not UTF-8, a chain that breaks).
struct AuditIoError {
    std::error_code code;
    std::string message;

    std::string to_string() const { return message; }
};

/// The longest line the writer can write. What a caller chooses of an entry comes from one request, which the
/// dispatch takes up to 4 MiB (wire::detail::kMaxDecodedMessageSize); the rest of an entry is bounded by limits.h
/// (ids 256 bytes, texts 4 KiB). One byte of a request takes at most about 100 bytes of the line: 7 as a control
/// character in a text escaped twice (inside the payload string), or, as a byte of a scanned payload matched by a
/// one-character custom credential literal, its finding (about 64 bytes: kind, offset, label) and its label in the
/// redacted copy (17), with room for the built-in kinds' findings over it (each match at least 6 bytes long).
/// 4 MiB x 100 = 400 MiB, under this bound; a longer line is not an entry.
inline constexpr std::size_t kMaxAuditLineBytes = std::size_t{512} << 20;

/// A line up to this long is read as an entry whatever its form (members in any order, the array form). A longer
/// one is read whole only when it begins as the writer begins every line (kAuditWriterLineStart), since only the
/// writer writes entries that long; any other is not an entry and is walked over without being held.
inline constexpr std::size_t kAuditAnyFormLineBytes = std::size_t{1} << 20;
inline constexpr std::string_view kAuditWriterLineStart = "{\"seq\":";

/// Whether a line of `length` bytes that begins with `start` (its first kAuditWriterLineStart.size() bytes, or all
/// of it when shorter) can be an entry, and so is worth reading whole.
bool audit_line_may_be_entry(std::uint64_t length, std::string_view start);

/// The most lines start-up looks at, walking back from the end, to decide the head (see above).
inline constexpr std::size_t kAuditWalkLines = 1024;

/// What a scan of the audit text found.
struct AuditScan {
    core::AuditHash last_hash{};  ///< entry_hash of the head; zeros when there is none
    std::uint64_t next_seq = 0;   ///< the head's seq + 1; 0 when there is none
    bool has_head = false;
    std::uint64_t head_at = 0;    ///< where the head's line starts
    std::uint64_t keep_end = 0;   ///< the bytes kept: the text up to the head's line feed (its end without one)
    std::uint64_t size = 0;       ///< the text's length; [keep_end, size) is set aside
    bool complete_head = false;   ///< the head is the final line, without its line feed: one is added
    std::uint64_t aside_lines = 0;  ///< lines in [keep_end, size), a final one without line feed included
    std::uint64_t lines_walked = 0; ///< lines looked at walking back
    std::size_t max_held = 0;       ///< the most bytes the scan held at once (its buffers)
    /// The last entry does not follow the head and has a later seq (see above): next_seq is past it, the whole text
    /// is kept (keep_end is size) and the chain goes on in a new file. `past_at` is where that entry's line starts.
    bool new_file = false;
    std::uint64_t past_at = 0;
};

/// Bytes per read of the scan (the forward pass and each step of the walk back). Large enough that a read costs
/// little beside the copy, small enough that the bytes just read are still in the cache when they are checked.
inline constexpr std::size_t kAuditScanChunk = std::size_t{1} << 20;

/// Scans `bytes` as the content of an audit file named `name` in errors, reading it `chunk_bytes` at a time (at
/// least 1), so that the pieces the file is read in can be chosen; the outcome never depends on them.
std::variant<AuditScan, AuditIoError> scan_audit_text(std::string_view bytes,
                                                      std::size_t chunk_bytes = kAuditScanChunk,
                                                      std::string_view name = "the audit text");

/// Reads the audit file at `path` (a missing file gives no head) and leaves it ending with its head: the lines
/// after the head moved aside, a missing line feed added (a file whose chain goes on in a new file is left whole,
/// logged at warning). The refusals (see above) and I/O errors name the file ("failed to read <path>: <reason>");
/// on a refusal the file is left as it was. Blocks: run it on the blocking pool.
std::variant<AuditScan, AuditIoError> recover_audit_file(const std::filesystem::path& path);

/// The files set aside beside the trail at `path` ("<file name>.aside-<nanoseconds>": a file a failed sync left, or
/// one found at the path that did not continue the chain) hold seqs that were handed out. A crash can leave the file
/// at the path empty, or holding fewer seqs than such a file (the writer had just left a file whose sync failed), so
/// start-up goes on after the highest of them as well. This is the entry with the highest seq among the last
/// entries of those files, each found walking back from its end over at most kAuditWalkLines lines (a line that is
/// not an entry, a torn last line, is passed over), with the file that holds it; nullopt when there is none. Files
/// moved aside as torn ("<file>.torn-…") are not read: they never hold an entry with a later seq than the head (see
/// above). The cost is a few reads per file set aside, whatever their length. A file that cannot be read is an error
/// naming it (start-up refuses rather than hand out a seq it may hold). Blocks.
struct SetAsideEntry {
    core::AuditEntry entry;
    std::filesystem::path file;
};
std::variant<std::optional<SetAsideEntry>, AuditIoError> last_set_aside_entry(const std::filesystem::path& path);

/// `head`, moved on past `aside` when that holds a later seq: the chain goes on at its seq + 1, linked to it (logged
/// at warning with the file). A file at `path` that holds entries then does not end with the head, and the writer
/// moves it aside before the first new line (writer.h). An error when the seq is the largest a seq can be.
std::variant<core::AuditChainHead, AuditIoError> head_after_set_aside(const core::AuditChainHead& head,
                                                                      const std::optional<SetAsideEntry>& aside,
                                                                      const std::filesystem::path& path);

/// Why the file open as `fd` (`size` bytes long) cannot take the line that follows `head`, or nullopt when it can:
/// it is empty (a file may continue a chain from its first line), or it ends with a line feed and its last line is
/// the entry `head` follows (seq head.next_seq - 1, entry_hash head.last_hash, its hash its own). So the writer
/// never appends where the chain does not continue: after a fragment without a line feed, after another chain's
/// lines, or after lines of this one that the head has passed. Reads the last line only (bounded by
/// kMaxAuditLineBytes, and only a line that may be an entry is read whole). Blocks.
std::optional<std::string> why_not_continued(int fd, std::uint64_t size, const core::AuditChainHead& head);

}  // namespace vl::gateway::audit
