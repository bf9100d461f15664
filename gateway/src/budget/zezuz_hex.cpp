#include "gateway/src/budget/zezuz_hex.h"

#include <algorithm>

#include "platform/hex.h"

namespace vl::gateway::budget {

std::optional<core::ZezuzId> hex_to_zezuz_id(std::string_view text, std::string* error) {
    if (text.size() != 32) {
        if (error) *error = "expected 32 hex chars, got " + std::to_string(text.size());
        return std::nullopt;
    }
    if (auto id = core::parse_hex32(text)) return id;
    if (error) {
        // The parse failed on a character; name the first one that is not a hex digit.
        const auto bad = std::find_if_not(text.begin(), text.end(), platform::is_hex_digit);
        if (bad != text.end()) {
            *error = "invalid hex byte: " + std::to_string(static_cast<unsigned>(static_cast<unsigned char>(*bad)));
        }
    }
    return std::nullopt;
}

std::string zezuz_id_to_hex(const core::ZezuzId& id) { return core::to_hex32(id); }

}  // namespace vl::gateway::budget
