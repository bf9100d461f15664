/*
 * Checks the string in one pass, testing each multi-byte sequence's lead and continuation bytes
 * and stopping at the first fault.
 */
#include "gateway/src/storage/utf8.h"

#include <cstdint>

namespace vl::gateway::storage {

std::optional<std::string> utf8_error(std::string_view s) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        std::uint8_t lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            // Only the second byte's range is narrowed: after E0 it must be at least A0 (no
            // overlongs), after ED at most 9F (no surrogates), after F0 at least 90, and after F4
            // at most 8F (nothing past U+10FFFF).
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            // This rejects stray continuation bytes 80–BF, the overlong leads C0 and C1, and
            // F5–FF.
            return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
        }
        for (std::size_t k = 1; k < len; ++k) {
            if (i + k >= n) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
            const std::uint8_t b = p[i + k];
            const std::uint8_t min = k == 1 ? lo : 0x80;
            const std::uint8_t max = k == 1 ? hi : 0xBF;
            if (b < min || b > max) {
                // N is the number of bytes before the bad one. For example, "\xE0\x80" reports
                // "sequence of 1 bytes from index 0".
                return "invalid utf-8 sequence of " + std::to_string(k) + " bytes from index " + std::to_string(i);
            }
        }
        i += len;
    }
    return std::nullopt;
}

}  // namespace vl::gateway::storage
