/*
 * Renders a PolicyParseError as user text: to_string visits the variant and passes the held error
 * to its display overload. That overload quotes names through debug_quote. For an unknown variable
 * it also lists the valid names, separated by commas, and appends a "did you mean" part only when
 * a suggestion is present.
 */
#include "gateway/src/policy/error.h"

#include "platform/debug_quote.h"

namespace vl::gateway::policy {

namespace {

std::string display(const InvalidScope& e) {
    return "invalid policy scope " + platform::debug_quote(e.input) + ": " + e.reason;
}

std::string display(const UnknownVariable& e) {
    std::string out = "unknown variable " + platform::debug_quote(e.name) + "; valid variables: ";
    for (std::size_t i = 0; i < e.valid.size(); ++i) {
        if (i != 0) out += ", ";
        out += e.valid[i];
    }
    if (e.suggestion) out += "; did you mean " + platform::debug_quote(*e.suggestion) + "?";
    return out;
}

}  // namespace

std::string PolicyParseError::to_string() const {
    return std::visit([](const auto& e) { return display(e); }, value);
}

}  // namespace vl::gateway::policy
