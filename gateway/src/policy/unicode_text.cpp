/*
 * Classifies and trims UTF-8 policy text by code point. decode_utf8 turns a failed decode into one
 * replacement character that consumes a single byte, so every loop over the text keeps advancing.
 * is_unicode_whitespace matches a fixed set of code points. is_unicode_alnum answers ASCII itself
 * and passes other code points to the C library's C.UTF-8 classes, which are opened once.
 */
#include "gateway/src/policy/unicode_text.h"

#include <locale.h>
#include <wctype.h>

#include "platform/utf8.h"

namespace vl::gateway::policy {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

/// The C.UTF-8 character classes of the C library, created once; null when the
/// locale is not available (only ASCII letters and digits are then known).
locale_t utf8_ctype() {
    static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

}  // namespace

DecodedChar decode_utf8(std::string_view text, std::size_t at) {
    const platform::Utf8CodePoint decoded = platform::decode_utf8_at(text, at);
    if (decoded.length == 0) return {kReplacement, 1};
    return {decoded.value, decoded.length};
}

bool is_unicode_whitespace(char32_t cp) {
    if (cp >= 0x09 && cp <= 0x0D) return true;
    switch (cp) {
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000: return true;
        default: return cp >= 0x2000 && cp <= 0x200A;
    }
}

bool is_unicode_alnum(char32_t cp) {
    if (cp < 0x80) {
        return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
    }
    // The replacement character stands in for invalid bytes, which must not count as letters
    // whatever the locale reports.
    if (cp == kReplacement) return false;
    const locale_t loc = utf8_ctype();
    if (loc == static_cast<locale_t>(nullptr)) return false;
    return iswalnum_l(static_cast<wint_t>(cp), loc) != 0;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const DecodedChar c = decode_utf8(text, begin);
        if (!is_unicode_whitespace(c.cp)) break;
        begin += c.length;
    }
    // end only moves past a character that is not white space, so for " a b " begin is 1, end
    // becomes 4 and the result is "a b".
    std::size_t end = begin;
    std::size_t scan = begin;
    while (scan < text.size()) {
        const DecodedChar c = decode_utf8(text, scan);
        scan += c.length;
        if (!is_unicode_whitespace(c.cp)) end = scan;
    }
    return text.substr(begin, end - begin);
}

}  // namespace vl::gateway::policy
