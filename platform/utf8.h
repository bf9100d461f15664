#pragma once
// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.

#include <cstddef>
#include <string>
#include <string_view>

namespace vl::platform {

/// Length (1 to 4) of the well-formed UTF-8 sequence that starts at `text[i]`, or 0 when the bytes
/// from `i` on do not start one. `i` must be inside `text`.
inline std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) return 1;
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;  // overlong
        if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;  // overlong
        if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    if (text.size() - i < len) return 0;
    if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < len; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    }
    return len;
}

/// One decoded character: its code point and the length of its sequence (0 when none starts there).
struct Utf8CodePoint {
    char32_t value = 0;
    std::size_t length = 0;
};

/// Decodes the well-formed sequence that starts at `text[i]`; length 0 (value 0) when the bytes from
/// `i` on do not start one. `i` must be inside `text`.
inline Utf8CodePoint decode_utf8_at(std::string_view text, std::size_t i) {
    const std::size_t length = utf8_sequence_length(text, i);
    if (length == 0) return {};
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (length == 1) return {b0, 1};
    // The lead byte keeps 7 - length payload bits; each continuation byte adds six.
    char32_t cp = b0 & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    return {cp, length};
}

/// Index of the first byte that starts no well-formed sequence, or npos when all of `text` is valid.
inline std::size_t first_invalid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t len = utf8_sequence_length(text, i);
        if (len == 0) return i;
        i += len;
    }
    return std::string_view::npos;
}

inline bool is_valid_utf8(std::string_view text) { return first_invalid_utf8(text) == std::string_view::npos; }

/// `text` with every ill-formed part replaced by U+FFFD: each maximal prefix of a sequence that cannot be
/// completed becomes one replacement character, as the Unicode standard recommends.
inline std::string to_utf8_lossy(std::string_view text) {
    if (is_valid_utf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t len = utf8_sequence_length(text, i);
        if (len != 0) {
            out.append(text.substr(i, len));
            i += len;
            continue;
        }
        // Swallow the lead byte and whatever continuation bytes could still have completed it.
        const auto b0 = static_cast<unsigned char>(text[i]);
        std::size_t want = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            want = 1;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            want = 2;
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            want = 3;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        }
        std::size_t j = i + 1;
        for (std::size_t k = 0; k < want && j < text.size(); ++k, ++j) {
            const auto b = static_cast<unsigned char>(text[j]);
            const bool ok = k == 0 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
            if (!ok) break;
        }
        out.append("\xEF\xBF\xBD");
        i = j;
    }
    return out;
}

/// The longest prefix of `text` of at most `max_bytes` bytes that does not end inside a multi-byte sequence
/// (for well-formed text).
inline std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

}  // namespace vl::platform
