#include "gateway/src/policy/unicode_text.h"

#include <locale.h>
#include <wctype.h>

namespace vl::gateway::policy {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

/// The C.UTF-8 character classes of the C library, created once; null when the
/// locale is not available (only ASCII letters and digits are then known).
locale_t utf8_ctype() {
    static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

}  // namespace

DecodedChar decode_utf8(std::string_view text, std::size_t at) {
    const auto b0 = static_cast<unsigned char>(text[at]);
    if (b0 < 0x80) return {b0, 1};
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; min = 0x80; }
    else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; min = 0x800; }
    else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; min = 0x10000; }
    else return {kReplacement, 1};
    if (at + len > text.size()) return {kReplacement, 1};
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(text[at + k]);
        if (!is_continuation(b)) return {kReplacement, 1};
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kReplacement, 1};
    return {cp, len};
}

bool is_unicode_whitespace(char32_t cp) {
    if (cp >= 0x09 && cp <= 0x0D) return true;
    switch (cp) {
    case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return cp >= 0x2000 && cp <= 0x200A;
    }
}

bool is_unicode_alnum(char32_t cp) {
    if (cp < 0x80) {
        return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
    }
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
