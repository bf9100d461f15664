#pragma once
// UTF-8 validation with a readable reason.

#include <optional>
#include <string>
#include <string_view>

namespace vl::gateway::storage {

/// nullopt when `bytes` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF);
/// otherwise "invalid utf-8 sequence of N bytes from index I" or
/// "incomplete utf-8 byte sequence from index I".
std::optional<std::string> utf8_error(std::string_view bytes);

}  // namespace vl::gateway::storage
