#pragma once
// Who is calling, as the agent-facing services see it: the verified caller the strict credential interceptor
// attached, the status for a call that arrives without one, and the rule by which a caller's organisation and
// team admit a resource of some organisation and team.

#include <optional>
#include <string>
#include <string_view>

#include "gateway/src/iam/grpc_auth.h"
#include "gateway/src/wire/call.h"

namespace vl::gateway::service {

/// One tenant id of a caller (its team or its organisation) against the same id of a resource: a caller
/// without a value admits only resources without one; a caller with a value admits resources without one
/// and resources with exactly the same value (byte-wise). Resources without a value belong to everyone.
bool tenant_id_admits(const std::optional<std::string>& caller, const std::optional<std::string>& resource);

/// Both ids of a caller against both ids of a resource.
bool tenant_admits(const iam::VerifiedCaller& caller, const std::optional<std::string>& resource_team,
                   const std::optional<std::string>& resource_org);

/// The verified caller of a call, or nullptr when the call carries none.
inline const iam::VerifiedCaller* verified_caller(const wire::Extensions& extensions) {
    return extensions.get<iam::VerifiedCaller>();
}

/// Status 16 with `message`, for an operation reached without a verified caller.
inline wire::Status unauthenticated(std::string_view message) {
    return wire::Status::error(wire::code::kUnauthenticated, std::string(message));
}

/// A status with a code and message, no details or metadata.
inline wire::Status status(int code, std::string message) { return wire::Status::error(code, std::move(message)); }

}  // namespace vl::gateway::service
