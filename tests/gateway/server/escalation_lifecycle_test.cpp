// Team approvals filed by CheckAction and escalated by the file-backed scheduler through the escalation audit task:
// only the approval still pending when its timer fires gets an ApprovalEscalated entry, on the whole decision path
// (real gRPC, queue, scheduler file and audit trail) and across a restart of the real binary.

#include <gtest/gtest.h>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "gateway/src/server/escalation_audit.h"
#include "tests/gateway/server/agent_registration.h"
#include "tests/gateway/server/gateway_process.h"
#include "tests/gateway/service/decision_gateway.h"
#include "tests/support/temp_dir.h"

namespace vl::gateway::server::testing {
namespace {

namespace pb = ::velmora::policy::v1;
namespace asio = boost::asio;
using namespace std::chrono_literals;

/// The approval ids of the ApprovalEscalated entries of an audit trail's text.
std::vector<std::string> escalated_approvals(const std::string& trail) {
    std::vector<std::string> ids;
    std::istringstream in(trail);
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        const auto entry = nlohmann::json::parse(line);
        if (entry.value("event_type", "") != "ApprovalEscalated") continue;
        ids.push_back(nlohmann::json::parse(entry.at("payload").get<std::string>()).at("approval_id"));
    }
    return ids;
}

/// Waits until the wall clock has reached `at` (Unix seconds), so that a timer due then is due.
void wait_until_due(std::uint64_t at) {
    while (runtime::unix_now_secs() < at) std::this_thread::sleep_for(10ms);
}

// ---- on the decision path -------------------------------------------------------------------------------------

constexpr const char* kRoutingFile = R"({"teams": [
  {"team_id": "core", "approvers": ["alice"], "escalation_timeout_secs": 300, "escalation_approvers": ["sec-lead"]},
  {"team_id": "fast", "approvers": ["bob"], "escalation_timeout_secs": 300, "escalation_approvers": ["cfo"]}
]})";

/// One CheckAction of an agent that waits for a human, run on a thread of its own.
struct Waiting {
    std::unique_ptr<grpc::ClientContext> context = std::make_unique<grpc::ClientContext>();
    pb::CheckActionResponse response;
    std::future<grpc::Status> status;
};

std::unique_ptr<Waiting> start_deploy(pb::PolicyService::Stub& stub, const service::testing::Agent& agent) {
    auto waiting = std::make_unique<Waiting>();
    waiting->context->set_deadline(std::chrono::system_clock::now() + 120s);
    auto request = service::testing::tool_call(agent, "deploy", R"({"env":"prod"})");
    waiting->status = std::async(std::launch::async, [&stub, w = waiting.get(), request] {
        return stub.CheckAction(w->context.get(), request, &w->response);
    });
    return waiting;
}

/// The pending approval of `did` once its routing is recorded (its escalation timer is armed before that), or
/// nothing when `call` was answered first.
std::optional<runtime::PendingApprovalView> routed(service::testing::DecisionGateway& gateway, const std::string& did,
                                                   const Waiting& call) {
    for (int i = 0; i < 6000; ++i) {
        for (auto& view : gateway.approvals()->list_pending()) {
            if (view.zezuz_id == did && view.status) return view;
        }
        if (call.status.wait_for(10ms) == std::future_status::ready) return std::nullopt;
    }
    return std::nullopt;
}

/// The escalation time of `id`'s timer, while it is armed.
std::optional<std::uint64_t> escalate_at(service::testing::DecisionGateway& gateway, const platform::Uuid& id) {
    for (const auto& timer : gateway.escalations()->pending()) {
        if (timer.request_id == id) return timer.escalate_at;
    }
    return std::nullopt;
}

// Four team approvals, all escalating 1 s after they are filed (the policy's approval.timeout_seconds): one of team
// "fast", whose decisions time out after 1 s, so its escalation comes when it times out, as it does for every team
// approval without approval.timeout_seconds; one decided, one withdrawn by its caller, and one still waiting. A tick
// after all four timers are due escalates the waiting one alone.
TEST(EscalationOfTeamApprovals, OnlyTheApprovalStillPendingWhenItsTimerFiresIsEscalated) {
    service::testing::DecisionGatewayOptions options;
    options.escalation = true;
    options.routing_file = kRoutingFile;
    options.global_policy_extra = "approval:\n  timeout_seconds: 1\n";
    service::testing::DecisionGateway gateway(options);
    platform::CancellationToken stop;
    // On a strand, as the gateway runs it: the task races two waits.
    auto task = asio::co_spawn(
        asio::make_strand(gateway.runtime().executor()),
        run_escalation_audit(gateway.escalations()->subscribe(), gateway.approvals(), gateway.audit_producer(), stop),
        asio::use_future);
    auto stub = pb::PolicyService::NewStub(gateway.channel(false));
    const auto agent = [&](const std::string& team, const std::string& did) {
        return service::testing::Agent{"acme", team, did, gateway.register_agent("acme", team, did)};
    };
    const auto timing_out = agent("fast", "did:key:zTimesOut");
    const auto decided = agent("core", "did:key:zDecided");
    const auto withdrawn = agent("core", "did:key:zWithdrawn");
    const auto waiting = agent("core", "did:key:zWaiting");

    std::uint64_t all_due = 0;
    std::map<std::string, platform::Uuid> ids;
    std::map<std::string, std::unique_ptr<Waiting>> calls;
    for (const auto* a : {&timing_out, &decided, &withdrawn, &waiting}) {
        calls[a->did] = start_deploy(*stub, *a);
        const auto view = routed(gateway, a->did, *calls[a->did]);
        if (!view) {
            // Timed out before it was seen: its timer was armed all the same, at most 2 s from the start.
            ASSERT_EQ(a, &timing_out);
            continue;
        }
        ids.emplace(a->did, view->id);
        if (const auto at = escalate_at(gateway, view->id)) all_due = std::max(all_due, *at);
    }
    ASSERT_EQ(ids.count(waiting.did), 1u);
    ASSERT_TRUE(escalate_at(gateway, ids.at(waiting.did)));

    // The fast team's approval times out; one is decided, one withdrawn.
    ASSERT_TRUE(calls.at(timing_out.did)->status.get().ok());
    EXPECT_EQ(calls.at(timing_out.did)->response.decision(), 2);
    EXPECT_EQ(calls.at(timing_out.did)->response.reason(), "approval timed out");
    ASSERT_TRUE(
        gateway.approvals()->decide(ids.at(decided.did), runtime::ApprovalDecision::approved("alice")).has_value());
    ASSERT_TRUE(calls.at(decided.did)->status.get().ok());
    EXPECT_EQ(calls.at(decided.did)->response.decision(), 1);
    calls.at(withdrawn.did)->context->TryCancel();
    EXPECT_EQ(calls.at(withdrawn.did)->status.get().error_code(), grpc::StatusCode::CANCELLED);

    wait_until_due(std::max<std::uint64_t>(all_due, runtime::unix_now_secs() + 2));
    gateway.escalations()->tick();
    stop.cancel();  // the task handles what the tick sent before it looks at the token
    task.get();

    const auto view = gateway.approvals()->get_by_id(ids.at(waiting.did));
    ASSERT_TRUE(view && std::holds_alternative<runtime::PendingApprovalView>(*view));
    EXPECT_EQ(std::get<runtime::PendingApprovalView>(*view).status, "escalated:sec-lead");
    ASSERT_TRUE(
        gateway.approvals()->decide(ids.at(waiting.did), runtime::ApprovalDecision::approved("alice")).has_value());
    ASSERT_TRUE(calls.at(waiting.did)->status.get().ok());
    EXPECT_TRUE(gateway.escalations()->pending().empty());

    gateway.shutdown();
    EXPECT_EQ(escalated_approvals(read_text(gateway.audit_file())),
              std::vector<std::string>{ids.at(waiting.did).to_string()});
}

// ---- across a restart of the binary ---------------------------------------------------------------------------

constexpr const char* kEscalatingPolicy = R"(version: "1"
scope: global
tools:
  deploy:
    allow: true
    requires_approval_if: 'args.env == "prod"'
approval_timeout_secs: 600
approval:
  timeout_seconds: 1
)";

constexpr const char* kTeamRouting =
    R"({"teams": [{"team_id": "team", "approvers": ["alice"], "escalation_timeout_secs": 1, "escalation_approvers": ["lead"]}]})";

// A gateway killed while a team approval waits leaves its due escalation timer in pending_escalations.json. The
// approval ended with that process; the next one drops the timer as it starts and writes no ApprovalEscalated entry.
TEST(EscalationOfTeamApprovals, ATimerHeldAcrossARestartIsDropped) {
    const vl::testing::TempDir home;
    const fs::path policy = home.write("approval.yaml", kEscalatingPolicy);
    fs::create_directories(home.path() / ".vl");
    home.write(".vl/approval_routing.json", kTeamRouting);
    const fs::path timers = home.path() / ".vl" / "pending_escalations.json";
    const std::vector<std::string> args{"--policy", policy.string(), "--listen", "127.0.0.1:0"};
    const EnvChanges env{{"SPDLOG_LEVEL", "debug"}};

    std::optional<std::uint64_t> due;
    {
        GatewayProcess gateway(home.path(), args, env);
        const auto address = gateway.wait_listening();
        ASSERT_TRUE(address) << gateway.out() << gateway.err();
        auto channel = grpc::CreateChannel(*address, grpc::InsecureChannelCredentials());
        const Agent agent = registered(channel, "team", "did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK");
        auto policy_stub = pb::PolicyService::NewStub(channel);
        grpc::ClientContext context;
        pb::CheckActionResponse response;
        auto call = std::async(std::launch::async, [&] {
            return policy_stub->CheckAction(&context, tool_call(agent, "deploy", "trace-held", R"({"env":"prod"})"),
                                            &response);
        });
        for (int i = 0; i < 6000 && !due; ++i) {
            if (auto saved = approval::load_escalations(timers); saved && saved->size() == 1) {
                due = (*saved)[0].escalate_at;
            } else {
                std::this_thread::sleep_for(10ms);
            }
        }
        ASSERT_TRUE(due) << gateway.out();
        wait_until_due(*due);
        gateway.signal(SIGKILL);
        EXPECT_EQ(gateway.wait(), 128 + SIGKILL);
        (void)call.get();
    }
    ASSERT_EQ(approval::load_escalations(timers)->size(), 1u);

    GatewayProcess restarted(home.path(), args, env);
    ASSERT_TRUE(restarted.wait_listening()) << restarted.out() << restarted.err();
    EXPECT_EQ(approval::load_escalations(timers)->size(), 0u);
    restarted.signal(SIGTERM);
    EXPECT_EQ(restarted.wait(), 0) << restarted.err();
    const std::string out = restarted.out();
    EXPECT_EQ(count_of(out, "dropped saved escalation timers of approvals this gateway does not hold dropped=1"), 1u)
        << out;
    EXPECT_EQ(count_of(out, "approval escalation fired"), 0u) << out;
    EXPECT_TRUE(escalated_approvals(read_text(home.path() / ".local/share/vl/audit/gateway-default.jsonl")).empty());
}

}  // namespace
}  // namespace vl::gateway::server::testing
