/*
 * Finds white space, boundary punctuation and UTF-8 character boundaries in raw bytes. Single
 * bytes are judged by the shared class table, and multi-byte white space only by its exact
 * encodings. token_end uses the table to skip ordinary bytes and calls whitespace_len only at a
 * byte that can start a multi-byte space. is_char_boundary depends on utf8_sequence_len, which
 * counts a byte that starts no well-formed sequence as a character of length 1.
 */
#include "security/text_classes.h"
#include "platform/utf8.h"

namespace vl::security::text {
namespace {

constexpr const auto& kTable = kByteClass;

// UTF-8 continuation bytes have the bit form 10xxxxxx.
bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

std::size_t whitespace_len(std::string_view text, std::size_t pos) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    // `left` counts `pos` itself, so b1 and b2 are read only when they exist; a sequence cut off
    // by the text end gives 0.
    const std::size_t left = text.size() - pos;
    const unsigned char b0 = s[pos];
    if (kTable[b0] & kAsciiSpace) return 1;
    // A byte without the lead bit cannot start any multi-byte space recognised below.
    if (!(kTable[b0] & kMultiLead) || left < 2) return 0;
    const unsigned char b1 = s[pos + 1];
    // C2 85 and C2 A0 are the encodings of U+0085 and U+00A0.
    if (b0 == 0xC2) return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;
    if (left < 3) return 0;
    const unsigned char b2 = s[pos + 2];
    switch (b0) {
        case 0xE1:  // U+1680
            return (b1 == 0x9A && b2 == 0x80) ? 3 : 0;
        case 0xE2:
            if (b1 == 0x80) {  // U+2000..U+200A, U+2028, U+2029, U+202F
                return ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) ? 3 : 0;
            }
            return (b1 == 0x81 && b2 == 0x9F) ? 3 : 0;  // U+205F
        case 0xE3:                                      // U+3000
            return (b1 == 0x80 && b2 == 0x80) ? 3 : 0;
        default: return 0;
    }
}

std::size_t boundary_len(std::string_view text, std::size_t pos) {
    // The punctuation bytes are all ASCII, so they never collide with a multi-byte lead.
    if (kTable[static_cast<unsigned char>(text[pos])] & kBoundaryPunct) return 1;
    return whitespace_len(text, pos);
}

std::size_t token_end(std::string_view text, std::size_t pos) { return token_end(text, pos, text.size()); }

std::size_t token_end(std::string_view text, std::size_t pos, std::size_t limit) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    constexpr std::uint16_t kStop = kAsciiSpace | kBoundaryPunct | kMultiLead;
    for (; pos < limit; ++pos) {
        const std::uint16_t c = kTable[s[pos]];
        if (!(c & kStop)) continue;
        // A lead byte stops the scan only when a whole space follows it, so "ab\xC2z" scanned from
        // 0 runs on past the C2, while "ab\xC2\xA0c" stops at 2.
        if ((c & (kAsciiSpace | kBoundaryPunct)) || whitespace_len(text, pos) != 0) return pos;
    }
    return limit;
}

std::size_t utf8_sequence_len(std::string_view text, std::size_t pos) {
    const std::size_t len = platform::utf8_sequence_length(text, pos);
    // Mapping 0 to 1 makes a caller stepping by this length always move forward.
    return len == 0 ? 1 : len;
}

bool is_char_boundary(std::string_view text, std::size_t pos) {
    // Both ends of the text count as boundaries; any offset past the end does not.
    if (pos == 0 || pos >= text.size()) return pos <= text.size();
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    if (!is_continuation(s[pos])) return true;
    // A continuation byte is inside a character only when the nearest lead byte
    // before it starts a well-formed sequence long enough to cover it.
    for (std::size_t back = 1; back <= 3 && back <= pos; ++back) {
        const std::size_t lead = pos - back;
        // In "\xC2\x85\x85", offset 2 looks back 2 bytes to C2, whose sequence is 2 long, so it is
        // a boundary; in "\xE2\x80\x80" the lead's length 3 covers offset 2, so it is not.
        if (!is_continuation(s[lead])) return utf8_sequence_len(text, lead) <= back;
    }
    // With no lead byte within three bytes back, the continuation byte stands alone as a
    // character.
    return true;
}

}  // namespace vl::security::text
