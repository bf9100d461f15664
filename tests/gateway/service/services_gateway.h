#pragma once
// The agent-facing services on real parts: the registry, the approval queue with both escalation schedulers (a
// JSON file and a SQLite database), the audit writer on a file, the edge repository, a secrets store, the
// invalidation hub, the lifecycle service, and the policy service over the decision path's test policies with an
// op-control publisher, all sharing one set of totals as in the gateway; served
// by the real dispatch behind their credential interceptors on loopback TCP and a Unix socket.
// With `store_audit_rows` the audit writer also stores rows in a SQLite file, as the gateway's does.

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "decision_gateway.h"
#include "gateway/src/approval/db_escalation.h"
#include "gateway/src/approval/escalation.h"
#include "gateway/src/approval/interfaces.h"
#include "gateway/src/audit/writer.h"
#include "gateway/src/edges/repo.h"
#include "gateway/src/invalidation/hub.h"
#include "gateway/src/invalidation/service.h"
#include "gateway/src/lifecycle/lifecycle_service.h"
#include "gateway/src/registry/convert.h"
#include "gateway/src/registry/store.h"
#include "gateway/src/secrets/store.h"
#include "gateway/src/service/approval_service.h"
#include "gateway/src/service/audit_service.h"
#include "gateway/src/service/secrets_service.h"
#include "gateway/src/service/topology_service.h"
#include "gateway/src/storage/sqlite_pool.h"
#include "gateway/src/wire/auth.h"
#include "gateway/src/wire/server.h"
#include "platform/runtime.h"
#include "runtime/approval_queue.h"
#include "tests/support/run_on.h"
#include "tests/support/temp_dir.h"

#include "velmora/approval/v1/approval.grpc.pb.h"
#include "velmora/audit/v1/audit.grpc.pb.h"
#include "velmora/gateway/v1/invalidation.grpc.pb.h"
#include "velmora/secrets/v1/secrets.grpc.pb.h"
#include "velmora/topology/v1/topology.grpc.pb.h"

namespace vl::gateway::service::testing {

namespace fs = std::filesystem;
namespace asio = boost::asio;

/// One registered agent as the tests name it.
struct TestAgent {
    std::string org, team, did, token;
    registry::ZezuzKey key{};

    /// The wire agent id message.
    velmora::common::v1::ZezuzId wire_id() const {
        velmora::common::v1::ZezuzId id;
        id.set_org_id(org);
        id.set_team_id(team);
        id.set_zezuz_id(did);
        return id;
    }
    std::string hex() const { return core::to_hex32(key.bytes()); }
};

struct ServicesGatewayOptions {
    std::size_t workers = 4;
    /// Shared by every service, as in the gateway.
    limits::Totals totals = limits::Totals::create();
    invalidation::HubOptions hub;
    std::uint32_t approval_timeout_secs = 60;  ///< the global document's approval time-out
    wire::TransportLimits transport;
    /// The audit writer stores rows in a SQLite file (`audit_store()`), as the gateway's writer does.
    bool store_audit_rows = false;
    /// The policy in force instead of the decision path's global document, loaded as a directory's only document
    /// or, with `single_file`, as one policy file (policy_path() either way).
    std::optional<std::string> policy;
    bool single_file = false;
    /// The policy engine's clock (rate buckets, schedules, the decision cache).
    std::shared_ptr<const platform::Clock> engine_clock = platform::system_clock();
    /// The budget tracker's clock (the day and month spend is counted in).
    std::shared_ptr<const platform::Clock> budget_clock = platform::system_clock();
};

class ServicesGateway {
public:
    explicit ServicesGateway(ServicesGatewayOptions options = {})
        : runtime_(options.workers), totals_(std::move(options.totals)) {
        runtime_.start();
        blocking_ = std::make_shared<platform::BlockingPool>(2);
        registry_ = std::make_shared<registry::ZezuzRegistry>();
        queue_ = runtime::ApprovalQueue::create(runtime_.executor());

        if (options.store_audit_rows) {
            audit_store_ = run([this]() -> asio::awaitable<std::shared_ptr<storage::SqliteBackend>> {
                auto opening = storage::SqliteBackend::open((dir_.path() / "audit.db").string(), blocking_);
                auto opened = co_await std::move(opening);
                auto migrating = (*opened)->migrate();
                auto migrated = co_await std::move(migrating);
                EXPECT_TRUE(migrated.has_value());
                co_return *opened;
            });
        }
        audit_ = run([this]() -> asio::awaitable<audit::AuditWriterHandle> {
            audit::AuditWriterOptions options;
            options.dir = dir_.path() / "audit";
            auto spawn = audit::spawn_audit_writer(audit_store_, blocking_, options);
            auto started = co_await std::move(spawn);
            co_return std::get<audit::AuditWriterHandle>(std::move(started));
        });

        auto [repo, edge_events] = edges::InMemoryEdgeRepo::with_events(registry_);
        edges_ = std::move(repo);
        edge_events_.emplace(std::move(edge_events));
        secrets_ = std::make_shared<secrets::InMemorySecretsStore>();

        auto file_scheduler = approval::EscalationScheduler::create(
            dir_.path() / "pending_escalations.json",
            platform::Broadcast<approval::EscalationEvent>::create(approval::kEscalationBroadcastCapacity),
            approval::kEscalationTickPeriod, blocking_);
        EXPECT_TRUE(file_scheduler.has_value());
        escalations_ = *file_scheduler;
        auto pool = storage::SqlitePool::open((dir_.path() / "vl_gateway.db").string());
        EXPECT_TRUE(pool.has_value());
        pool_ = *pool;
        auto migrated = approval::DbEscalationScheduler::migrate(*pool_);
        EXPECT_TRUE(migrated.has_value());
        db_escalations_ = approval::DbEscalationScheduler::create(
            std::make_shared<approval::SystemClock>(), std::make_shared<approval::NoopAuditSink>(), pool_, queue_,
            platform::Broadcast<approval::EscalationEvent>::create(approval::kEscalationBroadcastCapacity),
            approval::kEscalationTickPeriod, blocking_);
        hub_ = invalidation::InvalidationHub::create(options.hub);
        // As in the gateway: decided approvals become events of their tenant.
        queue_->set_resolved_notifier(hub_);

        const fs::path policies = dir_.path() / "policies";
        fs::create_directories(policies);
        std::string global = kGlobalPolicy;
        const std::string timeout_line = "approval_timeout_secs: 60";
        global.replace(global.find(timeout_line), timeout_line.size(),
                       "approval_timeout_secs: " + std::to_string(options.approval_timeout_secs));
        if (options.policy) global = *options.policy;
        policy_path_ = policies / (options.single_file ? "policy.yaml" : "00-global.yaml");
        std::ofstream(policy_path_) << global;
        tracker_ = std::make_shared<budget::BudgetTracker>(
            budget::PricingTable::default_table(), platform::Decimal::parse("0.06"), std::nullopt,
            budget::PersistedBudget{}, platform::Broadcast<budget::BudgetAlert>::create(64), options.budget_clock);
        engine::EngineOptions engine_options;
        engine_options.watch = false;
        engine_options.clock = options.engine_clock;
        auto loaded = engine::PolicyEngine::load(options.single_file ? policy_path_ : policies, tracker_, engine_options);
        engine_ =
            std::shared_ptr<engine::PolicyEngine>(std::get<std::unique_ptr<engine::PolicyEngine>>(std::move(loaded)));
        engine_->set_registry(registry_);
        policy_service_ = std::make_shared<PolicyServiceImpl>(engine_, registry_, audit_->producer, queue_, totals_);
        publisher_ = std::make_shared<ops::OpControlPublisher>();
        policy_service_->attach_op_control(publisher_);
        lifecycle::LifecycleOptions lifecycle_options;
        lifecycle_options.open_streams = totals_.open_streams;
        lifecycle_service_ = std::make_shared<lifecycle::ZezuzLifecycleServiceImpl>(registry_, lifecycle_options);

        approval_service_ = std::make_shared<ApprovalServiceImpl>(queue_, escalations_, db_escalations_, totals_);
        audit_service_ = std::make_shared<AuditServiceImpl>(audit_->producer, registry_, totals_);
        topology_service_ = std::make_shared<TopologyServiceImpl>(registry_, edges_, totals_);
        secrets_service_ = std::make_shared<SecretsServiceImpl>(secrets_);

        dispatch_ = std::make_unique<wire::DispatchService>(runtime_.io(), options.transport);
        dispatch_->add(policy_dispatcher(policy_service_));
        dispatch_->add(lifecycle::lifecycle_dispatcher(lifecycle_service_));
        dispatch_->add(audit_dispatcher(audit_service_, registry_));
        dispatch_->add(approval_dispatcher(approval_service_, registry_));
        dispatch_->add(topology_dispatcher(topology_service_, registry_));
        dispatch_->add(secrets_dispatcher(secrets_service_, registry_));
        dispatch_->add({wire::make_dispatcher(std::shared_ptr<wire::InvalidationService>(
                            std::make_shared<invalidation::InvalidationServiceImpl>(hub_, totals_))),
                        wire::strict_auth_interceptor(registry_)});
        listener_.start(*dispatch_, dir_.path());
    }

    ~ServicesGateway() {
        shutdown();
        runtime_.stop();
        // A detached save of the escalation file may still run on the pool; it must finish (and post its
        // completion) while the runtime's context still exists.
        blocking_->join();
        runtime_.join();
    }

    /// Stops serving, lets go of every audit producer and waits until the writer has flushed the file.
    void shutdown() {
        listener_.stop();
        dispatch_.reset();
        if (!audit_) return;
        auto stopped = audit_->stopped;
        audit_service_.reset();
        policy_service_.reset();
        audit_.reset();
        stopped.wait();
    }

    std::shared_ptr<grpc::Channel> channel(bool unix_socket = false) const { return listener_.channel(unix_socket); }
    std::string tcp_target() const { return listener_.tcp_target(); }
    std::string unix_target() const { return listener_.unix_target(); }

    /// Registers an agent (org and team empty for none) and returns it with its credential token.
    TestAgent agent(const std::string& org, const std::string& team, const std::string& did,
                    std::optional<registry::ZezuzKey> parent = std::nullopt, const std::string& name = {}) {
        registry::ZezuzRecord record;
        record.zezuz_id = registry::proto_zezuz_id_to_key({org, team, did});
        record.name = name.empty() ? did : name;
        record.credential_token = "token-" + org + "-" + team + "-" + did;
        if (!team.empty()) record.team_id = team;
        if (!org.empty()) record.org_id = org;
        if (parent) {
            record.parent = *parent;
            record.parent_zezuz_id = core::to_hex32(parent->bytes());
            if (auto up = registry_->get(*parent)) {
                record.depth = up->depth + 1;
                record.root_zezuz_id = up->root_zezuz_id.value_or(*parent);
            }
        } else {
            record.root_zezuz_id = record.zezuz_id;
        }
        auto registered = registry_->register_zezuz(record);
        EXPECT_TRUE(registered.has_value());
        return TestAgent{org, team, did, record.credential_token, record.zezuz_id};
    }

    /// Files an approval request as the decision path does for `agent` and returns its id.
    platform::Uuid file_approval(const TestAgent& agent, std::uint64_t timeout_secs = 600) {
        runtime::ApprovalRequest request;
        request.id = platform::Uuid::v4();
        request.zezuz_id = agent.did;
        request.action = "action_type=1";
        request.condition_triggered = "requires_approval";
        if (!agent.team.empty()) request.team_id = agent.team;
        if (!agent.org.empty()) request.org_id = agent.org;
        request.on_timeout = runtime::TimeoutOutcome::deny_with_reason("approval timed out");
        request.submitted_at = runtime::unix_now_secs();
        request.timeout_secs = timeout_secs;
        auto [id, receiver] = queue_->submit(std::move(request));
        waiters_.push_back(std::move(receiver));
        return id;
    }

    template <class F>
    auto run(F make) -> typename decltype(make())::value_type {
        return vl::testing::run_on(runtime_.executor(), make());
    }

    fs::path audit_file() const { return dir_.path() / "audit" / "gateway-default.jsonl"; }
    const fs::path& dir() const { return dir_.path(); }
    /// The policy file, or the global document of the policy directory; engine()->reload() reads it again.
    const fs::path& policy_path() const { return policy_path_; }
    const std::shared_ptr<engine::PolicyEngine>& engine() const { return engine_; }
    platform::Runtime& runtime() { return runtime_; }
    const std::shared_ptr<registry::ZezuzRegistry>& registry() const { return registry_; }
    const std::shared_ptr<runtime::ApprovalQueue>& queue() const { return queue_; }
    const std::shared_ptr<edges::InMemoryEdgeRepo>& edges() const { return edges_; }
    const std::shared_ptr<secrets::InMemorySecretsStore>& secrets() const { return secrets_; }
    const std::shared_ptr<approval::EscalationScheduler>& escalations() const { return escalations_; }
    const std::shared_ptr<approval::DbEscalationScheduler>& db_escalations() const { return db_escalations_; }
    const std::shared_ptr<storage::SqlitePool>& pool() const { return pool_; }
    /// Where the audit writer stores rows (null unless `store_audit_rows`).
    const std::shared_ptr<storage::SqliteBackend>& audit_store() const { return audit_store_; }
    const std::shared_ptr<invalidation::InvalidationHub>& hub() const { return hub_; }
    const limits::Totals& totals() const { return totals_; }
    /// Calls answered by a stream that the dispatch holds open now, whatever stream bounds they are in.
    std::size_t open_stream_calls() const { return dispatch_->open_streams(); }
    /// The dispatch's bound on requests in progress.
    const std::shared_ptr<wire::RequestMemory>& request_memory() const { return dispatch_->request_memory(); }
    const std::shared_ptr<ops::OpControlPublisher>& publisher() const { return publisher_; }
    const std::shared_ptr<TopologyServiceImpl>& topology_service() const { return topology_service_; }
    const std::shared_ptr<platform::BlockingPool>& blocking() const { return blocking_; }

private:
    vl::testing::TempDir dir_;
    platform::Runtime runtime_;
    limits::Totals totals_;
    std::shared_ptr<platform::BlockingPool> blocking_;
    std::shared_ptr<registry::ZezuzRegistry> registry_;
    std::shared_ptr<runtime::ApprovalQueue> queue_;
    std::shared_ptr<storage::SqliteBackend> audit_store_;
    std::optional<audit::AuditWriterHandle> audit_;
    std::shared_ptr<edges::InMemoryEdgeRepo> edges_;
    std::optional<edges::InMemoryEdgeRepo::EventReceiver> edge_events_;
    std::shared_ptr<secrets::InMemorySecretsStore> secrets_;
    std::shared_ptr<approval::EscalationScheduler> escalations_;
    std::shared_ptr<storage::SqlitePool> pool_;
    std::shared_ptr<approval::DbEscalationScheduler> db_escalations_;
    std::shared_ptr<invalidation::InvalidationHub> hub_;
    std::shared_ptr<budget::BudgetTracker> tracker_;
    fs::path policy_path_;
    std::shared_ptr<engine::PolicyEngine> engine_;
    std::shared_ptr<PolicyServiceImpl> policy_service_;
    std::shared_ptr<ops::OpControlPublisher> publisher_;
    std::shared_ptr<lifecycle::ZezuzLifecycleServiceImpl> lifecycle_service_;
    std::shared_ptr<ApprovalServiceImpl> approval_service_;
    std::shared_ptr<AuditServiceImpl> audit_service_;
    std::shared_ptr<TopologyServiceImpl> topology_service_;
    std::shared_ptr<SecretsServiceImpl> secrets_service_;
    std::unique_ptr<wire::DispatchService> dispatch_;
    std::vector<platform::OneshotReceiver<runtime::ApprovalDecision>> waiters_;
    TestListener listener_;
};

/// Client metadata carrying an agent's credential token.
inline void authenticate(grpc::ClientContext& context, const TestAgent& agent) {
    context.AddMetadata("x-vl-credential-token", agent.token);
}

inline void set_deadline(grpc::ClientContext& context, std::chrono::seconds seconds = std::chrono::seconds(30)) {
    context.set_deadline(std::chrono::system_clock::now() + seconds);
}

/// Approves the pending approval `request_id` as `approver` through Decide; the call's status, and the answer in
/// `decided`.
inline grpc::Status approve_as(velmora::approval::v1::ApprovalService::Stub& approvals, const TestAgent& approver,
                               const std::string& request_id, velmora::approval::v1::DecideResponse& decided) {
    velmora::approval::v1::DecideRequest approve;
    approve.set_request_id(request_id);
    approve.set_decision(velmora::approval::v1::DECISION_TYPE_APPROVE);
    grpc::ClientContext context;
    authenticate(context, approver);
    set_deadline(context);
    return approvals.Decide(&context, approve, &decided);
}

}  // namespace vl::gateway::service::testing
