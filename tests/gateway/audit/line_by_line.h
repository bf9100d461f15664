#pragma once
// The plain reading of an audit file that the recovery scan must agree with on every file: line by
// line, in order, each line ended by a line feed checked for UTF-8 (the first that fails is the
// error), trimmed of blanks and parsed; the last line that reads as an entry is the chain head. The
// bytes after the last line feed count as a final line only when they are UTF-8 and read as an
// entry; otherwise they are a fragment. Every line is parsed, so it is slow on a long file.

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "core/audit.h"
#include "gateway/src/audit/recovery.h"
#include "platform/utf8.h"

namespace vl::testing {

/// nullopt when a complete line is not valid UTF-8.
inline std::optional<gateway::audit::AuditScan> read_line_by_line(std::string_view text) {
    using Scan = gateway::audit::AuditScan;
    Scan scan;
    auto take = [&scan](std::string_view line) {
        constexpr std::string_view kBlank = " \t\r\n\f\v";
        const auto first = line.find_first_not_of(kBlank);
        if (first == std::string_view::npos) return false;
        line = line.substr(first, line.find_last_not_of(kBlank) - first + 1);
        auto parsed = core::parse_audit_json(line);
        const auto* entry = std::get_if<core::AuditEntry>(&parsed);
        if (!entry) return false;
        scan.last_hash = entry->entry_hash;
        scan.next_seq = entry->seq == std::numeric_limits<std::uint64_t>::max() ? entry->seq : entry->seq + 1;
        return true;
    };
    std::size_t at = 0;
    for (std::size_t lf; (lf = text.find('\n', at)) != std::string_view::npos; at = lf + 1) {
        const std::string_view line = text.substr(at, lf - at);
        if (!platform::is_valid_utf8(line)) return std::nullopt;
        take(line);
    }
    scan.complete_end = at;
    scan.tail_bytes = std::string(text.substr(at));
    if (!scan.tail_bytes.empty()) {
        const bool entry = platform::is_valid_utf8(scan.tail_bytes) && take(scan.tail_bytes);
        scan.tail = entry ? Scan::Tail::Entry : Scan::Tail::Fragment;
    }
    return scan;
}

}  // namespace vl::testing
