// The audit trail of the vl-gateway process under an agent's flood of reported events: calls cancelled while they
// wait for room, decisions of other agents, approval steps of another team, and the database catching up.

#include <gtest/gtest.h>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <sqlite3.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/audit.h"
#include "gateway/src/audit/verify.h"
#include "tests/gateway/server/agent_registration.h"
#include "tests/gateway/server/gateway_process.h"
#include "tests/support/temp_dir.h"

#include "velmora/audit/v1/audit.grpc.pb.h"
#include "velmora/policy/v1/policy.grpc.pb.h"

namespace vl::gateway::server::testing {
namespace {

namespace pb = ::velmora::policy::v1;
namespace apb = ::velmora::audit::v1;

constexpr const char* kPolicy = R"(version: "1"
scope: global
tools:
  search:
    allow: true
  deploy:
    allow: true
    requires_approval_if: 'args.env == "prod"'
approval_timeout_secs: 1
)";

/// ReportEvents calls of `agent`, `events` events each, until `stop`: the ids of the events acknowledged.
std::vector<std::string> flood(const std::string& address, const Agent& agent, int thread, int events,
                               std::chrono::milliseconds deadline, const std::atomic<bool>& stop) {
    auto audit = apb::AuditService::NewStub(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
    std::vector<std::string> acknowledged;
    for (int call = 0; !stop; ++call) {
        apb::ReportEventsRequest request;
        for (int e = 0; e < events; ++e) {
            auto* event = request.add_events();
            event->set_event_id("ev-" + agent.did.substr(agent.did.size() - 6) + "-" + std::to_string(thread) + "-" +
                                std::to_string(call) + "-" + std::to_string(e));
            event->mutable_zezuz_id()->set_org_id("org");
            event->mutable_zezuz_id()->set_team_id(agent.team);
            event->mutable_zezuz_id()->set_zezuz_id(agent.did);
            event->set_decision(pb::Decision(1));
            // A reported event's row carries its own time, and rows older than retention keeps are not stored
            // again from the file: events without one (time 0) would be left out of the catch-up.
            event->mutable_occurred_at()->set_unix_ms(static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count()));
        }
        grpc::ClientContext context;
        context.AddMetadata("x-vl-credential-token", agent.token);
        context.set_deadline(std::chrono::system_clock::now() + deadline);
        apb::ReportEventsResponse response;
        if (!audit->ReportEvents(&context, request, &response).ok()) continue;
        for (const auto& id : response.event_ids()) acknowledged.push_back(id);
    }
    return acknowledged;
}

/// What the audit file holds: event ids, decision traces and the approvals routed per team.
struct Trail {
    std::set<std::string> events;
    std::set<std::string> traces;
    std::map<std::string, std::size_t> routed_by_team;
    std::size_t lines = 0;
};

/// The text of `key` in a line's payload (a JSON text inside the line's JSON, so its quotes are escaped); empty
/// when absent. Ids and traces here never hold characters that need escaping.
std::string payload_text(const std::string& line, const std::string& key) {
    const std::string marker = "\\\"" + key + "\\\":\\\"";
    const auto at = line.find(marker);
    if (at == std::string::npos) return {};
    const auto from = at + marker.size();
    return line.substr(from, line.find("\\\"", from) - from);
}

// Reads every line as text and parses only the approval steps in full: the flood's lines run to hundreds of
// thousands, too many to parse one by one in the sanitizer build.
Trail read_trail(const fs::path& file) {
    Trail trail;
    std::istringstream in(read_text(file));
    for (std::string line; std::getline(in, line);) {
        ++trail.lines;
        if (auto id = payload_text(line, "event_id"); !id.empty()) trail.events.insert(std::move(id));
        if (auto trace = payload_text(line, "trace_id"); !trace.empty()) trail.traces.insert(std::move(trace));
        if (line.find("ApprovalRouted") == std::string::npos) continue;
        auto parsed = core::parse_audit_json(line);
        EXPECT_TRUE(std::holds_alternative<core::AuditEntry>(parsed)) << line;
        if (!std::holds_alternative<core::AuditEntry>(parsed)) continue;
        const auto& entry = std::get<core::AuditEntry>(parsed);
        if (entry.event_type != core::AuditEventType::ApprovalRouted) continue;
        const auto payload = nlohmann::json::parse(entry.payload, nullptr, false);
        if (payload.is_object()) ++trail.routed_by_team[payload.value("team_id", std::string())];
    }
    return trail;
}

/// Rows of audit_events in the gateway's SQLite store, read by a connection of its own.
std::uint64_t stored_rows(const fs::path& db) {
    sqlite3* conn = nullptr;
    std::uint64_t n = 0;
    if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(conn, 5000);
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(conn, "SELECT COUNT(*) FROM audit_events", -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW) {
            n = static_cast<std::uint64_t>(sqlite3_column_int64(stmt, 0));
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(conn);
    return n;
}

class AuditFlood : public ::testing::Test {
protected:
    fs::path audit_file() const { return home_.path() / ".local/share/vl/audit/gateway-default.jsonl"; }
    fs::path store() const { return home_.path() / ".vlmr/local.db"; }
    std::vector<std::string> args() const {
        return {"--policy", home_.write("policy.yaml", kPolicy).string(), "--listen", "127.0.0.1:0"};
    }
    vl::testing::TempDir home_;
};

// One agent floods ReportEvents from eight threads with 3,000 events a call and a 50 ms deadline, so that most
// calls are cancelled while their events wait for room in the agent's share; a second agent makes decisions
// meanwhile. The gateway stays up, every acknowledged event and every answered decision has its line, and the
// database, which cannot keep up, catches up from the file (at the latest at the next start).
TEST_F(AuditFlood, CancelledReportsNeitherCrashNorLoseLinesAndTheDatabaseCatchesUp) {
    std::vector<std::string> acknowledged;
    std::vector<std::string> answered;
    {
        GatewayProcess gateway(home_.path(), args());
        const auto address = gateway.wait_listening();
        ASSERT_TRUE(address) << gateway.out() << gateway.err();
        auto channel = grpc::CreateChannel(*address, grpc::InsecureChannelCredentials());
        const Agent flooder = registered(channel, "flood", "did:key:z6MkFxxdAgent1");
        const Agent decider = registered(channel, "calm", "did:key:z6MkDecideAgent2");

        std::atomic<bool> stop{false};
        std::mutex mutex;
        std::vector<std::jthread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                auto ids = flood(*address, flooder, t, 3000, std::chrono::milliseconds(50), stop);
                std::lock_guard lock(mutex);
                acknowledged.insert(acknowledged.end(), ids.begin(), ids.end());
            });
        }
        threads.emplace_back([&] {
            auto policy = pb::PolicyService::NewStub(channel);
            for (int i = 0; !stop; ++i) {
                const auto request = tool_call(decider, "search", "decide-" + std::to_string(i));
                grpc::ClientContext context;
                context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
                pb::CheckActionResponse response;
                const auto status = policy->CheckAction(&context, request, &response);
                ASSERT_TRUE(status.ok()) << status.error_message();
                std::lock_guard lock(mutex);
                answered.push_back(request.trace_id());
            }
        });
        std::this_thread::sleep_for(std::chrono::seconds(6));
        stop = true;
        threads.clear();
        EXPECT_FALSE(gateway.exited()) << gateway.err();
        gateway.signal(SIGTERM);
        ASSERT_EQ(gateway.wait(), 0) << gateway.err();
    }
    EXPECT_FALSE(answered.empty());

    const auto verified = audit::verify_audit_file(audit_file());
    ASSERT_TRUE(std::holds_alternative<audit::AuditChainSummary>(verified))
        << std::get<audit::AuditChainBreak>(verified).to_string();
    const Trail trail = read_trail(audit_file());
    std::size_t missing = 0;
    for (const auto& id : acknowledged) missing += !trail.events.contains(id);
    EXPECT_EQ(missing, 0u) << "of " << acknowledged.size() << " acknowledged events";
    missing = 0;
    for (const auto& trace : answered) missing += !trail.traces.contains(trace);
    EXPECT_EQ(missing, 0u) << "of " << answered.size() << " answered decisions";

    // Whatever the database had not stored at the stop, the next start stores from the file.
    GatewayProcess restarted(home_.path(), args());
    ASSERT_TRUE(restarted.wait_listening()) << restarted.err();
    std::uint64_t rows = 0;
    for (int i = 0; i < 1200 && rows < trail.lines; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        rows = stored_rows(store());
    }
    EXPECT_EQ(rows, trail.lines) << restarted.out().substr(0, 20000);
    restarted.signal(SIGTERM);
    EXPECT_EQ(restarted.wait(), 0) << restarted.err();
}

// Sixteen agents flood ReportEvents (the queue for the file is full the whole time) while an agent of another team
// asks for approvals: every approval has its ApprovalRouted line. Approval steps wait for room in a share of their
// own instead of being dropped.
TEST_F(AuditFlood, ApprovalStepsOfAnotherTeamAllReachTheTrail) {
    std::size_t approvals = 0;
    {
        GatewayProcess gateway(home_.path(), args());
        const auto address = gateway.wait_listening();
        ASSERT_TRUE(address) << gateway.out() << gateway.err();
        auto channel = grpc::CreateChannel(*address, grpc::InsecureChannelCredentials());
        std::vector<Agent> flooders;
        for (int a = 0; a < 16; ++a) {
            // Base58 text: no 0, O, I or l.
            flooders.push_back(registered(channel, "flood", "did:key:z6MkFxxd" + std::string(1, "123456789ABCDEFG"[a])));
        }
        const Agent bystander = registered(channel, "ops", "did:key:z6MkBystander9");

        std::atomic<bool> stop{false};
        std::vector<std::jthread> threads;
        for (int a = 0; a < 16; ++a) {
            threads.emplace_back(
                [&, a] { (void)flood(*address, flooders[a], 0, 1000, std::chrono::seconds(5), stop); });
        }
        std::atomic<std::size_t> asked{0};
        std::vector<std::jthread> askers;
        for (int t = 0; t < 4; ++t) {
            askers.emplace_back([&, t] {
                auto policy = pb::PolicyService::NewStub(channel);
                for (int i = 0; i < 5; ++i) {
                    const auto request = tool_call(bystander, "deploy",
                                                   "approve-" + std::to_string(t) + "-" + std::to_string(i),
                                                   R"({"env":"prod"})");
                    grpc::ClientContext context;
                    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
                    pb::CheckActionResponse response;
                    const auto status = policy->CheckAction(&context, request, &response);
                    ASSERT_TRUE(status.ok()) << status.error_message();
                    asked.fetch_add(1);  // answered after its approval timed out
                }
            });
        }
        askers.clear();
        stop = true;
        threads.clear();
        approvals = asked.load();
        gateway.signal(SIGTERM);
        const int status = gateway.wait();
        const std::string log = gateway.out();
        ASSERT_EQ(status, 0) << gateway.err() << log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
        EXPECT_EQ(count_of(log, "ApprovalRouted entry dropped"), 0u);
    }
    ASSERT_EQ(approvals, 20u);
    const Trail trail = read_trail(audit_file());
    EXPECT_EQ(trail.routed_by_team.count("ops") ? trail.routed_by_team.at("ops") : 0u, approvals);
}

}  // namespace
}  // namespace vl::gateway::server::testing
