/*
 * Builds each service's dispatcher from the schema's generated descriptors. bind_service adapts
 * each operation, then complete_entry fills in its path and memory row and checks its kind and
 * message types against the schema. After that, check_all_bound requires every schema method to be
 * bound exactly once. Any mismatch prints one line to stderr and aborts during start-up, so a
 * running dispatcher always has a consistent table. The dispatcher also provides exact-path
 * routing and chained setters for admissions, raw checks and message size limits.
 */
#include "gateway/src/wire/dispatcher.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "velmora/approval/v1/approval.grpc.pb.h"
#include "velmora/audit/v1/audit.grpc.pb.h"
#include "velmora/gateway/v1/invalidation.grpc.pb.h"
#include "velmora/policy/v1/policy.grpc.pb.h"
#include "velmora/secrets/v1/secrets.grpc.pb.h"
#include "velmora/topology/v1/topology.grpc.pb.h"
#include "velmora/zezuz/v1/zezuz.grpc.pb.h"

namespace vl::gateway::wire {

// The returned interceptor ignores the metadata and adds no extensions.
Interceptor accept_all() {
    return [](const Metadata&, Extensions&) -> std::optional<Status> { return std::nullopt; };
}

ServiceDispatcher::ServiceDispatcher(std::string service_name, std::vector<MethodEntry> methods)
    : name_(std::move(service_name)), prefix_("/" + name_ + "/"), methods_(std::move(methods)) {}

// The scan is linear in bind order and stops at the first match; check_all_bound keeps paths
// unique, so at most one entry can match.
const MethodEntry* ServiceDispatcher::route(std::string_view path) const {
    // Choose by length, then one fixed-length comparison: no hashing and no allocation per call.
    for (const auto& method : methods_) {
        if (method.path.size() == path.size() && std::memcmp(method.path.data(), path.data(), path.size()) == 0) {
            return &method;
        }
    }
    return nullptr;
}

ServiceDispatcher& ServiceDispatcher::admit(std::string_view method, Admission admission) {
    const std::string path = prefix_ + std::string(method);
    for (auto& entry : methods_) {
        // The name is joined to the prefix, so admit("WatchApprovals") looks for
        // "/velmora.approval.v1.ApprovalService/WatchApprovals"; server-streaming methods qualify
        // too, and a second call replaces the earlier admission.
        if (entry.path == path && entry.kind != MethodKind::Unary) {
            entry.admit = std::move(admission);
            return *this;
        }
    }
    std::fprintf(stderr, "method table broken: no streaming method %s to admit calls of\n", path.c_str());
    std::abort();
}

ServiceDispatcher& ServiceDispatcher::check_raw(std::string_view method, RawCheck check) {
    const std::string path = prefix_ + std::string(method);
    for (auto& entry : methods_) {
        // Only unary and server-streaming methods pass, because they carry a single request
        // message that is read whole before decoding.
        if (entry.path == path && !entry.streaming_request()) {
            entry.check_raw = std::move(check);
            return *this;
        }
    }
    std::fprintf(stderr, "method table broken: no method %s with one request message to check\n", path.c_str());
    std::abort();
}

// Passing nullopt removes the default 4194304-byte inbound limit rather than restoring it.
ServiceDispatcher& ServiceDispatcher::max_decoded_message_size(std::optional<std::size_t> limit) {
    max_decoded_ = limit;
    return *this;
}

ServiceDispatcher& ServiceDispatcher::max_encoded_message_size(std::optional<std::size_t> limit) {
    max_encoded_ = limit;
    return *this;
}

namespace detail {

namespace {

[[noreturn]] void broken_table(const std::string& what) {
    std::fprintf(stderr, "method table broken: %s\n", what.c_str());
    std::abort();
}

// The two streaming flags map to four kinds: client-only gives ClientStreaming, server-only gives
// ServerStreaming, both give Bidirectional, and neither gives Unary.
MethodKind kind_of(const google::protobuf::MethodDescriptor& method) {
    if (method.client_streaming()) {
        return method.server_streaming() ? MethodKind::Bidirectional : MethodKind::ClientStreaming;
    }
    return method.server_streaming() ? MethodKind::ServerStreaming : MethodKind::Unary;
}

}  // namespace

const google::protobuf::ServiceDescriptor& service_descriptor(std::string_view full_name) {
    // The generated pool returns null for a service whose generated code is not linked into the
    // binary.
    const auto* found = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(std::string(full_name));
    if (found == nullptr) broken_table("no service " + std::string(full_name) + " in the schema");
    return *found;
}

void complete_entry(MethodEntry& entry, const google::protobuf::ServiceDescriptor& service, std::string_view name,
                    const google::protobuf::Descriptor* response) {
    const auto* method = service.FindMethodByName(std::string(name));
    if (method == nullptr) broken_table("no method " + std::string(name) + " in " + service.full_name());
    // Descriptors are compared by pointer, and in the generated pool each type has exactly one, so
    // an operation taking a different request type than the schema method declares aborts here.
    if (kind_of(*method) != entry.kind || method->input_type() != entry.prototype->GetDescriptor() ||
        method->output_type() != response) {
        broken_table("the operation of " + method->full_name() + " does not match its schema");
    }
    // Built from the schema, not from the binding, so the letter case of the path always matches
    // the schema.
    entry.path = "/" + service.full_name() + "/" + method->name();
    // The memory row is looked up by the finished path, so it must be set after the path is.
    entry.memory = method_memory(entry.path);
    if (entry.memory == nullptr) broken_table("no memory cost for " + method->full_name() + " (request_memory.cpp)");
}

void check_all_bound(const google::protobuf::ServiceDescriptor& service, const std::vector<MethodEntry>& entries) {
    // Names bound that are absent from the schema have already aborted in complete_entry, so only
    // missing or repeated bindings remain to be caught here.
    for (int i = 0; i < service.method_count(); ++i) {
        const std::string path = "/" + service.full_name() + "/" + service.method(i)->name();
        const auto bound =
            std::count_if(entries.begin(), entries.end(), [&](const MethodEntry& entry) { return entry.path == path; });
        // A count of 0 means the method was never bound; a count of 2 or more means it was bound
        // repeatedly.
        if (bound != 1) broken_table(service.method(i)->full_name() + " bound " + std::to_string(bound) + " times");
    }
}

}  // namespace detail

// The one table of the gateway's methods: the schema's name of each method and the operation serving it. Paths,
// call kinds and message types come from the generated descriptors.

ServiceDispatcher make_dispatcher(std::shared_ptr<ZezuzLifecycleService> s) {
    using S = ZezuzLifecycleService;
    // Each name passed here must be a method of the named service, and the list must cover all of
    // them, or start-up aborts.
    return bind_service(std::move(s), zezuz_pb::ZezuzLifecycleService::service_full_name(),
                        method("RequestChallenge", &S::request_challenge), method("Register", &S::register_zezuz),
                        method("Heartbeat", &S::heartbeat), method("Deregister", &S::deregister),
                        method("ControlStream", &S::control_stream));
}

ServiceDispatcher make_dispatcher(std::shared_ptr<PolicyService> s) {
    using S = PolicyService;
    return bind_service(std::move(s), policy_pb::PolicyService::service_full_name(),
                        method("CheckAction", &S::check_action), method("BatchCheck", &S::batch_check),
                        method("OpControlStream", &S::op_control_stream));
}

ServiceDispatcher make_dispatcher(std::shared_ptr<SecretsService> s) {
    using S = SecretsService;
    return bind_service(std::move(s), secrets_pb::SecretsService::service_full_name(),
                        method("DispatchTool", &S::dispatch_tool));
}

ServiceDispatcher make_dispatcher(std::shared_ptr<AuditService> s) {
    using S = AuditService;
    return bind_service(std::move(s), audit_pb::AuditService::service_full_name(),
                        method("ReportEvents", &S::report_events), method("StreamEvents", &S::stream_events));
}

ServiceDispatcher make_dispatcher(std::shared_ptr<ApprovalService> s) {
    using S = ApprovalService;
    return bind_service(std::move(s), approval_pb::ApprovalService::service_full_name(),
                        method("ListPending", &S::list_pending), method("Decide", &S::decide),
                        method("WatchApprovals", &S::watch_approvals));
}

ServiceDispatcher make_dispatcher(std::shared_ptr<InvalidationService> s) {
    using S = InvalidationService;
    // With a single binding, this service's schema must have exactly one method for
    // check_all_bound to pass.
    return bind_service(std::move(s), invalidation_pb::InvalidationService::service_full_name(),
                        method("Subscribe", &S::subscribe));
}

ServiceDispatcher make_dispatcher(std::shared_ptr<TopologyService> s) {
    using S = TopologyService;
    // The order of the bindings here becomes the order methods() reports.
    return bind_service(std::move(s), topology_pb::TopologyService::service_full_name(),
                        method("GetZezuzTree", &S::get_zezuz_tree), method("GetLineage", &S::get_lineage),
                        method("GetTeamMembers", &S::get_team_members), method("ReportEdge", &S::report_edge));
}

}  // namespace vl::gateway::wire
