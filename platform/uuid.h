#pragma once
// 128-bit universally unique identifiers (RFC 4122 layout).

#include <array>
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vl::platform {

struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    /// Parses the hyphenated 8-4-4-4-12 form, hex digits in either case. Nothing else is accepted
    /// (no braces, no "urn:uuid:" prefix, no surrounding blanks).
    static std::optional<Uuid> parse(std::string_view text);

    /// Lower-case hyphenated form, 36 characters.
    std::string to_string() const;

    /// Random (version 4) identifier from the operating system's random source.
    static Uuid v4();

    /// Time-ordered (version 7) identifier: the 48-bit Unix time in milliseconds of `at`, then 74 random bits,
    /// so identifiers sort by creation time to the millisecond and two made in the same millisecond differ.
    static Uuid v7(std::chrono::system_clock::time_point at);
    static Uuid v7();

    /// Name-based (version 5, SHA-1) identifier of `name` within namespace `ns`.
    static Uuid v5(const Uuid& ns, std::string_view name);

    /// The predefined namespaces for v5 identifiers.
    static Uuid namespace_dns();
    static Uuid namespace_url();
    static Uuid namespace_oid();
    static Uuid namespace_x500();

    /// The version nibble (4 for v4, 5 for v5, 7 for v7).
    int version() const { return bytes[6] >> 4; }
    bool is_nil() const;

    auto operator<=>(const Uuid&) const = default;
};

}  // namespace vl::platform

template <>
struct std::hash<vl::platform::Uuid> {
    std::size_t operator()(const vl::platform::Uuid& u) const noexcept {
        // FNV-1a over the bytes: cheap, and random ids are already well mixed.
        std::uint64_t h = 1469598103934665603ull;
        for (std::uint8_t b : u.bytes) {
            h ^= b;
            h *= 1099511628211ull;
        }
        return static_cast<std::size_t>(h);
    }
};
