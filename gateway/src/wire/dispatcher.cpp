#include "gateway/src/wire/dispatcher.h"

#include <cstring>

namespace vl::gateway::wire {

Interceptor accept_all() {
    return [](const Metadata&, Extensions&) -> std::optional<Status> { return std::nullopt; };
}

ServiceDispatcher::ServiceDispatcher(std::string service_name, std::vector<MethodEntry> methods)
    : name_(std::move(service_name)), prefix_("/" + name_ + "/"), methods_(std::move(methods)) {}

const MethodEntry* ServiceDispatcher::route(std::string_view path) const {
    // Choose by length, then one fixed-length comparison: no hashing and no allocation per call.
    for (const auto& method : methods_) {
        if (method.path.size() == path.size() && std::memcmp(method.path.data(), path.data(), path.size()) == 0) {
            return &method;
        }
    }
    return nullptr;
}

ServiceDispatcher& ServiceDispatcher::max_decoded_message_size(std::optional<std::size_t> limit) {
    max_decoded_ = limit;
    return *this;
}

ServiceDispatcher& ServiceDispatcher::max_encoded_message_size(std::optional<std::size_t> limit) {
    max_encoded_ = limit;
    return *this;
}

ServiceDispatcher make_dispatcher(std::shared_ptr<ZezuzLifecycleService> s) {
    const std::string p = "/velmora.zezuz.v1.ZezuzLifecycleService/";
    using S = ZezuzLifecycleService;
    return ServiceDispatcher("velmora.zezuz.v1.ZezuzLifecycleService",
                             {
                                 unary_method(p + "RequestChallenge", s, &S::request_challenge),
                                 unary_method(p + "Register", s, &S::register_zezuz),
                                 unary_method(p + "Heartbeat", s, &S::heartbeat),
                                 unary_method(p + "Deregister", s, &S::deregister),
                                 server_streaming_method(p + "ControlStream", s, &S::control_stream),
                             });
}

ServiceDispatcher make_dispatcher(std::shared_ptr<PolicyService> s) {
    const std::string p = "/velmora.policy.v1.PolicyService/";
    using S = PolicyService;
    return ServiceDispatcher("velmora.policy.v1.PolicyService",
                             {
                                 unary_method(p + "CheckAction", s, &S::check_action),
                                 unary_method(p + "BatchCheck", s, &S::batch_check),
                                 server_streaming_method(p + "OpControlStream", s, &S::op_control_stream),
                             });
}

ServiceDispatcher make_dispatcher(std::shared_ptr<SecretsService> s) {
    return ServiceDispatcher(
        "velmora.secrets.v1.SecretsService",
        {unary_method("/velmora.secrets.v1.SecretsService/DispatchTool", s, &SecretsService::dispatch_tool)});
}

ServiceDispatcher make_dispatcher(std::shared_ptr<AuditService> s) {
    const std::string p = "/velmora.audit.v1.AuditService/";
    using S = AuditService;
    return ServiceDispatcher("velmora.audit.v1.AuditService",
                             {
                                 unary_method(p + "ReportEvents", s, &S::report_events),
                                 client_streaming_method(p + "StreamEvents", s, &S::stream_events),
                             });
}

ServiceDispatcher make_dispatcher(std::shared_ptr<ApprovalService> s) {
    const std::string p = "/velmora.approval.v1.ApprovalService/";
    using S = ApprovalService;
    return ServiceDispatcher("velmora.approval.v1.ApprovalService",
                             {
                                 unary_method(p + "ListPending", s, &S::list_pending),
                                 unary_method(p + "Decide", s, &S::decide),
                                 server_streaming_method(p + "WatchApprovals", s, &S::watch_approvals),
                             });
}

ServiceDispatcher make_dispatcher(std::shared_ptr<InvalidationService> s) {
    return ServiceDispatcher("velmora.gateway.v1.InvalidationService",
                             {bidirectional_method("/velmora.gateway.v1.InvalidationService/Subscribe", s,
                                                   &InvalidationService::subscribe)});
}

ServiceDispatcher make_dispatcher(std::shared_ptr<TopologyService> s) {
    const std::string p = "/velmora.topology.v1.TopologyService/";
    using S = TopologyService;
    return ServiceDispatcher("velmora.topology.v1.TopologyService",
                             {
                                 unary_method(p + "GetZezuzTree", s, &S::get_zezuz_tree),
                                 unary_method(p + "GetLineage", s, &S::get_lineage),
                                 unary_method(p + "GetTeamMembers", s, &S::get_team_members),
                                 unary_method(p + "ReportEdge", s, &S::report_edge),
                             });
}

}  // namespace vl::gateway::wire
