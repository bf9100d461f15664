#pragma once
// Helpers for reading validator results in tests.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "gateway/src/policy/validator.h"

namespace vl::gateway::policy::testing {

using PathMessage = std::pair<std::string, std::string>;

inline std::vector<PathMessage> errors_of(std::string_view yaml) {
    auto result = PolicyValidator::from_yaml(yaml);
    std::vector<PathMessage> out;
    if (auto* errors = std::get_if<std::vector<ValidationError>>(&result)) {
        for (const auto& e : *errors) out.emplace_back(e.path, e.message);
    }
    return out;
}

/// The accepted document; fails the test (and returns an empty one) when refused.
inline PolicyDocument doc_of(std::string_view yaml) {
    auto result = PolicyValidator::from_yaml(yaml);
    if (auto* errors = std::get_if<std::vector<ValidationError>>(&result)) {
        std::string all;
        for (const auto& e : *errors) all += e.path + ": " + e.message + "\n";
        ADD_FAILURE() << "document refused:\n" << all << "text:\n" << yaml;
        return {};
    }
    return std::get<PolicyDocument>(std::move(result));
}

/// The single "(document)" error of an unreadable text, or "" when there is none.
inline std::string document_error(std::string_view yaml) {
    auto result = PolicyValidator::from_yaml(yaml);
    auto* errors = std::get_if<std::vector<ValidationError>>(&result);
    if (errors == nullptr || errors->size() != 1 || (*errors)[0].path != "(document)") return "";
    return (*errors)[0].message;
}

}  // namespace vl::gateway::policy::testing
