// Approvals filed by CheckAction: the routing status, and the team's escalation timer in the file-backed scheduler
// (its approvers from the routing file or the policy's escalation role, its time-out from the policy's approval
// section or the decision's), withdrawn when the waiting call goes away; a timer that cannot be saved is logged
// and the approval goes on.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "decision_gateway.h"
#include "platform/log.h"

namespace vl::gateway::service::testing {
namespace {

namespace pb = ::velmora::policy::v1;
using namespace std::chrono_literals;

constexpr const char* kRoutingFile = R"({"teams": [
  {"team_id": "core", "approvers": ["alice"], "escalation_timeout_secs": 300,
   "escalation_approvers": ["sec-lead", "cto"]},
  {"team_id": "payments", "approvers": ["bob"], "escalation_timeout_secs": 300, "escalation_approvers": ["cfo"]}
]})";

constexpr const char* kApprovalSection = R"(approval:
  timeout_seconds: 600
  escalation_role: security-officer
)";

DecisionGatewayOptions escalating(std::string global_extra = {}) {
    DecisionGatewayOptions options;
    options.global_policy_extra = std::move(global_extra);
    options.escalation = true;
    options.routing_file = kRoutingFile;
    return options;
}

/// How the test agent is known to the registry.
enum class Registration { WithTeam, WithoutTeam, None };

struct Caller {
    std::string team;  ///< the team text the client sends (part of the registry key)
    std::string did;
    std::string token;
};

// Sets up the caller in one of three ways. WithTeam goes through gateway.register_agent.
// WithoutTeam writes the record by hand. None registers nothing and leaves the token empty, so the
// request carries an empty credential token. The cases below expect the last two to route to the
// org admin with no escalation timer.
Caller make_caller(DecisionGateway& gateway, const std::string& team, const std::string& did,
                   Registration registration) {
    Caller caller{team, did, ""};
    if (registration == Registration::WithTeam) caller.token = gateway.register_agent("acme", team, did);
    if (registration == Registration::WithoutTeam) {
        // Registered under the team text the client sends, but the record itself names no team.
        registry::ZezuzRecord record;
        // The key still holds the team text the request sends, so the request's id finds this
        // record. Only the record's team_id stays unset, and that is the difference the routing
        // status is checked against.
        record.zezuz_id = registry::proto_zezuz_id_to_key({"acme", team, did});
        record.name = did;
        record.credential_token = "token-" + did;
        record.org_id = "acme";
        EXPECT_TRUE(gateway.registry()->register_zezuz(record).has_value());
        caller.token = record.credential_token;
    }
    return caller;
}

// Builds a CheckAction for tool "deploy" with env "prod", the same request every time. The tests
// rely on the configured policies holding it for approval, since routed_approval waits for a
// pending view of its DID.
pb::CheckActionRequest deploy_to_prod(const Caller& caller) {
    pb::CheckActionRequest request;
    request.mutable_zezuz_id()->set_org_id("acme");
    request.mutable_zezuz_id()->set_team_id(caller.team);
    request.mutable_zezuz_id()->set_zezuz_id(caller.did);
    request.set_credential_token(caller.token);
    request.set_trace_id("trace-routing");
    request.set_action_type(1);
    request.mutable_context()->mutable_tool_call()->set_tool_name("deploy");
    request.mutable_context()->mutable_tool_call()->set_args_json(R"({"env":"prod"})");
    return request;
}

// Kept on the heap so the raw pointer captured by the async task stays valid until the future is
// consumed. The context and response live here while the call runs.
struct Waiting {
    std::unique_ptr<grpc::ClientContext> context = std::make_unique<grpc::ClientContext>();
    pb::CheckActionResponse response;
    std::future<grpc::Status> status;
};

/// Starts a CheckAction that will wait for a human.
std::unique_ptr<Waiting> start_check(DecisionGateway& gateway, pb::PolicyService::Stub& stub, const Caller& caller) {
    auto waiting = std::make_unique<Waiting>();
    // The 60-second deadline bounds the blocked call if a test fails before deciding the approval.
    waiting->context->set_deadline(std::chrono::system_clock::now() + 60s);
    // Runs on its own thread because CheckAction blocks until the approval is decided or the call
    // is cancelled. The request is built once, up front, and moved into the lambda.
    waiting->status = std::async(std::launch::async, [&stub, w = waiting.get(), request = deploy_to_prod(caller)] {
        return stub.CheckAction(w->context.get(), request, &w->response);
    });
    (void)gateway;
    return waiting;
}

/// The pending approval of `did` once its routing has been recorded.
std::optional<runtime::PendingApprovalView> routed_approval(DecisionGateway& gateway, const std::string& did) {
    // Polls up to 3000 times, 10 ms apart (about 30 s). A view counts only when its DID matches
    // and its status is set, that is, once routing has been recorded. Otherwise it gives nullopt,
    // which the caller's ASSERT_TRUE reports.
    for (int i = 0; i < 3000; ++i) {
        for (auto& view : gateway.approvals()->list_pending()) {
            if (view.zezuz_id == did && view.status) return view;
        }
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

// Does a linear search by request id and returns nullopt when the id is absent. It is used on both
// the in-memory pending list and the file's contents, so the two can be compared with EXPECT_EQ.
std::optional<approval::PersistedEscalation> timer_of(const std::vector<approval::PersistedEscalation>& timers,
                                                      const platform::Uuid& id) {
    for (const auto& timer : timers) {
        if (timer.request_id == id) return timer;
    }
    return std::nullopt;
}

// Makes two passes, one without and one with the policy's approval section, each on a fresh
// gateway. Every case files one approval, checks its routing status and history, checks its
// escalation timer in memory and on file, then approves it to release the waiting call.
TEST(ApprovalRouting, StatusAndEscalationTimerPerTeamAndPolicy) {
    struct Case {
        std::string name;
        std::string team;
        Registration registration;
        std::string status;
        std::optional<std::vector<std::string>> approvers;  ///< nullopt: no escalation timer
        std::uint64_t escalation_secs;
    };
    // The timer delay here is 60, the decision's time-out, not the routing file's 300. "strict"
    // has no routing entry yet still gets a timer, with no approvers. A record without a team, or
    // no record at all, routes to the org admin with no timer.
    const std::vector<Case> plain{
        {"team in the routing file", "core", Registration::WithTeam, "routed_to_team_admin",
         std::vector<std::string>{"sec-lead", "cto"}, 60},
        {"team not in the routing file", "strict", Registration::WithTeam, "routed_to_team_admin",
         std::vector<std::string>{}, 60},
        {"record without a team", "core", Registration::WithoutTeam, "routed_to_org_admin", std::nullopt, 0},
        {"unregistered agent", "core", Registration::None, "routed_to_org_admin", std::nullopt, 0},
    };
    // With kApprovalSection, the role replaces the file's approvers and the delay becomes 600. For
    // "strict", which lacks a routing entry, the approvers stay empty.
    const std::vector<Case> with_role{
        {"policy role replaces the file's approvers", "core", Registration::WithTeam, "routed_to_team_admin",
         std::vector<std::string>{"security-officer"}, 600},
        {"policy role needs a routing entry", "strict", Registration::WithTeam, "routed_to_team_admin",
         std::vector<std::string>{}, 600},
    };
    // Each pass builds its own gateway, so n restarting at zero reuses DIDs like did:key:zRouted0
    // without clashing with the first pass.
    for (const auto& [extra, cases] :
         {std::pair{std::string(), plain}, std::pair{std::string(kApprovalSection), with_role}}) {
        DecisionGateway gateway(escalating(extra));
        auto stub = pb::PolicyService::NewStub(gateway.channel(false));
        int n = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const Caller caller = make_caller(gateway, c.team, "did:key:zRouted" + std::to_string(n++), c.registration);
            // before and after bracket the filing, bounding when the timer could have been armed.
            const std::uint64_t before = runtime::unix_now_secs();
            auto waiting = start_check(gateway, *stub, caller);
            const auto view = routed_approval(gateway, caller.did);
            const std::uint64_t after = runtime::unix_now_secs();
            ASSERT_TRUE(view);
            EXPECT_EQ(view->status, c.status);
            EXPECT_EQ(view->timeout_secs, 60u);  // the wait and the queue keep the decision's time-out
            ASSERT_EQ(view->history.size(), 1u);
            EXPECT_EQ(view->history[0].action, "routed");
            EXPECT_EQ(view->history[0].to_role, c.status);

            // Armed and saved before the request was filed.
            const auto armed = timer_of(gateway.escalations()->pending(), view->id);
            auto saved = approval::load_escalations(gateway.escalations_file());
            ASSERT_TRUE(saved.has_value());
            // The saved file must hold exactly what the scheduler has in memory, including nothing
            // at all when no timer is expected.
            EXPECT_EQ(armed, timer_of(saved.value(), view->id));
            EXPECT_EQ(armed.has_value(), c.approvers.has_value());
            if (armed && c.approvers) {
                EXPECT_EQ(armed->team_id, c.team);
                EXPECT_EQ(armed->escalation_approvers, *c.approvers);
                EXPECT_GE(armed->escalate_at, before + c.escalation_secs);
                // Worked example: before = 1000, after = 1001, 60 s delay. escalate_at must then
                // fall between 1060 and 1062.
                EXPECT_LE(armed->escalate_at, after + 1 + c.escalation_secs);  // counted from the next second
            }

            // Approving releases the blocked CheckAction. status.get() waits for that thread, and
            // the response carries decision value 1 and the approval's id.
            ASSERT_TRUE(
                gateway.approvals()->decide(view->id, runtime::ApprovalDecision::approved("alice")).has_value());
            ASSERT_TRUE(waiting->status.get().ok());
            EXPECT_EQ(waiting->response.decision(), 1);
            EXPECT_EQ(waiting->response.approval_id(), view->id.to_string());
        }
    }
}

// Cancelling the waiting client call must remove the pending approval, the in-memory timer and the
// saved timer.
TEST(ApprovalRouting, CancelledCallWithdrawsItsEscalationTimer) {
    DecisionGateway gateway(escalating(kApprovalSection));
    auto stub = pb::PolicyService::NewStub(gateway.channel(true));
    const Caller caller = make_caller(gateway, "core", "did:key:zGoesAway", Registration::WithTeam);
    auto waiting = start_check(gateway, *stub, caller);
    const auto view = routed_approval(gateway, caller.did);
    ASSERT_TRUE(view);
    ASSERT_TRUE(timer_of(gateway.escalations()->pending(), view->id));

    // TryCancel ends the client call with CANCELLED. The withdrawal on the server side follows
    // asynchronously, hence the polling below.
    waiting->context->TryCancel();
    EXPECT_EQ(waiting->status.get().error_code(), grpc::StatusCode::CANCELLED);
    bool gone = false;
    // Polls up to 500 times, 10 ms apart (about 5 s), until all three hold. The approval queue is
    // empty, the scheduler no longer has the id, and the file loads and contains no timers.
    for (int i = 0; i < 500 && !gone; ++i) {
        auto saved = approval::load_escalations(gateway.escalations_file());
        gone = gateway.approvals()->pending_count() == 0 && !timer_of(gateway.escalations()->pending(), view->id) &&
               saved.has_value() && saved.value().empty();
        if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone);
}

TEST(ApprovalRouting, UnsavableTimerIsLoggedAndTheApprovalGoesOn) {
    DecisionGateway gateway(escalating());
    // A directory where the file should be: the save's rename cannot replace it.
    fs::create_directories(gateway.escalations_file());
    // Captures warn-level log lines and above while the approval is filed.
    platform::log::CaptureForTest capture(platform::log::Level::warn);
    auto stub = pb::PolicyService::NewStub(gateway.channel(false));
    const Caller caller = make_caller(gateway, "core", "did:key:zUnsaved", Registration::WithTeam);
    auto waiting = start_check(gateway, *stub, caller);
    const auto view = routed_approval(gateway, caller.did);
    ASSERT_TRUE(view);
    EXPECT_TRUE(capture.contains("failed to register escalation for approval " + view->id.to_string()));
    EXPECT_TRUE(capture.contains("error=\"escalation I/O error: "));
    // A rejection with a reason still completes normally: the waiting call returns decision value
    // 2 with that reason.
    ASSERT_TRUE(
        gateway.approvals()->decide(view->id, runtime::ApprovalDecision::rejected("alice", "not now")).has_value());
    ASSERT_TRUE(waiting->status.get().ok());
    EXPECT_EQ(waiting->response.decision(), 2);
    EXPECT_EQ(waiting->response.reason(), "not now");
}

}  // namespace
}  // namespace vl::gateway::service::testing
