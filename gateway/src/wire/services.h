#pragma once
// The seven gRPC service interfaces. Implementations override the operations they serve; an operation left
// alone answers status 12 (unimplemented) with no message, like a path that names no method. Every operation is a
// coroutine on the shared runtime, may run concurrently with any number of others, and completes with a response or a
// status that is sent unchanged.

#include "gateway/src/wire/call.h"
#include "gateway/src/wire/call_state.h"

#include "velmora/approval/v1/approval.pb.h"
#include "velmora/audit/v1/audit.pb.h"
#include "velmora/gateway/v1/invalidation.pb.h"
#include "velmora/policy/v1/policy.pb.h"
#include "velmora/secrets/v1/secrets.pb.h"
#include "velmora/topology/v1/topology.pb.h"
#include "velmora/zezuz/v1/zezuz.pb.h"

namespace vl::gateway::wire {

namespace zezuz_pb = ::velmora::zezuz::v1;
namespace policy_pb = ::velmora::policy::v1;
namespace secrets_pb = ::velmora::secrets::v1;
namespace audit_pb = ::velmora::audit::v1;
namespace approval_pb = ::velmora::approval::v1;
namespace invalidation_pb = ::velmora::gateway::v1;
namespace topology_pb = ::velmora::topology::v1;

/// "velmora.zezuz.v1.ZezuzLifecycleService": registration, heartbeat, deregistration, control stream.
class ZezuzLifecycleService {
public:
    virtual ~ZezuzLifecycleService() = default;
    virtual UnaryResult<zezuz_pb::ChallengeResponse> request_challenge(Request<zezuz_pb::ChallengeRequest>) {
        co_return Status::unimplemented();
    }
    virtual UnaryResult<zezuz_pb::RegisterResponse> register_zezuz(Request<zezuz_pb::RegisterRequest>) {
        co_return Status::unimplemented();
    }
    virtual UnaryResult<zezuz_pb::HeartbeatResponse> heartbeat(Request<zezuz_pb::HeartbeatRequest>) {
        co_return Status::unimplemented();
    }
    virtual UnaryResult<zezuz_pb::DeregisterResponse> deregister(Request<zezuz_pb::DeregisterRequest>) {
        co_return Status::unimplemented();
    }
    virtual StreamResult<zezuz_pb::ControlCommand> control_stream(Request<zezuz_pb::ControlStreamRequest>) {
        co_return Status::unimplemented();
    }
};

/// "velmora.policy.v1.PolicyService": action checks and the op-control stream.
class PolicyService {
public:
    virtual ~PolicyService() = default;
    virtual UnaryResult<policy_pb::CheckActionResponse> check_action(Request<policy_pb::CheckActionRequest>) {
        co_return Status::unimplemented();
    }
    virtual UnaryResult<policy_pb::BatchCheckResponse> batch_check(Request<policy_pb::BatchCheckRequest>) {
        co_return Status::unimplemented();
    }
    virtual StreamResult<policy_pb::OpControlSignal> op_control_stream(Request<policy_pb::OpControlSubscribeRequest>) {
        co_return Status::unimplemented();
    }
};

/// "velmora.secrets.v1.SecretsService": tool dispatch with placeholders filled.
class SecretsService {
public:
    virtual ~SecretsService() = default;
    virtual UnaryResult<secrets_pb::DispatchToolResponse> dispatch_tool(Request<secrets_pb::DispatchToolRequest>) {
        co_return Status::unimplemented();
    }
};

/// "velmora.audit.v1.AuditService": audit ingestion, batched or streamed.
class AuditService {
public:
    virtual ~AuditService() = default;
    virtual UnaryResult<audit_pb::ReportEventsResponse> report_events(Request<audit_pb::ReportEventsRequest>) {
        co_return Status::unimplemented();
    }
    /// The request's message is the inbound stream of events; the operation pulls at its own pace.
    virtual UnaryResult<audit_pb::StreamEventsResponse> stream_events(Request<InboundStream<audit_pb::AuditEvent>>) {
        co_return Status::unimplemented();
    }
};

/// "velmora.approval.v1.ApprovalService": pending approvals, watching and deciding.
class ApprovalService {
public:
    virtual ~ApprovalService() = default;
    virtual UnaryResult<approval_pb::ListPendingResponse> list_pending(Request<approval_pb::ListPendingRequest>) {
        co_return Status::unimplemented();
    }
    virtual UnaryResult<approval_pb::DecideResponse> decide(Request<approval_pb::DecideRequest>) {
        co_return Status::unimplemented();
    }
    virtual StreamResult<approval_pb::ApprovalUpdate> watch_approvals(Request<approval_pb::WatchApprovalsRequest>) {
        co_return Status::unimplemented();
    }
};

/// "velmora.gateway.v1.InvalidationService": the invalidation stream.
class InvalidationService {
public:
    virtual ~InvalidationService() = default;
    /// No response head is sent until this completes. The inbound stream (acknowledgements) stays with the
    /// operation or whatever task it hands it to; the outbound stream is written independently of it.
    virtual StreamResult<invalidation_pb::InvalidationEvent> subscribe(
        Request<InboundStream<invalidation_pb::SubscribeRequest>>) {
        co_return Status::unimplemented();
    }
};

/// "velmora.topology.v1.TopologyService": team members, lineage, trees and edge reports.
class TopologyService {
public:
    virtual ~TopologyService() = default;
    virtual UnaryResult<topology_pb::GetZezuzTreeResponse> get_zezuz_tree(Request<topology_pb::GetZezuzTreeRequest>) {
        co_return Status::unimplemented();
    }
    virtual UnaryResult<topology_pb::GetLineageResponse> get_lineage(Request<topology_pb::GetLineageRequest>) {
        co_return Status::unimplemented();
    }
    virtual UnaryResult<topology_pb::GetTeamMembersResponse> get_team_members(
        Request<topology_pb::GetTeamMembersRequest>) {
        co_return Status::unimplemented();
    }
    virtual UnaryResult<topology_pb::ReportEdgeResponse> report_edge(Request<topology_pb::ReportEdgeRequest>) {
        co_return Status::unimplemented();
    }
};

}  // namespace vl::gateway::wire
