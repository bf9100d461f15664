/*
 * Gives each listed method of the wire services a default body, generated by one macro: a
 * coroutine that takes the method's request unnamed, never reads it, and completes at once with
 * Status::unimplemented(). A unary result and a stream result alike are produced by that single
 * co_return. The macro is undefined at the end, so nothing after these lines can use it.
 */
#include "gateway/src/wire/services.h"

namespace vl::gateway::wire {

// Every default answers status 12 with no message, like a path that names no method.
#define VL_WIRE_UNIMPLEMENTED(Service, Result, op, Req) \
    Result Service::op(Request<Req>) { co_return Status::unimplemented(); }

// Arguments go in the order service, result type, method, request type; the request type is
// wrapped in Request<> by the macro. For example, this line expands to
// `UnaryResult<zezuz_pb::ChallengeResponse>
// ZezuzLifecycleService::request_challenge(Request<zezuz_pb::ChallengeRequest>) { co_return
// Status::unimplemented(); }`. For methods whose request is a stream, Req is given as
// InboundStream<...>, giving Request<InboundStream<...>>. Each signature here must match the
// method as declared in services.h, or the definition will not compile.
VL_WIRE_UNIMPLEMENTED(ZezuzLifecycleService, UnaryResult<zezuz_pb::ChallengeResponse>, request_challenge,
                      zezuz_pb::ChallengeRequest)
VL_WIRE_UNIMPLEMENTED(ZezuzLifecycleService, UnaryResult<zezuz_pb::RegisterResponse>, register_zezuz,
                      zezuz_pb::RegisterRequest)
VL_WIRE_UNIMPLEMENTED(ZezuzLifecycleService, UnaryResult<zezuz_pb::HeartbeatResponse>, heartbeat,
                      zezuz_pb::HeartbeatRequest)
VL_WIRE_UNIMPLEMENTED(ZezuzLifecycleService, UnaryResult<zezuz_pb::DeregisterResponse>, deregister,
                      zezuz_pb::DeregisterRequest)
VL_WIRE_UNIMPLEMENTED(ZezuzLifecycleService, StreamResult<zezuz_pb::ControlCommand>, control_stream,
                      zezuz_pb::ControlStreamRequest)
VL_WIRE_UNIMPLEMENTED(PolicyService, UnaryResult<policy_pb::CheckActionResponse>, check_action,
                      policy_pb::CheckActionRequest)
VL_WIRE_UNIMPLEMENTED(PolicyService, UnaryResult<policy_pb::BatchCheckResponse>, batch_check,
                      policy_pb::BatchCheckRequest)
VL_WIRE_UNIMPLEMENTED(PolicyService, StreamResult<policy_pb::OpControlSignal>, op_control_stream,
                      policy_pb::OpControlSubscribeRequest)
VL_WIRE_UNIMPLEMENTED(SecretsService, UnaryResult<secrets_pb::DispatchToolResponse>, dispatch_tool,
                      secrets_pb::DispatchToolRequest)
VL_WIRE_UNIMPLEMENTED(AuditService, UnaryResult<audit_pb::ReportEventsResponse>, report_events,
                      audit_pb::ReportEventsRequest)
VL_WIRE_UNIMPLEMENTED(AuditService, UnaryResult<audit_pb::StreamEventsResponse>, stream_events,
                      InboundStream<audit_pb::AuditEvent>)
VL_WIRE_UNIMPLEMENTED(ApprovalService, UnaryResult<approval_pb::ListPendingResponse>, list_pending,
                      approval_pb::ListPendingRequest)
VL_WIRE_UNIMPLEMENTED(ApprovalService, UnaryResult<approval_pb::DecideResponse>, decide, approval_pb::DecideRequest)
VL_WIRE_UNIMPLEMENTED(ApprovalService, StreamResult<approval_pb::ApprovalUpdate>, watch_approvals,
                      approval_pb::WatchApprovalsRequest)
VL_WIRE_UNIMPLEMENTED(InvalidationService, StreamResult<invalidation_pb::InvalidationEvent>, subscribe,
                      InboundStream<invalidation_pb::SubscribeRequest>)
VL_WIRE_UNIMPLEMENTED(TopologyService, UnaryResult<topology_pb::GetZezuzTreeResponse>, get_zezuz_tree,
                      topology_pb::GetZezuzTreeRequest)
VL_WIRE_UNIMPLEMENTED(TopologyService, UnaryResult<topology_pb::GetLineageResponse>, get_lineage,
                      topology_pb::GetLineageRequest)
VL_WIRE_UNIMPLEMENTED(TopologyService, UnaryResult<topology_pb::GetTeamMembersResponse>, get_team_members,
                      topology_pb::GetTeamMembersRequest)
VL_WIRE_UNIMPLEMENTED(TopologyService, UnaryResult<topology_pb::ReportEdgeResponse>, report_edge,
                      topology_pb::ReportEdgeRequest)

#undef VL_WIRE_UNIMPLEMENTED

}  // namespace vl::gateway::wire
