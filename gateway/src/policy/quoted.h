#pragma once
// Quoted form of a text in user-facing messages: between double quotes, with
// '"', '\\' and control characters escaped by a backslash.

#include <string>
#include <string_view>

namespace vl::gateway::policy {

/// "\"team:\"" for team: ; newline → \n, tab → \t, carriage return → \r,
/// other control bytes → \u{XX}. Non-ASCII bytes are kept as they are.
std::string quoted(std::string_view text);

}  // namespace vl::gateway::policy
