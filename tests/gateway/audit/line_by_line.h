#pragma once
// The plain reading of an audit file that start-up's scan must agree with on every file: the whole text split into
// lines in memory, each complete line checked for UTF-8 in order (the first that fails is the refusal), every line
// parsed and its hash checked, then the head chosen from the entries nearest the end as recovery.h states it. The
// scan finds the same by reading back from the end in bounded pieces; this one holds everything, so it is only for
// short files.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/audit.h"
#include "gateway/src/audit/recovery.h"
#include "platform/utf8.h"

namespace vl::testing {

/// The scan of `text`, or the refusal's message.
inline std::variant<gateway::audit::AuditScan, std::string> read_line_by_line(std::string_view text,
                                                                              std::string_view name = "the audit text") {
    namespace au = gateway::audit;
    struct Line {
        std::uint64_t start, end, next;
        bool terminated;
        std::optional<core::AuditEntry> entry;
    };
    std::vector<Line> lines;
    std::size_t at = 0;
    for (std::size_t lf; (lf = text.find('\n', at)) != std::string_view::npos; at = lf + 1) {
        const std::string_view line = text.substr(at, lf - at);
        if (const auto bad = platform::first_invalid_utf8(line); bad != std::string_view::npos) {
            return "stream did not contain valid UTF-8: " + std::string(name) + " at byte " + std::to_string(at + bad);
        }
        lines.push_back({at, lf, lf + 1, true, std::nullopt});
    }
    if (at < text.size()) lines.push_back({at, text.size(), text.size(), false, std::nullopt});
    for (auto& line : lines) {
        std::string_view bytes = text.substr(line.start, line.end - line.start);
        if (!platform::is_valid_utf8(bytes)) continue;
        if (!au::audit_line_may_be_entry(bytes.size(), bytes.substr(0, au::kAuditWriterLineStart.size()))) continue;
        constexpr std::string_view kBlank = " \t\r\n\f\v";
        const auto first = bytes.find_first_not_of(kBlank);
        if (first == std::string_view::npos) continue;
        bytes = bytes.substr(first, bytes.find_last_not_of(kBlank) - first + 1);
        auto parsed = core::parse_audit_json(bytes);
        auto* entry = std::get_if<core::AuditEntry>(&parsed);
        if (entry && entry->entry_hash == entry->compute_hash()) line.entry = std::move(*entry);
    }

    const auto not_following = [](const core::AuditEntry& a, const core::AuditEntry& b) -> std::optional<std::string> {
        if (a.seq == std::numeric_limits<std::uint64_t>::max() || b.seq != a.seq + 1) {
            const std::string expected =
                a.seq == std::numeric_limits<std::uint64_t>::max() ? "none" : std::to_string(a.seq + 1);
            return "seq " + std::to_string(b.seq) + " where " + expected + " was expected";
        }
        if (b.previous_hash != a.entry_hash) return std::string("previous_hash is not the entry_hash of the entry before");
        return std::nullopt;
    };
    // The entries from the last back, each with the number of lines from the end to it.
    std::vector<std::pair<const Line*, std::uint64_t>> seen;
    au::AuditScan scan;
    scan.size = text.size();
    for (std::size_t i = lines.size(); i-- > 0;) {
        const std::size_t needed =
            seen.size() >= 2 && not_following(*seen[1].first->entry, *seen[0].first->entry) ? 4 : 3;
        if (seen.size() >= needed) break;
        if (++scan.lines_walked > au::kAuditWalkLines) {
            return "no audit chain head can be checked within the last " + std::to_string(au::kAuditWalkLines) +
                   " lines of " + std::string(name) + " (from byte " + std::to_string(lines[i].start) +
                   "): too much after the last entries to set aside";
        }
        if (lines[i].entry) seen.emplace_back(&lines[i], scan.lines_walked);
    }
    if (seen.empty()) {
        scan.aside_lines = scan.lines_walked;
        return scan;
    }
    const auto failure = [&](std::size_t i) -> std::optional<std::string> {
        if (i + 1 >= seen.size()) return std::nullopt;
        return not_following(*seen[i + 1].first->entry, *seen[i].first->entry);
    };
    std::size_t head;
    bool past = false;  // the last entry is set aside with a later seq than the head's
    if (!failure(0) && !failure(1)) {
        head = 0;
    } else if (seen.size() >= 2 && !failure(1) && !failure(2)) {
        head = 1;
        past = seen[0].first->entry->seq > seen[1].first->entry->seq;
    } else {
        std::size_t deepest = 0;
        for (std::size_t i = 0; i < 3; ++i) {
            if (failure(i)) deepest = i;
        }
        return "the audit chain breaks before its end in " + std::string(name) + " at byte " +
               std::to_string(seen[deepest].first->start) + ": " + *failure(deepest);
    }
    const Line& line = *seen[head].first;
    const Line& last = *seen[past ? 0 : head].first;  // the chain goes on after its seq
    if (last.entry->seq == std::numeric_limits<std::uint64_t>::max()) {
        return "the audit chain cannot go on after seq " + std::to_string(last.entry->seq) + " in " +
               std::string(name) + " at byte " + std::to_string(last.start);
    }
    scan.has_head = true;
    scan.last_hash = line.entry->entry_hash;
    scan.next_seq = last.entry->seq + 1;
    scan.head_at = line.start;
    if (past) {
        // The file is kept whole; the chain goes on in a new file.
        scan.keep_end = text.size();
        scan.new_file = true;
        scan.past_at = last.start;
        return scan;
    }
    scan.keep_end = line.next;
    scan.complete_head = !line.terminated;
    scan.aside_lines = seen[head].second - 1;
    return scan;
}

}  // namespace vl::testing
