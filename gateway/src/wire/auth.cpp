/*
 * Exposes the iam token interceptors to the wire dispatcher by passing the shared registry on to
 * iam::auth_interceptor or iam::optional_auth_interceptor.
 */
#include "gateway/src/wire/auth.h"

namespace vl::gateway::wire {

Interceptor strict_auth_interceptor(std::shared_ptr<const registry::ZezuzRegistry> registry) {
    return iam::auth_interceptor(std::move(registry));
}

Interceptor lenient_auth_interceptor(std::shared_ptr<const registry::ZezuzRegistry> registry) {
    return iam::optional_auth_interceptor(std::move(registry));
}

}  // namespace vl::gateway::wire
