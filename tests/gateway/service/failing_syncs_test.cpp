// Syncs of the audit trail that keep failing for a while, as on a thin volume out of room or a network file system
// that cannot write back, and then succeed again. Eight clients keep deciding meanwhile. A file is set aside for
// the lines the first failures covered, not one per failure; while the syncs keep failing no line is written and
// decisions are refused with status 14, as on a full disk; the descriptors the gateway holds stay bounded; and once
// a sync succeeds the gateway answers again without a restart, a new client included. A disk that takes the writer's
// probe but fails the trail's own lines costs at most one more file per try, and the pause between tries keeps
// doubling. The failing syncs are the writer's sync fault seam; the gRPC server, the store and the trail are real.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "decision_gateway.h"
#include "gateway/src/audit/verify.h"
#include "platform/log.h"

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

/// The retry_in_ms of each captured line holding `text`, in order.
std::vector<long long> pauses_in(const platform::log::CaptureForTest& capture, std::string_view text) {
    std::vector<long long> out;
    for (const auto& line : capture.lines()) {
        if (line.find(text) == std::string::npos) continue;
        const auto at = line.find("retry_in_ms=");
        if (at != std::string::npos) out.push_back(std::stoll(line.substr(at + 12)));
    }
    return out;
}

std::size_t count_of(const platform::log::CaptureForTest& capture, std::string_view text) {
    std::size_t n = 0;
    for (const auto& line : capture.lines()) n += line.find(text) != std::string::npos;
    return n;
}

struct Case {
    const char* name;
    bool probe_passes;  ///< the writer's probe of the disk succeeds while the trail's own syncs fail
};

/// One case: eight clients deciding through a spell of failing syncs, then a new client once they succeed again.
void run_case(const Case& c) {
    constexpr int kClients = 8;
    platform::log::CaptureForTest capture(platform::log::Level::info);
    auto failing = std::make_shared<std::atomic<bool>>(false);
    DecisionGatewayOptions options;
    options.sync_fault = [failing, c](audit::AuditSyncBy by) -> std::error_code {
        // While the disk fails, every sync of data fails: of lines and of a file left, and of the writer's probe
        // unless this disk takes that one.
        if (by == audit::AuditSyncBy::Stopping || (by == audit::AuditSyncBy::Probe && c.probe_passes)) return {};
        if (failing->load()) return std::make_error_code(std::errc::io_error);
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

    // One or two files set aside, however many syncs failed, and one more at most for each try of the disk that
    // passed (its lines then failed); no descriptor left open per failure, and those of the files set aside closed
    // once their rows are settled.
    const std::size_t tries_passed = count_of(capture, "audit file syncs again");
    EXPECT_GE(peak_files, 1u);
    EXPECT_LE(peak_files, 2u + (c.probe_passes ? tries_passed : 0));
    EXPECT_EQ(set_aside_files(gateway.audit_file()), peak_files.load());
    // The pause between tries only grows while the trail's lines keep failing, whatever the tries say.
    const auto pauses = pauses_in(capture, "audit file sync still failing");
    EXPECT_TRUE(std::is_sorted(pauses.begin(), pauses.end()));
    if (c.probe_passes && tries_passed > 1) {
        ASSERT_FALSE(pauses.empty());
        EXPECT_GT(pauses.back(), 50);
    }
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

TEST(FailingSyncs, RefusedWhileTheyFailWithFilesAndDescriptorsBoundedThenAnsweredAgain) {
    for (const Case& c : {Case{"every sync of data fails", false}, Case{"the probe passes, the trail fails", true}}) {
        SCOPED_TRACE(c.name);
        run_case(c);
    }
}

}  // namespace
}  // namespace vl::gateway::service::testing
