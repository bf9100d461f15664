#pragma once
// The credential-token interceptors of the gateway as dispatch interceptors: the call's metadata goes to the
// authentication code, and the VerifiedCaller it attaches lands in the call's extensions.

#include "gateway/src/iam/grpc_auth.h"
#include "gateway/src/wire/dispatcher.h"

#include <memory>

namespace vl::gateway::wire {

/// Strict: refuses with status 16 when the token is missing or does not resolve (and counts the refusal).
Interceptor strict_auth_interceptor(std::shared_ptr<const registry::ZezuzRegistry> registry);

/// Lenient: attaches the caller when the token resolves; never refuses.
Interceptor lenient_auth_interceptor(std::shared_ptr<const registry::ZezuzRegistry> registry);

}  // namespace vl::gateway::wire
