#include "gateway/src/policy/error.h"

#include "gateway/src/policy/quoted.h"

namespace vl::gateway::policy {

namespace {

std::string display(const InvalidScope& e) {
    return "invalid policy scope " + quoted(e.input) + ": " + e.reason;
}

std::string display(const UnknownVariable& e) {
    std::string out = "unknown variable " + quoted(e.name) + "; valid variables: ";
    for (std::size_t i = 0; i < e.valid.size(); ++i) {
        if (i != 0) out += ", ";
        out += e.valid[i];
    }
    if (e.suggestion) out += "; did you mean " + quoted(*e.suggestion) + "?";
    return out;
}

}  // namespace

std::string PolicyParseError::to_string() const {
    return std::visit([](const auto& e) { return display(e); }, value);
}

}  // namespace vl::gateway::policy
