/*
 * Parses the text form of a policy scope into a PolicyScope and hashes scopes for use as keys in
 * unordered containers. from_str accepts the literal `global`, or splits the text into a kind and
 * an id and chooses the alternative from the kind. Every failure goes through invalid, which wraps
 * the whole input and a reason as an InvalidScope error. hash combines the variant's alternative
 * index with a hash of the held id or name, so an Org and a Team with the same text start from
 * different seeds.
 */
#include "gateway/src/policy/scope.h"

#include <functional>

#include "platform/debug_quote.h"

namespace vl::gateway::policy {

namespace {

PolicyParseError invalid(std::string_view input, std::string reason) {
    return PolicyParseError{InvalidScope{std::string(input), std::move(reason)}};
}

std::size_t mix(std::size_t seed, std::size_t h) {
    return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

}  // namespace

std::variant<PolicyScope, PolicyParseError> PolicyScope::from_str(std::string_view text) {
    if (text == "global") return PolicyScope::global();
    // Only the first colon splits, so `org:a:b` gives kind `org` and id `a:b`, while `:x` gives an
    // empty kind and fails as an unknown kind.
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return invalid(text, "expected `global` or `<kind>:<id>`");
    if (colon + 1 == text.size()) return invalid(text, "identifier after ':' must not be empty");
    const std::string_view kind = text.substr(0, colon);
    const std::string_view id = text.substr(colon + 1);
    if (kind == "org") return PolicyScope::org(std::string(id));
    if (kind == "team") return PolicyScope::team(std::string(id));
    if (kind == "tool") return PolicyScope::tool(std::string(id));
    if (kind == "zezuz") {
        std::string error;
        const auto parsed = core::parse_uuid(id, &error);
        if (!parsed) return invalid(text, "zezuz id is not a valid UUID: " + error);
        return PolicyScope::zezuz(*parsed);
    }
    return invalid(text, "unknown scope kind " + platform::debug_quote(kind));
}

std::size_t PolicyScope::hash() const {
    const std::size_t index = value_.index();
    struct Visitor {
        std::size_t operator()(const Global&) const { return 0; }
        std::size_t operator()(const Org& o) const { return std::hash<std::string>{}(o.id); }
        std::size_t operator()(const Team& t) const { return std::hash<std::string>{}(t.id); }
        std::size_t operator()(const Zezuz& z) const { return std::hash<core::ZezuzId>{}(z.id); }
        std::size_t operator()(const Tool& t) const { return std::hash<std::string>{}(t.name); }
    };
    return mix(index, std::visit(Visitor{}, value_));
}

}  // namespace vl::gateway::policy
