#pragma once
// JSON string literals as the audit trail writes them, for the compact payloads services build.

#include <string>
#include <string_view>

namespace vl::core {

/// Appends `text` as a JSON string literal: quotes, backslashes and control characters escaped, other
/// characters written as they are, and U+FFFD for each byte that starts no valid UTF-8 sequence.
void append_json_string(std::string& out, std::string_view text);

}  // namespace vl::core
