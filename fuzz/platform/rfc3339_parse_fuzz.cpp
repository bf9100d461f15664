// Parsing arbitrary text must never crash or overflow; whatever parses must format and parse
// back to the same instant.
#include "platform/time_format.h"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto tp = vl::platform::parse_rfc3339(text);
    if (!tp) return 0;
    const auto again = vl::platform::parse_rfc3339(vl::platform::format_rfc3339(*tp, 9));
    if (!again || *again != *tp) std::abort();
    return 0;
}
