#pragma once
// The error of the policy text parsers: a scope text that does not parse, or
// an approval expression naming an unknown variable.

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vl::gateway::policy {

struct InvalidScope {
    std::string input;   ///< the whole scope text as passed in
    std::string reason;  ///< one of the fixed reasons of the scope parser
    bool operator==(const InvalidScope&) const = default;
};

struct UnknownVariable {
    std::string name;                       ///< the unknown word
    std::vector<std::string> valid;         ///< known variable names, in listing order
    std::optional<std::string> suggestion;  ///< closest known name, when close enough
    bool operator==(const UnknownVariable&) const = default;
};

/// One of InvalidScope or UnknownVariable; `to_string()` is its display text.
struct PolicyParseError {
    std::variant<InvalidScope, UnknownVariable> value;

    /// "invalid policy scope \"team:\": identifier after ':' must not be empty", or
    /// "unknown variable \"x\"; valid variables: tool, path, ...[; did you mean \"y\"?]".
    std::string to_string() const;
    bool operator==(const PolicyParseError&) const = default;
};

}  // namespace vl::gateway::policy
