// Fuzzes the audit-file scan used at start-up: any bytes, any read size, against the plain reading; and what
// start-up leaves of a file goes on with a next entry as its head.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gateway/src/audit/recovery.h"
#include "tests/gateway/audit/line_by_line.h"

namespace au = vl::gateway::audit;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t chunk = data[0] % 64 + 1;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

    const auto want = vl::testing::read_line_by_line(text);
    const auto* refused = std::get_if<std::string>(&want);
    for (const std::size_t read_size : {au::kAuditScanChunk, chunk}) {
        auto got = au::scan_audit_text(text, read_size);
        if (const auto* error = std::get_if<au::AuditIoError>(&got)) {
            if (!refused || error->message != *refused) std::abort();
            continue;
        }
        if (refused) std::abort();
        const auto& scan = std::get<au::AuditScan>(got);
        const auto& plain = std::get<au::AuditScan>(want);
        if (scan.has_head != plain.has_head || scan.next_seq != plain.next_seq || scan.last_hash != plain.last_hash ||
            scan.head_at != plain.head_at || scan.keep_end != plain.keep_end || scan.size != plain.size ||
            scan.complete_head != plain.complete_head || scan.aside_lines != plain.aside_lines ||
            scan.lines_walked != plain.lines_walked) {
            std::abort();
        }
    }
    if (refused) return 0;
    const auto& scan = std::get<au::AuditScan>(want);
    if (scan.keep_end > text.size()) std::abort();
    if (scan.has_head && !scan.complete_head && text[scan.keep_end - 1] != '\n') std::abort();

    // What start-up leaves (the lines after the head cut, a line feed added) scans clean to the same head.
    std::string repaired(text.substr(0, scan.keep_end));
    if (scan.complete_head) repaired += '\n';
    auto again = au::scan_audit_text(repaired, chunk);
    if (!std::holds_alternative<au::AuditScan>(again)) std::abort();
    const auto& clean = std::get<au::AuditScan>(again);
    if (clean.keep_end != repaired.size() || clean.aside_lines != 0 || clean.next_seq != scan.next_seq ||
        clean.last_hash != scan.last_hash) {
        std::abort();
    }
    return 0;
}
