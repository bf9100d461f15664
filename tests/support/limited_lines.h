#pragma once
// The captured lines of one rate-limited kind (platform/log_limiter.h): how many were written, and how many calls
// they stand for with their `suppressed` counts. For tests that a flood of calls writes a few lines that still
// count every call.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/log.h"

namespace vl::testing {

struct LimitedLines {
    std::size_t written = 0;       ///< lines of the kind in the capture
    std::uint64_t suppressed = 0;  ///< the sum of their `suppressed` counts

    /// The events the written lines stand for: each itself and those it reports as held back.
    std::uint64_t events() const { return written + suppressed; }
};

/// The lines among `capture`'s whose message is `message`.
inline LimitedLines limited_lines(const platform::log::CaptureForTest& capture, std::string_view message) {
    LimitedLines out;
    const std::string prefix = std::string(message) + " ";
    constexpr std::string_view kCount = " suppressed=";
    for (const std::string& line : capture.lines()) {
        if (line != message && !line.starts_with(prefix)) continue;
        ++out.written;
        // The count is the line's last field.
        const auto at = line.rfind(kCount);
        if (at == std::string::npos) continue;
        std::uint64_t count = 0;
        const char* first = line.data() + at + kCount.size();
        std::from_chars(first, line.data() + line.size(), count);
        out.suppressed += count;
    }
    return out;
}

}  // namespace vl::testing
