#pragma once
// Character classes of policy texts, over UTF-8. Invalid UTF-8 bytes decode as
// one replacement character each, which is neither white space nor a letter.

#include <cstddef>
#include <string_view>

namespace vl::gateway::policy {

struct DecodedChar {
    char32_t cp;         ///< the code point (U+FFFD for an invalid byte)
    std::size_t length;  ///< bytes consumed, at least 1
};

/// Decodes the character starting at byte `at` (`at` < text.size()).
DecodedChar decode_utf8(std::string_view text, std::size_t at);

/// The Unicode White_Space property.
bool is_unicode_whitespace(char32_t cp);

/// Unicode letters and digits (alphabetic or numeric characters).
bool is_unicode_alnum(char32_t cp);

/// The text without leading and trailing Unicode white space.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace vl::gateway::policy
