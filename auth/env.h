#pragma once
// Reading the authentication settings from the process environment.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vl::auth {

/// The variable's value (possibly empty), or nullopt when it is not set.
std::optional<std::string> env_var(const char* name);

/// A decimal unsigned 64-bit number with an optional leading "+": no blanks, no sign "-", no
/// other characters, no overflow. nullopt otherwise (the empty text included).
std::optional<std::uint64_t> parse_plus_u64(std::string_view text);

}  // namespace vl::auth
