#pragma once
// The 16-byte agent identifier and its text forms.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vl::core {

/// Exactly 16 raw bytes naming one agent. Compared and hashed by its bytes; the key of every
/// per-agent map. It has no text form of its own: callers pick one of the helpers below.
struct ZezuzId {
    std::array<std::uint8_t, 16> bytes{};

    auto operator<=>(const ZezuzId&) const = default;
};

/// Lower-case hyphenated UUID text (8-4-4-4-12), 36 characters.
std::string to_uuid_string(const ZezuzId& id);

/// Parses a UUID in any standard text form: hyphenated 8-4-4-4-12, 32 hex digits, either of them
/// in braces, or the hyphenated form after "urn:uuid:"; hex digits in either case. No blanks are
/// trimmed. On failure returns nullopt and, when `error` is given, stores a readable reason there.
std::optional<ZezuzId> parse_uuid(std::string_view text, std::string* error = nullptr);

/// 32 lower-case hex digits.
std::string to_hex32(const ZezuzId& id);

/// Exactly 32 hex digits, either case; nullopt otherwise.
std::optional<ZezuzId> parse_hex32(std::string_view text);

}  // namespace vl::core

template <>
struct std::hash<vl::core::ZezuzId> {
    std::size_t operator()(const vl::core::ZezuzId& id) const noexcept {
        // FNV-1a over the bytes.
        std::uint64_t h = 1469598103934665603ull;
        for (std::uint8_t b : id.bytes) {
            h ^= b;
            h *= 1099511628211ull;
        }
        return static_cast<std::size_t>(h);
    }
};
