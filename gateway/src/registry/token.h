#pragma once
// Credential tokens: handed to an agent at registration and presented on its later calls.

#include <string>
#include <string_view>
#include <variant>

#include "gateway/src/registry/key.h"

namespace vl::gateway::registry {

class ZezuzRegistry;

/// A new token: a random version-4 UUID, 36 lower-case characters in groups 8-4-4-4-12. The 16
/// bytes come from the operating system's random source; if it fails the process stops with
/// "could not retrieve random bytes for uuid: " and the system error.
std::string generate_credential_token();

/// Outcome of a token check.
struct TokenValidation {
    struct NotFound {
        ZezuzKey id;
        bool operator==(const NotFound&) const = default;
    };
    struct Mismatch {
        bool operator==(const Mismatch&) const = default;
    };
    struct Valid {
        bool operator==(const Valid&) const = default;
    };

    std::variant<NotFound, Mismatch, Valid> value;

    bool is_valid() const { return std::holds_alternative<Valid>(value); }
    bool operator==(const TokenValidation&) const = default;
};

/// Compares `presented` with the agent's stored token in time independent of where they differ
/// (lengths are compared first). An empty stored or presented token never authenticates.
TokenValidation validate_token(const ZezuzRegistry& registry, const ZezuzKey& id, std::string_view presented);

}  // namespace vl::gateway::registry
