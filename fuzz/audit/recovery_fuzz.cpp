// Fuzzes the audit-file scan used at start-up: any bytes, any chunking.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gateway/src/audit/recovery.h"

namespace au = vl::gateway::audit;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t split = data[0] % (size + 1);
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

    auto whole = au::scan_audit_text(text);
    au::AuditScanner chunked;
    auto error = chunked.feed(text.substr(0, std::min(split, text.size())));
    if (!error) error = chunked.feed(text.substr(std::min(split, text.size())));

    if (std::holds_alternative<au::AuditIoError>(whole)) {
        if (!error) std::abort();  // chunking must not change the verdict
        return 0;
    }
    if (error) std::abort();
    const auto scan = std::get<au::AuditScan>(whole);
    const auto other = chunked.finish();
    if (other.next_seq != scan.next_seq || other.last_hash != scan.last_hash || other.tail != scan.tail ||
        other.complete_end != scan.complete_end) {
        std::abort();
    }
    if (scan.complete_end > text.size()) std::abort();
    if (scan.complete_end > 0 && text[scan.complete_end - 1] != '\n') std::abort();
    if (scan.tail_bytes != text.substr(scan.complete_end)) std::abort();
    if ((scan.tail == au::AuditScan::Tail::None) != scan.tail_bytes.empty()) std::abort();

    // What start-up leaves behind (fragment cut, entry completed) scans clean to the same chain.
    std::string repaired(text.substr(0, scan.complete_end));
    if (scan.tail == au::AuditScan::Tail::Entry) repaired += scan.tail_bytes + "\n";
    auto again = au::scan_audit_text(repaired);
    if (!std::holds_alternative<au::AuditScan>(again)) std::abort();
    const auto& clean = std::get<au::AuditScan>(again);
    if (clean.tail != au::AuditScan::Tail::None || clean.next_seq != scan.next_seq ||
        clean.last_hash != scan.last_hash) {
        std::abort();
    }
    return 0;
}
