#pragma once
// The quoted, escaped form of a text inside error and debug messages.

#include <string>
#include <string_view>

namespace vl::platform {

/// The text between double quotes with `"` and `\` escaped by a backslash, newline, carriage
/// return, tab and NUL as \n \r \t \0, other control bytes as \u{hex}; bytes of 0x80 and above
/// pass through unchanged.
std::string debug_quote(std::string_view text);

}  // namespace vl::platform
