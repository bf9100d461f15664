#pragma once
// Hexadecimal text for byte strings.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vl::platform {

/// Lower-case hex of `bytes`, two characters per byte.
std::string hex_encode(std::span<const std::uint8_t> bytes);

/// Bytes of an even-length hex string (either case). nullopt on odd length or a non-hex character.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

}  // namespace vl::platform
