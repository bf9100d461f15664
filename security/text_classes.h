#pragma once
// Byte-level character classes used by the scanner's detectors. Everything
// here works on raw bytes: multi-byte characters are recognised by their
// exact UTF-8 encodings, and invalid UTF-8 is treated byte by byte.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vl::security::text {

/// Bits of the per-byte class table.
enum ByteClass : std::uint16_t {
    kAsciiSpace = 1 << 0,     // tab, LF, VT, FF, CR, blank
    kBoundaryPunct = 1 << 1,  // " ' ) , ; ] }
    kMultiLead = 1 << 2,      // first byte of a multi-byte White_Space character
    kDigit = 1 << 3,
    kHex = 1 << 4,
    kBase64 = 1 << 5,      // letters, digits, + - / _
    kSepHex = 1 << 6,      // hex digits, - and :
    kEmailDelim = 1 << 7,  // " ' , ; < (besides white space)
    kDigitRun = 1 << 8,    // digits, blank, hyphen, dot, the two bytes of a non-breaking space
};

namespace detail {
constexpr std::array<std::uint16_t, 256> make_byte_classes() {
    std::array<std::uint16_t, 256> t{};
    for (unsigned char c : {'\t', '\n', '\v', '\f', '\r', ' '}) t[c] |= kAsciiSpace;
    for (unsigned char c : {'"', '\'', ')', ',', ';', ']', '}'}) t[c] |= kBoundaryPunct;
    for (unsigned char c : {0xC2, 0xE1, 0xE2, 0xE3}) t[c] |= kMultiLead;
    for (int c = '0'; c <= '9'; ++c) t[c] |= kDigit | kHex | kBase64 | kSepHex | kDigitRun;
    for (int c = 'a'; c <= 'f'; ++c) t[c] |= kHex | kSepHex;
    for (int c = 'A'; c <= 'F'; ++c) t[c] |= kHex | kSepHex;
    for (int c = 'a'; c <= 'z'; ++c) t[c] |= kBase64;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] |= kBase64;
    for (unsigned char c : {'+', '-', '/', '_'}) t[c] |= kBase64;
    t['-'] |= kSepHex | kDigitRun;
    t[':'] |= kSepHex;
    for (unsigned char c : {' ', '.'}) t[c] |= kDigitRun;
    for (unsigned char c : {0xC2, 0xA0}) t[c] |= kDigitRun;  // U+00A0
    for (unsigned char c : {'"', '\'', ',', ';', '<'}) t[c] |= kEmailDelim;
    return t;
}
}  // namespace detail

/// Class bits of every byte value.
inline constexpr std::array<std::uint16_t, 256> kByteClass = detail::make_byte_classes();

inline std::uint16_t byte_class(unsigned char b) { return kByteClass[b]; }

/// Length in bytes of the Unicode White_Space character starting at `pos`
/// (0 when there is none). `pos` must be < text.size().
std::size_t whitespace_len(std::string_view text, std::size_t pos);

/// Length of the boundary character (white space or one of " ' ) , ; ] })
/// starting at `pos`, 0 when there is none. `pos` must be < text.size().
std::size_t boundary_len(std::string_view text, std::size_t pos);

/// Offset of the first boundary character at or after `pos`, or text.size().
std::size_t token_end(std::string_view text, std::size_t pos);

/// Offset of the first boundary character at or after `pos` and before
/// `limit`, or `limit` when there is none (a character that starts before
/// `limit` counts even when it ends past it). `limit` must be <= text.size().
std::size_t token_end(std::string_view text, std::size_t pos, std::size_t limit);

/// Length of the well-formed UTF-8 sequence starting at `pos`, or 1 when the
/// byte there does not start one (an invalid byte counts as one character).
std::size_t utf8_sequence_len(std::string_view text, std::size_t pos);

/// True when `pos` is a character boundary: 0, text.size(), or a byte that is
/// not inside a well-formed multi-byte sequence started before it.
bool is_char_boundary(std::string_view text, std::size_t pos);

}  // namespace vl::security::text
