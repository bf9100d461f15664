#pragma once
// Base58 text with the Bitcoin alphabet (no 0, O, I, l).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vl::platform {

/// Longest text base58_decode accepts. The conversion is quadratic in the length, so outside
/// input is bounded well above any key or id size (1 KiB of text is ~750 bytes).
inline constexpr std::size_t kBase58MaxDecodeLength = 1024;

/// Base58 of `bytes`; each leading zero byte becomes a leading '1'. Quadratic in the length:
/// meant for keys and ids, not bulk data.
std::string base58_encode(std::span<const std::uint8_t> bytes);

/// Bytes of base58 `text`; each leading '1' becomes a leading zero byte. nullopt for a character
/// outside the alphabet (blanks included) or text longer than kBase58MaxDecodeLength.
/// The empty text decodes to no bytes.
std::optional<std::vector<std::uint8_t>> base58_decode(std::string_view text);

}  // namespace vl::platform
