#pragma once
// The gRPC side of the invalidation stream: `Subscribe` opens (or renews) the caller's subscriber in the hub,
// replays what the client has not seen, then streams live events, while a detached task applies the
// client's acknowledgements.

#include "gateway/src/invalidation/hub.h"
#include "gateway/src/limits/limits.h"
#include "gateway/src/limits/quota.h"
#include "gateway/src/wire/services.h"

#include <memory>
#include <string>
#include <string_view>

namespace vl::gateway::invalidation {

/// Status 3 texts of a refused subscription.
inline constexpr std::string_view kStreamClosedBeforeInitial = "stream closed before initial SubscribeRequest";
inline constexpr std::string_view kVelmoraIdRequired = "velmora_id is required";
/// Status 8 text of a new subscriber refused because the hub is at its bound and no subscriber can make
/// room (HubFull): "too many invalidation subscribers: all N have an open stream or unacknowledged events from a
/// stream closed less than G s ago; acknowledge the events you hold or close unused streams, then retry".
std::string hub_full_text(const HubFull& full);
/// Status 8 of a new subscriber refused because its agent keeps as many as it may, each with an open stream
/// (AgentFull): "too many invalidation subscribers kept for this agent (at most N)".
iam::Status agent_full_status(const AgentFull& full);

/// Status 7 text for a subscriber registered to another tenant. Subscribers are keyed by tenant, so another
/// tenant's subscriber can never be named and this answer never arises; the text stays defined for clients
/// that match on it.
inline constexpr std::string_view kRegisteredToDifferentTenant = "velmora_id is registered to a different tenant";

class InvalidationServiceImpl final : public wire::InvalidationService {
public:
    /// `totals.open_streams` is the process-wide bound these streams count against with every other stream.
    explicit InvalidationServiceImpl(std::shared_ptr<InvalidationHub> hub,
                                     const limits::Totals& totals = limits::Totals::create())
        : hub_(std::move(hub)),
          open_streams_(limits::Quota::create(limits::kMaxStreamsPerKind, "open Subscribe streams for this agent",
                                              totals.open_streams)) {}

    /// The first request names the subscriber (`velmora_id`, at most limits::kMaxIdBytes, else status 3) and, in
    /// `initial`, the last sequence number the client has seen; later `ack` requests trim the subscriber's ring. The
    /// stream's tenant is the verified caller's organisation and team, each absent when it registered without it
    /// (both without a verified caller); a new subscriber belongs to the caller's agent. Status 8, when the stream starts and before
    /// its first request is read, for a caller that has limits::kMaxStreamsPerKind of these streams open already
    /// (whether or not their first requests have come) or when the gateway holds limits::kMaxOpenStreams streams;
    /// then, after the first request and with nothing kept, for a new subscriber whose agent keeps
    /// limits::kMaxSubscribersPerAgent each with a stream open (AgentFull), or when the hub is full (HubFull). A
    /// stream opened on a subscriber another agent holds takes it over (see InvalidationHub::subscribe), refused with
    /// AgentFull when the caller is at its bound.
    wire::StreamResult<pb::InvalidationEvent> subscribe(
        wire::Request<wire::InboundStream<pb::SubscribeRequest>> request) override;

private:
    std::shared_ptr<InvalidationHub> hub_;
    const std::shared_ptr<limits::Quota> open_streams_;  // open Subscribe streams per caller
};

}  // namespace vl::gateway::invalidation
