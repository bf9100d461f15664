/*
 * Maps each Scope to its lower-case name and back; any other text is refused.
 */
#include "auth/scope.h"

namespace vl::auth {

std::string_view to_string(Scope scope) {
    switch (scope) {
        case Scope::Read: return "read";
        case Scope::Write: return "write";
        case Scope::Admin: return "admin";
    }
    // Reached only for a value outside the three enumerators.
    return "read";
}

std::optional<Scope> parse_scope(std::string_view text) {
    if (text == "read") return Scope::Read;
    if (text == "write") return Scope::Write;
    if (text == "admin") return Scope::Admin;
    return std::nullopt;
}

}  // namespace vl::auth
