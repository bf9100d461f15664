// The policy service's bounds over the real server, each at its edge: the ids a check keeps (status 3, nothing
// checked and nothing written), the approvals an agent and all unregistered callers wait for at once (status 8,
// nothing filed, the place given back when a wait ends), and an agent's open OpControlStreams.

#include <gtest/gtest.h>

#include <thread>

#include "decision_gateway.h"
#include "gateway/src/limits/limits.h"
#include "stream_cap.h"
#include "tests/gateway/audit/audit_support.h"
#include "waiting_checks.h"

namespace vl::gateway::service::testing {
namespace {

namespace pb = ::velmora::policy::v1;
using namespace std::chrono_literals;

pb::CheckActionRequest deploy(const Agent& agent, const std::string& env) {
    return tool_call(agent, "deploy", R"({"env":")" + env + R"("})");
}

std::string too_long(std::string_view field, std::size_t size, std::size_t max) {
    return std::string(field) + " is too long: " + std::to_string(size) + " bytes (at most " + std::to_string(max) +
           ")";
}

class DecisionLimits : public ::testing::Test {
protected:
    Agent registered(const std::string& name, const std::string& team = "core") {
        Agent c{"acme", team, "did:key:z" + name, ""};
        c.token = gateway.register_agent(c.org, c.team, c.did);
        return c;
    }
    std::unique_ptr<pb::PolicyService::Stub> policy() { return pb::PolicyService::NewStub(gateway.channel(false)); }

    /// Waits until the queue holds `n` pending approvals; false if it never does.
    bool pending_reaches(std::size_t n) {
        for (int i = 0; i < 6000; ++i) {
            if (gateway.approvals()->list_pending().size() == n) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // Long enough that no approval times out while the tests fill the bounds.
    DecisionGateway gateway{DecisionGatewayOptions{.approval_timeout_secs = 600}};
};

TEST_F(DecisionLimits, TheIdsACheckKeepsAreBoundedAndARefusedBatchChecksNothing) {
    auto stub = policy();
    const Agent nobody{"acme", "core", "did:key:zUnregistered", ""};
    const auto text = [](std::size_t n) { return std::string(n, 'a'); };
    using limits::kMaxIdBytes;
    struct Case {
        std::string field;
        std::function<void(pb::CheckActionRequest&, std::size_t)> fill;
    };
    const std::vector<Case> cases{
        {"zezuz_id.org_id", [&](auto& r, std::size_t n) { r.mutable_zezuz_id()->set_org_id(text(n)); }},
        {"zezuz_id.team_id", [&](auto& r, std::size_t n) { r.mutable_zezuz_id()->set_team_id(text(n)); }},
        {"zezuz_id.zezuz_id", [&](auto& r, std::size_t n) { r.mutable_zezuz_id()->set_zezuz_id(text(n)); }},
        {"caller_zezuz_id.org_id", [&](auto& r, std::size_t n) { r.mutable_caller_zezuz_id()->set_org_id(text(n)); }},
        {"caller_zezuz_id.team_id", [&](auto& r, std::size_t n) { r.mutable_caller_zezuz_id()->set_team_id(text(n)); }},
        {"caller_zezuz_id.zezuz_id",
         [&](auto& r, std::size_t n) { r.mutable_caller_zezuz_id()->set_zezuz_id(text(n)); }},
        {"trace_id", [&](auto& r, std::size_t n) { r.set_trace_id(text(n)); }},
        {"span_id", [&](auto& r, std::size_t n) { r.set_span_id(text(n)); }},
    };
    for (const Case& c : cases) {
        pb::CheckActionRequest at_bound = deploy(nobody, "dev");
        c.fill(at_bound, kMaxIdBytes);
        const Answer accepted = check(*stub, at_bound);
        ASSERT_TRUE(accepted.status.ok()) << c.field << ": " << accepted.status.error_message();
        EXPECT_EQ(accepted.response.decision(), pb::DECISION_ALLOW) << c.field;

        pb::CheckActionRequest over = deploy(nobody, "dev");
        c.fill(over, kMaxIdBytes + 1);
        const Answer refused = check(*stub, over);
        EXPECT_EQ(refused.status.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << c.field;
        EXPECT_EQ(refused.status.error_message(), too_long(c.field, kMaxIdBytes + 1, kMaxIdBytes)) << c.field;
    }

    // A batch whose last request is over a bound is refused before its first is checked.
    pb::BatchCheckRequest batch;
    *batch.add_requests() = deploy(nobody, "dev");
    *batch.add_requests() = deploy(nobody, "dev");
    pb::CheckActionRequest over = deploy(nobody, "dev");
    over.set_span_id(text(kMaxIdBytes + 1));
    *batch.add_requests() = over;
    grpc::ClientContext context;
    pb::BatchCheckResponse ignored;
    const grpc::Status status = stub->BatchCheck(&context, batch, &ignored);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(status.error_message(), too_long("span_id", kMaxIdBytes + 1, kMaxIdBytes));

    // One decision entry per accepted check, none for the refused ones or the refused batch (a check is answered
    // only once its entry is in the file).
    gateway.shutdown();
    EXPECT_EQ(vl::testing::file_lines(gateway.audit_file()).size(), cases.size());
}

// A BatchCheck holds at most limits::kMaxBatchItems requests. A larger one is refused with status 3 before any of
// it is decided: no decision line, no LLM spend, no rate-limit token (what its items would have used is still there
// for the batches after it). Its requests are counted before the message is decoded: a last request that does not
// decode does not change the answer. One at the bound or below is answered whole.
TEST_F(DecisionLimits, ABatchHoldsAtMostTheBoundOfRequests) {
    using limits::kMaxBatchItems;
    auto stub = policy();
    const Agent agent = registered("batcher");
    const core::ZezuzId spender = core_zezuz_id(agent.did);
    // After the first two requests, the rest of a batch.
    enum class Rest {
        Searches,
        Empty,            // requests that do not convert, two bytes each: a count that only the bound refuses
        UndecodableLast,  // searches, the last with a trace id that is not UTF-8
    };
    // The limited tool's one call an hour, an LLM call of 0.003 USD, then the rest.
    const auto batch_of = [&](std::size_t n, Rest rest) {
        pb::BatchCheckRequest batch;
        *batch.add_requests() = tool_call(agent, "limited");
        pb::CheckActionRequest llm = request_for(agent);
        llm.mutable_context()->mutable_llm_call()->set_model("gpt-4");
        llm.mutable_context()->mutable_llm_call()->set_prompt_tokens(100);
        *batch.add_requests() = llm;
        while (static_cast<std::size_t>(batch.requests_size()) < n) {
            *batch.add_requests() = rest == Rest::Empty ? pb::CheckActionRequest() : tool_call(agent, "search");
        }
        if (rest == Rest::UndecodableLast) batch.mutable_requests(static_cast<int>(n) - 1)->set_trace_id("\xff");
        return batch;
    };
    struct Case {
        std::size_t items;
        Rest rest;
        bool answered;
    };
    // The refused ones first: the answered ones then find the hour's call and the day's budget unused.
    const std::vector<Case> cases{{100000, Rest::Empty, false},
                                  {kMaxBatchItems + 1, Rest::UndecodableLast, false},
                                  {kMaxBatchItems + 1, Rest::Searches, false},
                                  {kMaxBatchItems, Rest::Searches, true},
                                  {kMaxBatchItems - 1, Rest::Searches, true}};
    std::size_t lines = vl::testing::file_lines(gateway.audit_file()).size();
    bool first_answered = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.items) + " requests, rest " + std::to_string(static_cast<int>(c.rest)));
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 60s);
        pb::BatchCheckResponse responses;
        const grpc::Status status = stub->BatchCheck(&context, batch_of(c.items, c.rest), &responses);
        if (!c.answered) {
            EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
            EXPECT_EQ(status.error_message(), "requests has too many entries: " + std::to_string(c.items) +
                                                  " (at most " + std::to_string(kMaxBatchItems) + ")");
            EXPECT_EQ(responses.responses_size(), 0);
            EXPECT_EQ(vl::testing::file_lines(gateway.audit_file()).size(), lines);
            EXPECT_FALSE(gateway.tracker()->zezuz_state(spender));
            continue;
        }
        ASSERT_TRUE(status.ok()) << status.error_message();
        ASSERT_EQ(static_cast<std::size_t>(responses.responses_size()), c.items);
        if (first_answered) {
            // Nothing of the refused batches was used.
            EXPECT_EQ(responses.responses(0).decision(), pb::DECISION_ALLOW);
            EXPECT_EQ(responses.responses(1).decision(), pb::DECISION_ALLOW);
            first_answered = false;
        }
        EXPECT_EQ(responses.responses(static_cast<int>(c.items) - 1).decision(), pb::DECISION_ALLOW);
        lines += c.items;
        EXPECT_EQ(vl::testing::file_lines(gateway.audit_file()).size(), lines);
    }
    EXPECT_TRUE(gateway.tracker()->zezuz_state(spender));
}

TEST_F(DecisionLimits, HeldApprovalsAreBoundedPerAgentAndForAllUnregisteredCallersTogether) {
    using limits::kMaxHeldApprovalsPerAgent, limits::kMaxHeldApprovalsUnregistered;
    auto stub = policy();
    WaitingChecks waiting(*stub);
    const std::string per_agent =
        "too many approvals held for this agent (at most " + std::to_string(kMaxHeldApprovalsPerAgent) + ")";
    const std::string unregistered = "too many approvals held for unregistered agents (at most " +
                                     std::to_string(kMaxHeldApprovalsUnregistered) + ")";

    // A registered agent waits for as many approvals as the bound allows, the last inside a batch; the next is
    // refused with nothing filed, whether it is checked alone or in a batch.
    const Agent agent = registered("holder");
    for (std::size_t i = 0; i + 1 < kMaxHeldApprovalsPerAgent; ++i) waiting.start(deploy(agent, "prod"));
    pb::BatchCheckRequest batch;
    *batch.add_requests() = deploy(agent, "prod");
    waiting.start_batch(batch);
    ASSERT_TRUE(pending_reaches(kMaxHeldApprovalsPerAgent));
    Answer refused = check(*stub, deploy(agent, "prod"));
    EXPECT_EQ(refused.status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(refused.status.error_message(), per_agent);
    {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 30s);
        pb::BatchCheckResponse ignored;
        const grpc::Status batch_refused = stub->BatchCheck(&context, batch, &ignored);
        EXPECT_EQ(batch_refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
        EXPECT_EQ(batch_refused.error_message(), per_agent);
    }
    EXPECT_EQ(gateway.approvals()->list_pending().size(), kMaxHeldApprovalsPerAgent);
    // A check that needs no approval goes on.
    EXPECT_EQ(check(*stub, deploy(agent, "dev")).response.decision(), pb::DECISION_ALLOW);

    // A decided approval gives its place back by the time its call is answered.
    const auto first = gateway.approvals()->list_pending().front().id;
    ASSERT_TRUE(gateway.approvals()->decide(first, runtime::ApprovalDecision::approved("test", std::nullopt)));
    ASSERT_EQ(waiting.wait_answered(1).size(), 1u);
    waiting.start(deploy(agent, "prod"));
    ASSERT_TRUE(pending_reaches(kMaxHeldApprovalsPerAgent));

    // Unregistered callers: each name has the per-agent bound, and all names together the shared one, so a
    // caller cannot get round it by taking new names.
    const std::size_t names = kMaxHeldApprovalsUnregistered / kMaxHeldApprovalsPerAgent;
    const auto stranger = [](std::size_t n) { return Agent{"", "", "did:key:zStranger" + std::to_string(n), ""}; };
    for (std::size_t n = 0; n < names; ++n) {
        for (std::size_t i = 0; i < kMaxHeldApprovalsPerAgent; ++i) waiting.start(deploy(stranger(n), "prod"));
    }
    const std::size_t held = kMaxHeldApprovalsPerAgent + kMaxHeldApprovalsUnregistered;
    ASSERT_TRUE(pending_reaches(held));
    struct Case {
        std::string name;
        Agent caller;
        std::string refusal;
    };
    for (const Case& c : std::vector<Case>{{"a name at its own bound", stranger(0), per_agent},
                                           {"a new name", stranger(names), unregistered}}) {
        refused = check(*stub, deploy(c.caller, "prod"));
        EXPECT_EQ(refused.status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << c.name;
        EXPECT_EQ(refused.status.error_message(), c.refusal) << c.name;
    }
    EXPECT_EQ(gateway.approvals()->list_pending().size(), held);

    // Registered agents do not share the unregistered callers' bound.
    waiting.start(deploy(registered("another"), "prod"));
    ASSERT_TRUE(pending_reaches(held + 1));

    // Cancelled calls take their approvals back (and give their places back).
    waiting.cancel_all();
    EXPECT_TRUE(pending_reaches(0));
}

TEST_F(DecisionLimits, OpenOpControlStreamsAreBoundedPerAgent) {
    auto stub = policy();
    const Agent agents[] = {registered("listener"), registered("bystander")};
    StreamMethod<pb::OpControlSignal> method;
    method.refusal = "too many open OpControlStream streams for this agent (at most " +
                     std::to_string(limits::kMaxStreamsPerKind) + ")";
    method.open = [&](int who) {
        return open_stream<pb::OpControlSignal>([&](grpc::ClientContext& context) {
            const Agent& caller = agents[who];
            context.AddMetadata("x-vl-credential-token", caller.token);
            pb::OpControlSubscribeRequest request;
            request.mutable_zezuz_id()->set_org_id(caller.org);
            request.mutable_zezuz_id()->set_team_id(caller.team);
            request.mutable_zezuz_id()->set_zezuz_id(caller.did);
            return stub->OpControlStream(&context, request);
        });
    };
    method.one_item_to_all = [&] { gateway.publisher()->publish_global_halt(1); };
    expect_stream_cap(method, limits::kMaxStreamsPerKind);
}

}  // namespace
}  // namespace vl::gateway::service::testing
