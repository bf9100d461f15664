// Fuzzes the audit-file scan used at start-up: any bytes, any read size, against the line-by-line reading.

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
    auto whole = au::scan_audit_text(text);
    auto pieces = au::scan_audit_text(text, chunk);
    if (std::holds_alternative<au::AuditIoError>(whole) != !want) std::abort();
    if (std::holds_alternative<au::AuditIoError>(pieces) != !want) std::abort();
    if (!want) return 0;
    for (const auto* got : {&std::get<au::AuditScan>(whole), &std::get<au::AuditScan>(pieces)}) {
        if (got->next_seq != want->next_seq || got->last_hash != want->last_hash || got->tail != want->tail ||
            got->complete_end != want->complete_end || got->tail_bytes != want->tail_bytes) {
            std::abort();
        }
    }
    const auto& scan = *want;
    if (scan.complete_end > text.size()) std::abort();
    if (scan.complete_end > 0 && text[scan.complete_end - 1] != '\n') std::abort();
    if ((scan.tail == au::AuditScan::Tail::None) != scan.tail_bytes.empty()) std::abort();

    // What start-up leaves behind (fragment cut, entry completed) scans clean to the same chain.
    std::string repaired(text.substr(0, scan.complete_end));
    if (scan.tail == au::AuditScan::Tail::Entry) repaired += scan.tail_bytes + "\n";
    auto again = au::scan_audit_text(repaired, chunk);
    if (!std::holds_alternative<au::AuditScan>(again)) std::abort();
    const auto& clean = std::get<au::AuditScan>(again);
    if (clean.tail != au::AuditScan::Tail::None || clean.next_seq != scan.next_seq ||
        clean.last_hash != scan.last_hash) {
        std::abort();
    }
    return 0;
}
