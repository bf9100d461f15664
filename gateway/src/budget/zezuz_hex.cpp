#include "gateway/src/budget/zezuz_hex.h"

#include <cstdint>

namespace vl::gateway::budget {

namespace {

int nibble(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<core::ZezuzId> hex_to_zezuz_id(std::string_view text, std::string* error) {
    if (text.size() != 32) {
        if (error) *error = "expected 32 hex chars, got " + std::to_string(text.size());
        return std::nullopt;
    }
    core::ZezuzId id;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const int value = nibble(c);
        if (value < 0) {
            if (error) *error = "invalid hex byte: " + std::to_string(static_cast<unsigned>(c));
            return std::nullopt;
        }
        auto& byte = id.bytes[i / 2];
        byte = static_cast<std::uint8_t>(i % 2 == 0 ? value << 4 : byte | value);
    }
    return id;
}

std::string zezuz_id_to_hex(const core::ZezuzId& id) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(32);
    for (std::uint8_t b : id.bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0f]);
    }
    return out;
}

}  // namespace vl::gateway::budget
