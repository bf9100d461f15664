// Decoding arbitrary text must never crash; whatever decodes must encode back to the same text.
#include "platform/base58.h"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto bytes = vl::platform::base58_decode(text);
    if (bytes && vl::platform::base58_encode(*bytes) != text) std::abort();
    return 0;
}
