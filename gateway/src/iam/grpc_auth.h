#pragma once
// Authentication of gRPC callers by the credential token the registry issued at registration.
//
// The strict interceptor refuses calls without a token that names a registered agent; the lenient
// one attaches the caller when it can and never refuses. Both put a VerifiedCaller into the call's
// extensions, where the service operations read it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/identity.h"
#include "gateway/src/iam/call.h"
#include "gateway/src/registry/key.h"

namespace vl::gateway::registry {
class ZezuzRegistry;
}

namespace vl::gateway::iam {

/// Metadata keys that carry the token.
inline constexpr std::string_view kCredentialTokenKey = "x-vl-credential-token";
inline constexpr std::string_view kAuthorizationKey = "authorization";
/// Counter of refused calls, labelled reason = "missing" | "invalid".
inline constexpr std::string_view kRejectedMetric = "vl_grpc_auth_rejected_total";

/// The agent behind a call, as registered at the time of the call.
struct VerifiedCaller {
    registry::ZezuzKey zezuz_id{};  ///< the registry key of the token's holder
    std::optional<std::string> team_id;
    std::optional<std::string> org_id;

    /// The registry key as a lower-case hyphenated UUID (36 characters).
    std::string zezuz_id_str() const;
    bool operator==(const VerifiedCaller&) const = default;
};

/// The token of a call: a non-blank "x-vl-credential-token" (trimmed) wins; otherwise
/// "authorization" with the scheme "Bearer " or "bearer " and a non-blank rest (trimmed). Values
/// with bytes outside visible ASCII and tab are ignored.
std::optional<std::string> extract_token(const Metadata& metadata);

/// The registered agent holding `token`, with its team and organisation; nullopt when the token
/// or its agent is unknown. The agent's status is not consulted.
std::optional<VerifiedCaller> resolve_caller(const registry::ZezuzRegistry& registry, std::string_view token);

/// The strict interceptor. Returns nullopt (the call proceeds, caller attached to `extensions`) or the
/// status to answer with: 16 "missing credential token" / 16 "invalid credential token", each counted.
class AuthInterceptor {
public:
    explicit AuthInterceptor(std::shared_ptr<const registry::ZezuzRegistry> registry);
    std::optional<Status> operator()(const Metadata& metadata, Extensions& extensions) const;

private:
    std::shared_ptr<const registry::ZezuzRegistry> registry_;
};

/// The lenient interceptor: attaches the caller when the token resolves; never refuses, counts
/// or logs (it returns nullopt always, to share the strict one's signature).
class OptionalAuthInterceptor {
public:
    explicit OptionalAuthInterceptor(std::shared_ptr<const registry::ZezuzRegistry> registry);
    std::optional<Status> operator()(const Metadata& metadata, Extensions& extensions) const;

private:
    std::shared_ptr<const registry::ZezuzRegistry> registry_;
};

AuthInterceptor auth_interceptor(std::shared_ptr<const registry::ZezuzRegistry> registry);
OptionalAuthInterceptor optional_auth_interceptor(std::shared_ptr<const registry::ZezuzRegistry> registry);

}  // namespace vl::gateway::iam
