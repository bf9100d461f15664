#pragma once
// Text written as a quoted, escaped string for error messages ("a\"b\n" style).

#include <string>
#include <string_view>

namespace vl::gateway::postgres {

/// The text in double quotes; quotes, backslashes and control characters are escaped
/// (\" \\ \n \r \t \0, others as \u{hex}). Bytes of 0x80 and above pass through.
std::string debug_quote(std::string_view text);

}  // namespace vl::gateway::postgres
