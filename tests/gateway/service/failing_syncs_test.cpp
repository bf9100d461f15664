// Syncs of the audit trail that keep failing for a while, as on a thin volume out of room or a network file system
// that cannot write back, and then succeed again. Eight clients keep deciding meanwhile. A file is set aside for
// the lines the first failures covered, not one per failure; while the syncs keep failing no line is written and
// decisions are refused with status 14, as on a full disk; the descriptors the gateway holds stay bounded; and once
// a sync succeeds the gateway answers again without a restart, a new client included. The failing syncs are the
// writer's sync fault seam; the gRPC server, the store and the trail are real.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "decision_gateway.h"
#include "gateway/src/audit/verify.h"

namespace vl::gateway::service::testing {
namespace {

namespace pb = ::velmora::policy::v1;
using namespace std::chrono_literals;

/// Descriptors this process holds now.
std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

/// Files set aside beside the trail.
std::size_t set_aside_files(const fs::path& trail) {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(trail.parent_path())) {
        if (entry.path().filename().string().find(".aside-") != std::string::npos) ++n;
    }
    return n;
}

bool refused(const grpc::Status& status) {
    return status.error_code() == grpc::StatusCode::UNAVAILABLE && status.error_message() == kAuditUnavailable;
}

/// Keeps `value` the largest it has been.
void raise_to(std::atomic<std::size_t>& value, std::size_t seen) {
    for (std::size_t now = value.load(); seen > now && !value.compare_exchange_weak(now, seen);) {}
}

TEST(FailingSyncs, RefusedWhileTheyFailWithFilesAndDescriptorsBoundedThenAnsweredAgain) {
    constexpr int kClients = 8;
    auto failing = std::make_shared<std::atomic<bool>>(false);
    DecisionGatewayOptions options;
    options.sync_fault = [failing](audit::AuditSyncBy by) -> std::error_code {
        // Every sync of data fails while the disk fails: of lines, of a file left, and of the writer's probe.
        if (by != audit::AuditSyncBy::Stopping && failing->load()) return std::make_error_code(std::errc::io_error);
        return {};
    };
    DecisionGateway gateway(options);
    std::vector<Agent> agents;
    std::vector<std::unique_ptr<pb::PolicyService::Stub>> stubs;
    for (int i = 0; i < kClients; ++i) {
        Agent agent{"acme", "core", "did:key:zsyncs" + std::to_string(i), ""};
        agent.token = gateway.register_agent(agent.org, agent.team, agent.did);
        agents.push_back(agent);
        // A channel each: eight clients.
        stubs.push_back(
            pb::PolicyService::NewStub(grpc::CreateChannel(gateway.tcp_target(), grpc::InsecureChannelCredentials())));
        ASSERT_TRUE(check(*stubs.back(), tool_call(agent, "deploy")).status.ok());
    }
    const std::size_t before = open_descriptors();

    failing->store(true);
    std::atomic<bool> done{false};
    std::atomic<int> refusals{0};
    std::atomic<int> others{0};
    std::atomic<std::size_t> peak_descriptors{before};
    std::atomic<std::size_t> peak_files{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            while (!done) {
                const Answer answer = check(*stubs[static_cast<std::size_t>(i)], tool_call(agents[i], "deploy"));
                if (refused(answer.status)) {
                    ++refusals;
                } else if (!answer.status.ok()) {
                    ++others;
                }
            }
        });
    }
    // Many failures in a row: the clients keep deciding until each has been refused a good many times.
    for (int i = 0; i < 6000 && refusals < 200 * kClients; ++i) {
        raise_to(peak_descriptors, open_descriptors());
        raise_to(peak_files, set_aside_files(gateway.audit_file()));
        std::this_thread::sleep_for(5ms);
    }
    raise_to(peak_files, set_aside_files(gateway.audit_file()));
    EXPECT_GE(refusals, 200 * kClients) << "decisions are not refused while every sync fails";

    // The syncs succeed again: a new client is answered, without a restart.
    failing->store(false);
    auto newcomer =
        pb::PolicyService::NewStub(grpc::CreateChannel(gateway.tcp_target(), grpc::InsecureChannelCredentials()));
    bool answered = false;
    for (int i = 0; i < 600 && !answered; ++i) {
        answered = check(*newcomer, tool_call(agents.front(), "deploy")).status.ok();
        if (!answered) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(answered) << "the gateway does not answer once the syncs succeed again";
    done = true;
    for (auto& client : clients) client.join();
    EXPECT_EQ(others, 0);
    for (int i = 0; i < kClients; ++i) {
        EXPECT_TRUE(check(*stubs[static_cast<std::size_t>(i)], tool_call(agents[i], "deploy")).status.ok());
    }

    // One or two files set aside, however many syncs failed; no descriptor left open per failure, and those of the
    // files set aside closed once their rows are settled.
    EXPECT_GE(peak_files, 1u);
    EXPECT_LE(peak_files, 2u);
    EXPECT_EQ(set_aside_files(gateway.audit_file()), peak_files.load());
    EXPECT_LE(peak_descriptors, before + 8);
    std::size_t after = open_descriptors();
    for (int i = 0; i < 200 && after > before + 2; ++i) {
        std::this_thread::sleep_for(25ms);
        after = open_descriptors();
    }
    EXPECT_LE(after, before + 2);  // the new client's connections

    gateway.shutdown();
    const auto verified = audit::verify_audit_file(gateway.audit_file());
    EXPECT_TRUE(std::holds_alternative<audit::AuditChainSummary>(verified))
        << std::get<audit::AuditChainBreak>(verified).to_string();
}

}  // namespace
}  // namespace vl::gateway::service::testing
