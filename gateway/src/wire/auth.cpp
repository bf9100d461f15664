#include "gateway/src/wire/auth.h"

#include <string_view>

namespace vl::gateway::wire {

namespace {

/// The call's token-bearing headers, each value in arrival order: the token is read from these alone, so the
/// rest of the request headers are not copied per call.
iam::CallHead to_call_head(const Metadata& metadata) {
    iam::CallHead head;
    for (std::string_view key : {iam::kCredentialTokenKey, iam::kAuthorizationKey}) {
        auto [first, last] = metadata.equal_range(key);
        for (auto it = first; it != last; ++it) head.metadata.add(it->first, it->second);
    }
    return head;
}

void copy_caller(const iam::CallHead& head, Extensions& extensions) {
    if (const auto* caller = head.extensions.get<iam::VerifiedCaller>()) extensions.insert(*caller);
}

}  // namespace

Interceptor strict_auth_interceptor(std::shared_ptr<const registry::ZezuzRegistry> registry) {
    return [check = iam::auth_interceptor(std::move(registry))](const Metadata& metadata,
                                                                Extensions& extensions) -> std::optional<Status> {
        iam::CallHead head = to_call_head(metadata);
        if (auto rejected = check(head)) return Status{rejected->code, rejected->message, {}, {}};
        copy_caller(head, extensions);
        return std::nullopt;
    };
}

Interceptor lenient_auth_interceptor(std::shared_ptr<const registry::ZezuzRegistry> registry) {
    return [attach = iam::optional_auth_interceptor(std::move(registry))](
               const Metadata& metadata, Extensions& extensions) -> std::optional<Status> {
        iam::CallHead head = to_call_head(metadata);
        attach(head);
        copy_caller(head, extensions);
        return std::nullopt;
    };
}

}  // namespace vl::gateway::wire
