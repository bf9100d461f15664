// Feeds arbitrary bytes to the audit JSON line reader. Every input must come back as an entry or
// an error value; an accepted entry must survive a write/read round trip unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "core/audit.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = vl::core::parse_audit_json(text);
    const auto* entry = std::get_if<vl::core::AuditEntry>(&parsed);
    if (entry == nullptr) return 0;

    // Strings read from JSON are valid UTF-8, so writing them loses nothing.
    const std::string line = vl::core::to_json_line(*entry);
    const auto again = vl::core::parse_audit_json(line);
    const auto* reread = std::get_if<vl::core::AuditEntry>(&again);
    if (reread == nullptr || vl::core::to_json_line(*reread) != line) std::abort();
    return 0;
}
