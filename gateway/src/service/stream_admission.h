#pragma once
// The places of a server stream taken when the call starts. Its request message comes after its headers and may
// never come; its caller is known from its headers, so its place in its agent's bound and in the gateway's total is
// taken then (wire::ServiceDispatcher::admit), and a call waiting for its request counts like any open stream.

#include <memory>

#include "gateway/src/limits/quota.h"
#include "gateway/src/service/caller_tenant.h"
#include "gateway/src/wire/dispatcher.h"

namespace vl::gateway::service {

/// Takes one of `quota`'s places for the call's verified caller (status 8 at its bound or the total). A call without
/// a verified caller takes nothing: its operation refuses it once its request has come.
inline wire::Admission caller_stream_admission(std::shared_ptr<limits::Quota> quota) {
    return [quota = std::move(quota)](const wire::Extensions& extensions) -> wire::Result<std::shared_ptr<void>> {
        const iam::VerifiedCaller* caller = verified_caller(extensions);
        if (caller == nullptr) return std::shared_ptr<void>();
        auto place = quota->take(caller->zezuz_id);
        if (!place) return std::move(place).error();
        return std::shared_ptr<void>(std::make_shared<limits::Place>(std::move(*place)));
    };
}

}  // namespace vl::gateway::service
