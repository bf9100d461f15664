#pragma once
// What an authenticated HTTP caller may do.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vl::auth {

/// Permission level of an API key or a bearer token.
enum class Scope : std::uint8_t { Read = 0, Write = 1, Admin = 2 };

/// "read", "write" or "admin".
std::string_view to_string(Scope scope);

/// Inverse of to_string (lower case only); nullopt for any other text.
std::optional<Scope> parse_scope(std::string_view text);

/// The error text for a scope that is not one of the three names. The offending text is not
/// repeated, since it may come from a credential.
inline constexpr std::string_view kUnknownScopeText = "unknown scope, expected one of `read`, `write`, `admin`";

}  // namespace vl::auth
