#pragma once
// A whole decision path on real parts: a policy cascade on disk, the engine with a budget tracker, the registry,
// the audit writer on a file and SQLite, the approval queue, the op-control publisher, the anomaly detector, and
// the policy service served by the real dispatch on loopback TCP and a Unix socket.

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <boost/asio/co_spawn.hpp>

#include <chrono>
#include <fstream>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gateway/src/approval/escalation.h"
#include "gateway/src/approval/routing_config.h"
#include "gateway/src/audit/writer.h"
#include "gateway/src/budget/tracker.h"
#include "gateway/src/engine/engine.h"
#include "gateway/src/ops/publisher.h"
#include "gateway/src/registry/convert.h"
#include "gateway/src/registry/store.h"
#include "gateway/src/service/policy_service.h"
#include "gateway/src/storage/sqlite_backend.h"
#include "gateway/src/wire/server.h"
#include "platform/runtime.h"
#include "runtime/approval_queue.h"
#include "tests/support/run_on.h"
#include "tests/support/temp_dir.h"

#include "velmora/approval/v1/approval.grpc.pb.h"
#include "velmora/policy/v1/policy.grpc.pb.h"

namespace vl::gateway::service::testing {

namespace fs = std::filesystem;
namespace asio = boost::asio;

/// A registered agent as its requests name it.
struct Agent {
    std::string org, team, did, token;
};

/// A CheckAction of `agent`, with no action context.
inline velmora::policy::v1::CheckActionRequest request_for(const Agent& agent, const std::string& trace = "trace-1") {
    velmora::policy::v1::CheckActionRequest request;
    auto* id = request.mutable_zezuz_id();
    id->set_org_id(agent.org);
    id->set_team_id(agent.team);
    id->set_zezuz_id(agent.did);
    request.set_credential_token(agent.token);
    request.set_trace_id(trace);
    request.set_span_id("span-1");
    request.set_action_type(1);
    return request;
}

/// A CheckAction of `agent` for a tool call.
inline velmora::policy::v1::CheckActionRequest tool_call(const Agent& agent, const std::string& tool,
                                                         const std::string& args = "{}") {
    auto request = request_for(agent);
    auto* call = request.mutable_context()->mutable_tool_call();
    call->set_tool_name(tool);
    call->set_args_json(args);
    return request;
}

struct Answer {
    grpc::Status status;
    velmora::policy::v1::CheckActionResponse response;
};

/// One CheckAction over `stub`, waited for.
inline Answer check(velmora::policy::v1::PolicyService::Stub& stub,
                    const velmora::policy::v1::CheckActionRequest& request,
                    std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + deadline);
    Answer answer;
    answer.status = stub.CheckAction(&context, request, &answer.response);
    return answer;
}

// Global: allow-list, a suspending daily budget of 0.06 USD, redaction, a tool needing approval, a denied tool,
// a rate-limited tool, a rate-limited tool needing approval, file deletion denied. Team "fast" decides approvals with a 1 s time-out; team "strict"
// blocks credentials.
inline constexpr const char* kGlobalPolicy = R"(version: "1"
scope: global
network:
  allowlist:
    - api.example.test
    - "*.corp.test"
budget:
  daily_limit_usd: 0.06
  action_on_exceed: suspend
data:
  credential_action: redact_only
tools:
  deploy:
    allow: true
    requires_approval_if: 'args.env == "prod"'
  forbidden:
    allow: false
  limited:
    allow: true
    limit_per_hour: 1
  gated:
    allow: true
    limit_per_hour: 1
    requires_approval_if: 'args.env == "prod"'
capabilities:
  deny: [file_delete]
approval_timeout_secs: 60
)";

inline constexpr const char* kFastTeamPolicy = R"(version: "1"
scope: team:fast
tools:
  deploy:
    allow: true
    requires_approval_if: 'args.env == "prod"'
approval_timeout_secs: 1
)";

inline constexpr const char* kStrictTeamPolicy = R"(version: "1"
scope: team:strict
data:
  credential_action: block
)";

/// A test double of the approval service's Decide and ListPending over the queue, so that a second gRPC client
/// can decide what the policy service is waiting for.
class QueueApprovalService final : public wire::ApprovalService {
public:
    explicit QueueApprovalService(std::shared_ptr<runtime::ApprovalQueue> queue) : queue_(std::move(queue)) {}

    wire::UnaryResult<wire::approval_pb::ListPendingResponse> list_pending(
        wire::Request<wire::approval_pb::ListPendingRequest>) override {
        wire::approval_pb::ListPendingResponse out;
        for (const auto& view : queue_->list_pending()) *out.add_approvals() = pending_to_proto(view);
        co_return wire::Response<wire::approval_pb::ListPendingResponse>(std::move(out));
    }
    wire::UnaryResult<wire::approval_pb::DecideResponse> decide(
        wire::Request<wire::approval_pb::DecideRequest> request) override {
        using Answer = wire::Result<wire::Response<wire::approval_pb::DecideResponse>>;
        auto converted = decide_request_to_core(request.message);
        if (auto* error = std::get_if<DecideConvertError>(&converted)) {
            co_return Answer(wire::Status{wire::code::kInvalidArgument, error->message(), {}, {}});
        }
        auto& [id, decision] = std::get<0>(converted);
        auto decided = queue_->decide(id, std::move(decision));
        wire::approval_pb::DecideResponse out;
        out.set_success(decided.has_value());
        if (!decided) out.set_message(std::string(runtime::to_string(decided.error())));
        co_return Answer(wire::Response<wire::approval_pb::DecideResponse>(std::move(out)));
    }

private:
    std::shared_ptr<runtime::ApprovalQueue> queue_;
};

/// What differs between the gateways of the tests.
struct DecisionGatewayOptions {
    std::size_t workers = 4;
    std::string global_policy_extra;           ///< appended to the global document (e.g. an `approval:` section)
    bool escalation = false;  ///< the file-backed escalation scheduler, of the gateway's queue (its loop not started)
    std::optional<std::string> routing_file;   ///< the routing file's text, when there is one
    std::uint32_t approval_timeout_secs = 60;  ///< the global document's approval time-out
    bool budget_limit = true;                  ///< false: no daily budget (neither in the policy nor the tracker)
    std::function<void(int)> after_round;      ///< called on the audit writer's thread after each round it writes
    std::function<std::error_code(audit::AuditSyncBy)> sync_fault;  ///< the audit writer's (see AuditWriterOptions)
    std::vector<std::pair<std::string, std::string>> documents;  ///< more policy files (name, text)
    wire::RequestMemorySettings request_memory{};  ///< the bound on requests in progress the dispatch keeps
};

/// A test gateway's gRPC server: its dispatch served on loopback TCP and on a Unix socket in the gateway's folder.
class TestListener {
public:
    void start(wire::DispatchService& dispatch, const fs::path& dir) {
        socket_ = dir / "gateway.sock";
        grpc::ServerBuilder builder;
        builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
        builder.AddListeningPort("unix:" + socket_.string(), grpc::InsecureServerCredentials());
        dispatch.register_on(builder);
        server_ = builder.BuildAndStart();
    }
    /// Stops serving; open calls get five seconds to finish.
    void stop() {
        if (!server_) return;
        server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
        server_.reset();
    }
    std::string tcp_target() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string unix_target() const { return "unix:" + socket_.string(); }
    std::shared_ptr<grpc::Channel> channel(bool unix_socket) const {
        return grpc::CreateChannel(unix_socket ? unix_target() : tcp_target(), grpc::InsecureChannelCredentials());
    }

private:
    fs::path socket_;
    int port_ = 0;
    std::unique_ptr<grpc::Server> server_;
};

class DecisionGateway {
public:
    explicit DecisionGateway(std::size_t workers = 4) : DecisionGateway(DecisionGatewayOptions{workers}) {}

    explicit DecisionGateway(const DecisionGatewayOptions& options) : runtime_(options.workers) {
        runtime_.start();
        blocking_ = std::make_shared<platform::BlockingPool>(2);

        const fs::path policies = dir_.path() / "policies";
        fs::create_directories(policies);
        std::string global = kGlobalPolicy;
        const std::string timeout_line = "approval_timeout_secs: 60";
        global.replace(global.find(timeout_line), timeout_line.size(),
                       "approval_timeout_secs: " + std::to_string(options.approval_timeout_secs));
        const std::string budget_section = "budget:\n  daily_limit_usd: 0.06\n  action_on_exceed: suspend\n";
        if (!options.budget_limit) global.erase(global.find(budget_section), budget_section.size());
        write(policies / "00-global.yaml", global + options.global_policy_extra);
        write(policies / "20-team-fast.yaml", kFastTeamPolicy);
        write(policies / "21-team-strict.yaml", kStrictTeamPolicy);
        for (const auto& [name, text] : options.documents) write(policies / name, text);

        tracker_ = std::make_shared<budget::BudgetTracker>(
            budget::PricingTable::default_table(),
            options.budget_limit ? platform::Decimal::parse("0.06") : std::optional<platform::Decimal>(), std::nullopt,
            budget::PersistedBudget{}, platform::Broadcast<budget::BudgetAlert>::create(64));
        engine::EngineOptions engine_options;
        engine_options.watch = false;
        auto loaded = engine::PolicyEngine::load(policies, tracker_, engine_options);
        engine_ =
            std::shared_ptr<engine::PolicyEngine>(std::get<std::unique_ptr<engine::PolicyEngine>>(std::move(loaded)));
        registry_ = std::make_shared<registry::ZezuzRegistry>();
        engine_->set_registry(registry_);

        storage_ = run([this]() -> asio::awaitable<std::shared_ptr<storage::SqliteBackend>> {
            const std::string db = (dir_.path() / "audit.db").string();
            auto opened = storage::SqliteBackend::open(db, blocking_);
            auto backend = co_await std::move(opened);
            auto migrate = (*backend)->migrate();
            (void)co_await std::move(migrate);
            co_return *backend;
        });
        audit_ = run([this, &options]() -> asio::awaitable<audit::AuditWriterHandle> {
            audit::AuditWriterOptions writer;
            writer.dir = dir_.path() / "audit";
            writer.after_round = options.after_round;
            writer.sync_fault = options.sync_fault;
            auto spawn = audit::spawn_audit_writer(storage_, blocking_, std::move(writer));
            auto started = co_await std::move(spawn);
            co_return std::get<audit::AuditWriterHandle>(std::move(started));
        });

        approvals_ = runtime::ApprovalQueue::create(runtime_.executor());
        detector_ = std::make_shared<anomaly::AnomalyDetector>();
        anomaly_events_ = platform::Broadcast<anomaly::AnomalyEvent>::create(kAnomalyEventCapacity);
        anomaly_receiver_.emplace(anomaly_events_->subscribe());

        service_ = std::make_shared<PolicyServiceImpl>(engine_, registry_, audit_->producer, approvals_);
        service_->attach_anomaly(detector_, anomaly_events_);
        publisher_ = std::make_shared<ops::OpControlPublisher>();
        service_->attach_op_control(publisher_);
        service_->attach_stop(stop_);
        if (options.escalation) {
            auto created = approval::EscalationScheduler::create(
                escalations_file(),
                platform::Broadcast<approval::EscalationEvent>::create(approval::kEscalationBroadcastCapacity),
                std::chrono::hours(1), blocking_, approvals_);
            EXPECT_TRUE(created.has_value());
            if (created) escalations_ = created.value();
        }
        std::shared_ptr<const approval::RoutingConfigStore> routing;
        if (options.routing_file) {
            write(dir_.path() / "approval_routing.json", *options.routing_file);
            routing = PolicyServiceImpl::load_routing_config(dir_.path() / "approval_routing.json");
            EXPECT_NE(routing, nullptr);
        }
        service_->attach_escalation(escalations_, std::move(routing));

        wire::TransportLimits transport;
        transport.request_memory = options.request_memory;
        dispatch_ = std::make_unique<wire::DispatchService>(runtime_.io(), transport);
        dispatch_->add(policy_dispatcher(service_));
        dispatch_->add({wire::make_dispatcher(std::make_shared<QueueApprovalService>(approvals_)), wire::accept_all()});
        listener_.start(*dispatch_, dir_.path());
    }

    ~DecisionGateway() {
        shutdown();
        runtime_.stop();
        // A detached save of the escalation file may still run on the pool; it must finish (and post its
        // completion) while the runtime's context still exists.
        blocking_->join();
        runtime_.join();
    }

    /// What the gateway's stop does first: every decision waiting for a human ends, and any that starts afterwards.
    void stop_waits() { stop_.cancel(); }

    /// Ends the audit writer while the service still holds its producer, as a writer that has exited does.
    void close_audit() {
        audit_->close();
        audit_->stopped.wait();
    }

    /// What the gateway's stop holds once it no longer serves: the audit writer and the policy service's unsettled
    /// spend (see server::close_trail_then_save_budget).
    struct Served {
        audit::AuditWriterHandle audit;
        std::shared_ptr<const UnsettledSpend> unsettled;
    };
    /// Stops serving and lets go of the service, as the gateway's stop does, handing over the rest; the gateway
    /// keeps no audit producer then (the test's own copies aside).
    Served stop_serving() {
        listener_.stop();
        dispatch_.reset();
        Served served{std::move(*audit_), service_->unsettled_spend()};
        service_.reset();
        audit_.reset();
        return served;
    }

    /// Stops serving, lets go of every audit producer and waits until the writer has flushed the file.
    void shutdown() {
        listener_.stop();
        dispatch_.reset();
        if (!audit_) return;
        auto stopped = audit_->stopped;
        service_.reset();
        audit_.reset();
        stopped.wait();
    }

    std::shared_ptr<grpc::Channel> channel(bool unix_socket) const { return listener_.channel(unix_socket); }
    std::string tcp_target() const { return listener_.tcp_target(); }
    std::string unix_target() const { return listener_.unix_target(); }

    /// Registers an agent and returns its credential token.
    std::string register_agent(const std::string& org, const std::string& team, const std::string& did,
                               std::optional<registry::EnforcementMode> mode = std::nullopt) {
        registry::ZezuzRecord record;
        record.zezuz_id = registry::proto_zezuz_id_to_key({org, team, did});
        record.name = did;
        record.credential_token = "token-" + did;
        if (!team.empty()) record.team_id = team;
        if (!org.empty()) record.org_id = org;
        record.enforcement_mode = mode;
        auto registered = registry_->register_zezuz(record);
        EXPECT_TRUE(registered.has_value());
        return record.credential_token;
    }

    fs::path escalations_file() const { return dir_.path() / "pending_escalations.json"; }
    fs::path store_file() const { return dir_.path() / "audit.db"; }
    /// Rows in the store's audit table (after shutdown(), every row the writer stored).
    std::uint64_t stored_audit_rows() {
        return run([this]() -> asio::awaitable<std::uint64_t> {
            auto counting = storage_->count_audit_events({});
            auto counted = co_await std::move(counting);
            co_return counted ? *counted : 0;
        });
    }
    fs::path audit_file() const { return dir_.path() / "audit" / "gateway-default.jsonl"; }

    template <class F>
    auto run(F make) -> typename decltype(make())::value_type {
        return vl::testing::run_on(runtime_.executor(), make());
    }

    const std::shared_ptr<registry::ZezuzRegistry>& registry() const { return registry_; }
    const std::shared_ptr<runtime::ApprovalQueue>& approvals() const { return approvals_; }
    const std::shared_ptr<budget::BudgetTracker>& tracker() const { return tracker_; }
    const std::shared_ptr<anomaly::AnomalyDetector>& detector() const { return detector_; }
    /// The receiver of the anomaly events the service broadcasts (held from the start).
    platform::BroadcastReceiver<anomaly::AnomalyEvent>& anomaly_events() { return *anomaly_receiver_; }
    const std::shared_ptr<PolicyServiceImpl>& service() const { return service_; }
    /// A producer of the gateway's audit writer, as the services hold.
    const audit::AuditProducer& audit_producer() const { return audit_->producer; }
    const std::shared_ptr<ops::OpControlPublisher>& publisher() const { return publisher_; }
    const std::shared_ptr<approval::EscalationScheduler>& escalations() const { return escalations_; }
    platform::Runtime& runtime() { return runtime_; }
    /// The dispatch serving the gateway (null once it stopped serving).
    wire::DispatchService* dispatch() const { return dispatch_.get(); }

private:
    static void write(const fs::path& path, std::string_view text) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }

    vl::testing::TempDir dir_;
    platform::Runtime runtime_;
    std::shared_ptr<platform::BlockingPool> blocking_;
    std::shared_ptr<budget::BudgetTracker> tracker_;
    std::shared_ptr<engine::PolicyEngine> engine_;
    std::shared_ptr<registry::ZezuzRegistry> registry_;
    std::shared_ptr<storage::SqliteBackend> storage_;
    std::optional<audit::AuditWriterHandle> audit_;
    std::shared_ptr<runtime::ApprovalQueue> approvals_;
    std::shared_ptr<anomaly::AnomalyDetector> detector_;
    std::shared_ptr<platform::Broadcast<anomaly::AnomalyEvent>> anomaly_events_;
    std::optional<platform::BroadcastReceiver<anomaly::AnomalyEvent>> anomaly_receiver_;
    platform::CancellationToken stop_;
    std::shared_ptr<PolicyServiceImpl> service_;
    std::shared_ptr<ops::OpControlPublisher> publisher_;
    std::shared_ptr<approval::EscalationScheduler> escalations_;
    std::unique_ptr<wire::DispatchService> dispatch_;
    TestListener listener_;
};

}  // namespace vl::gateway::service::testing
