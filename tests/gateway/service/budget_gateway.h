#pragma once
// Budgets on a running gateway: the policy service and the lifecycle service over one engine, budget tracker and
// registry, served by the real dispatch on loopback TCP, with the policy (a single file or a directory) rewritten
// and reloaded while it runs, and the tracker and engine on a clock the test moves. The tracker is set up as the
// gateway's start-up sets it up (limits and window of the global document of the policy it is started with).

#include <grpcpp/client_context.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "decision_gateway.h"
#include "gateway/src/lifecycle/lifecycle_service.h"
#include "gateway/src/service/budget_standing.h"

#include "velmora/zezuz/v1/zezuz.grpc.pb.h"

namespace vl::gateway::service::testing {

/// The policy as files: one file ("policy.yaml" → its text) or several in a directory.
struct PolicyFiles {
    bool directory = false;
    std::map<std::string, std::string> files;

    static PolicyFiles single(std::string text) { return {false, {{"policy.yaml", std::move(text)}}}; }
    static PolicyFiles in_directory(std::map<std::string, std::string> files) { return {true, std::move(files)}; }
};

/// 2026-03-10 12:00 UTC: already the 11th in Kiritimati (UTC+14), still the 10th in Berlin.
inline std::chrono::system_clock::time_point budget_noon() {
    return std::chrono::sys_days{std::chrono::year{2026} / 3 / 10} + std::chrono::hours{12};
}

class BudgetGateway {
public:
    explicit BudgetGateway(const PolicyFiles& policy) : directory_(policy.directory) {
        runtime_.start();
        blocking_ = std::make_shared<platform::BlockingPool>(2);
        write_policy(policy);

        engine::BudgetSettings settings;
        auto global = engine::load_global_document(policy_path());
        if (auto* doc = std::get_if<std::optional<policy::PolicyDocument>>(&global); doc && *doc) {
            settings = engine::budget_settings(**doc);
        }
        alerts_ = platform::Broadcast<budget::BudgetAlert>::create(budget::kAlertChannelCapacity);
        tracker_ = std::make_shared<budget::BudgetTracker>(budget::PricingTable::default_table(), settings.daily_limit,
                                                           settings.monthly_limit, budget::PersistedBudget{}, alerts_,
                                                           clock_);
        tracker_->set_window(settings.window);
        engine::EngineOptions engine_options;
        engine_options.watch = false;
        engine_options.clock = clock_;
        auto loaded = engine::PolicyEngine::load(policy_path(), tracker_, engine_options);
        engine_ =
            std::shared_ptr<engine::PolicyEngine>(std::get<std::unique_ptr<engine::PolicyEngine>>(std::move(loaded)));
        registry_ = std::make_shared<registry::ZezuzRegistry>();
        engine_->set_registry(registry_);

        audit_ = run([this]() -> asio::awaitable<audit::AuditWriterHandle> {
            audit::AuditWriterOptions options;
            options.dir = dir_.path() / "audit";
            auto spawn = audit::spawn_audit_writer(nullptr, blocking_, options);
            auto started = co_await std::move(spawn);
            co_return std::get<audit::AuditWriterHandle>(std::move(started));
        });
        approvals_ = runtime::ApprovalQueue::create(runtime_.executor());
        policy_service_ = std::make_shared<PolicyServiceImpl>(engine_, registry_, audit_->producer, approvals_);
        policy_service_->attach_stop(stop_);
        lifecycle::LifecycleOptions lifecycle_options;
        lifecycle_options.clock = clock_;
        lifecycle_options.within_budget = budget_standing(engine_);
        lifecycle_service_ = std::make_shared<lifecycle::ZezuzLifecycleServiceImpl>(registry_, lifecycle_options);

        dispatch_ = std::make_unique<wire::DispatchService>(runtime_.io());
        dispatch_->add(policy_dispatcher(policy_service_));
        dispatch_->add(lifecycle::lifecycle_dispatcher(lifecycle_service_));
        dispatch_->add(
            {wire::make_dispatcher(std::make_shared<QueueApprovalService>(approvals_)), wire::accept_all()});
        listener_.start(*dispatch_, dir_.path());
        channel_ = listener_.channel(false);
        policy_stub_ = velmora::policy::v1::PolicyService::NewStub(channel_);
        lifecycle_stub_ = velmora::zezuz::v1::ZezuzLifecycleService::NewStub(channel_);
    }

    ~BudgetGateway() {
        listener_.stop();
        dispatch_.reset();
        if (audit_) {
            auto stopped = audit_->stopped;
            policy_service_.reset();
            audit_.reset();
            stopped.wait();
        }
        runtime_.stop();
        blocking_->join();
        runtime_.join();
    }

    /// Writes the policy's files anew and reloads it, as the watcher does after an edit; false when the reload
    /// kept the documents in force.
    bool reload(const PolicyFiles& policy) {
        if (directory_) {
            for (const auto& entry : std::filesystem::directory_iterator(policy_path())) std::filesystem::remove(entry);
        }
        write_policy(policy);
        return engine_->reload();
    }

    /// Registers an agent and returns it with its credential token; with `parent`, as its child (in its
    /// organisation and team), as the lifecycle service registers one.
    Agent agent(const std::string& org, const std::string& team, const std::string& did,
                const Agent* parent = nullptr) {
        registry::ZezuzRecord record;
        record.zezuz_id = registry::proto_zezuz_id_to_key({org, team, did});
        record.name = did;
        record.credential_token = "token-" + org + "-" + team + "-" + did;
        if (!team.empty()) record.team_id = team;
        if (!org.empty()) record.org_id = org;
        record.root_zezuz_id = record.zezuz_id;
        if (parent) {
            const auto parent_key = key_of(*parent);
            const auto above = registry_->get(parent_key);
            EXPECT_TRUE(above);
            record.parent = parent_key;
            record.parent_zezuz_id = parent->did;
            record.depth = above ? above->depth + 1 : 1;
            record.root_zezuz_id = above ? above->root_zezuz_id.value_or(parent_key) : parent_key;
        }
        EXPECT_TRUE(registry_->register_zezuz(record).has_value());
        return Agent{org, team, did, record.credential_token};
    }

    /// Deregisters an agent over gRPC, as it leaves; the status code.
    int deregister(const Agent& agent) {
        velmora::zezuz::v1::DeregisterRequest request;
        auto* id = request.mutable_zezuz_id();
        id->set_org_id(agent.org);
        id->set_team_id(agent.team);
        id->set_zezuz_id(agent.did);
        request.set_credential_token(agent.token);
        request.set_reason("done");
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
        velmora::zezuz::v1::DeregisterResponse response;
        return lifecycle_stub_->Deregister(&context, request, &response).error_code();
    }

    static registry::ZezuzKey key_of(const Agent& agent) {
        return registry::proto_zezuz_id_to_key({agent.org, agent.team, agent.did});
    }

    /// One CheckAction over gRPC.
    Answer check(const velmora::policy::v1::CheckActionRequest& request) {
        return testing::check(*policy_stub_, request);
    }

    /// The answer's decision and reason as one text: "ALLOW", "DENY daily budget exceeded", ...
    static std::string said(const Answer& answer) {
        if (!answer.status.ok()) return "status " + std::to_string(answer.status.error_code());
        const auto decision = answer.response.decision();
        std::string out = decision == 1 ? "ALLOW" : decision == 2 ? "DENY" : "decision " + std::to_string(decision);
        if (!answer.response.reason().empty()) out += " " + answer.response.reason();
        return out;
    }

    /// One heartbeat over gRPC: its `suspended`, or "status N".
    std::string heartbeat(const Agent& agent) {
        velmora::zezuz::v1::HeartbeatRequest request;
        auto* id = request.mutable_zezuz_id();
        id->set_org_id(agent.org);
        id->set_team_id(agent.team);
        id->set_zezuz_id(agent.did);
        request.set_credential_token(agent.token);
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
        velmora::zezuz::v1::HeartbeatResponse response;
        const auto status = lifecycle_stub_->Heartbeat(&context, request, &response);
        if (!status.ok()) return "status " + std::to_string(status.error_code());
        return response.suspended() ? "suspended" : "not suspended";
    }

    bool suspended(const Agent& agent) const {
        const auto record = registry_->get(key_of(agent));
        return record && record->status.is_suspended();
    }

    template <class F>
    auto run(F make) -> typename decltype(make())::value_type {
        return vl::testing::run_on(runtime_.executor(), make());
    }

    const std::shared_ptr<platform::ManualClock>& clock() const { return clock_; }
    const std::shared_ptr<registry::ZezuzRegistry>& registry() const { return registry_; }
    const std::shared_ptr<budget::BudgetTracker>& tracker() const { return tracker_; }
    const std::shared_ptr<runtime::ApprovalQueue>& approvals() const { return approvals_; }
    const std::shared_ptr<platform::Broadcast<budget::BudgetAlert>>& alerts() const { return alerts_; }
    velmora::policy::v1::PolicyService::Stub& policy() { return *policy_stub_; }
    velmora::zezuz::v1::ZezuzLifecycleService::Stub& lifecycle() { return *lifecycle_stub_; }
    /// Ends the decisions waiting for a human as the gateway's stop does (status 14).
    void stop_waits() { stop_.cancel(); }
    std::filesystem::path audit_file() const { return dir_.path() / "audit" / "gateway-default.jsonl"; }
    std::filesystem::path policy_path() const {
        return directory_ ? dir_.path() / "policies" : dir_.path() / "policy.yaml";
    }

private:
    void write_policy(const PolicyFiles& policy) {
        const auto folder = directory_ ? policy_path() : dir_.path();
        std::filesystem::create_directories(folder);
        for (const auto& [name, text] : policy.files) {
            std::ofstream(folder / name, std::ios::binary | std::ios::trunc) << text;
        }
    }

    vl::testing::TempDir dir_;
    bool directory_;
    platform::Runtime runtime_{4};
    std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>(budget_noon());
    std::shared_ptr<platform::BlockingPool> blocking_;
    std::shared_ptr<platform::Broadcast<budget::BudgetAlert>> alerts_;
    std::shared_ptr<budget::BudgetTracker> tracker_;
    std::shared_ptr<engine::PolicyEngine> engine_;
    std::shared_ptr<registry::ZezuzRegistry> registry_;
    std::optional<audit::AuditWriterHandle> audit_;
    std::shared_ptr<runtime::ApprovalQueue> approvals_;
    platform::CancellationToken stop_;
    std::shared_ptr<PolicyServiceImpl> policy_service_;
    std::shared_ptr<lifecycle::ZezuzLifecycleServiceImpl> lifecycle_service_;
    std::unique_ptr<wire::DispatchService> dispatch_;
    TestListener listener_;
    std::shared_ptr<grpc::Channel> channel_;
    std::unique_ptr<velmora::policy::v1::PolicyService::Stub> policy_stub_;
    std::unique_ptr<velmora::zezuz::v1::ZezuzLifecycleService::Stub> lifecycle_stub_;
};

/// An LLM call of `agent`: gpt-4, 1000 prompt tokens, charged 0.03 USD.
inline velmora::policy::v1::CheckActionRequest llm_call(const Agent& agent) {
    auto request = request_for(agent);
    request.mutable_context()->mutable_llm_call()->set_model("gpt-4");
    request.mutable_context()->mutable_llm_call()->set_prompt_tokens(1000);
    return request;
}

}  // namespace vl::gateway::service::testing
