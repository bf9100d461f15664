/*
 * Converts bytes to lower-case hex text and back, two digits per byte with the high nibble first.
 */
#include "platform/hex.h"

namespace vl::platform {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.resize(bytes.size() * 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // 0x3f writes '3' from the high nibble, then 'f' from the low one.
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
    // An odd length cannot pair into whole bytes, so it is refused before anything is allocated.
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = hex_digit_value(text[2 * i]);
        const int lo = hex_digit_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // "A7" gives hi 10 and lo 7, so the byte is 0xa7.
        out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
    }
    return out;
}

}  // namespace vl::platform
