// Suspensions for a budget on a running gateway, through a real gRPC client, as one table: whatever refused the
// call (the agent's own limit, its parent's, a tool's own document) and whatever the agent went through before (an
// orphan, an agent suspended before, each registered again), it is told once, its heartbeats answer suspended while
// the call refused would still be refused, and it is resumed once a new day or a raised limit lets that call
// through; a call dearer than the limit itself keeps nobody suspended past its day. A ControlStream opened while the
// agent is suspended is told once. And an LLM call that waits for a human is first checked against every budget it
// would be charged to.

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <tuple>
#include <vector>

#include "budget_gateway.h"
#include "core/audit.h"
#include "tests/gateway/audit/audit_support.h"

namespace vl::gateway::service::testing {
namespace {

using namespace std::chrono_literals;
namespace pb = velmora::policy::v1;

constexpr const char* kTight = "  daily_limit_usd: 0.05\n  action_on_exceed: suspend\n";
constexpr const char* kRaised = "  daily_limit_usd: 1\n  action_on_exceed: suspend\n";
constexpr const char* kRefused = "DENY daily budget exceeded";

/// One policy file whose budget section is `budget` (what an LLM call is charged against).
PolicyFiles global_budget(const std::string& budget) {
    return PolicyFiles::single("version: \"1\"\nbudget:\n" + budget);
}

/// A directory whose global document has no budget, and whose document of the tool `llm_call` has `budget`.
PolicyFiles llm_tool_budget(const std::string& budget) {
    return PolicyFiles::in_directory({{"00-global.yaml", "version: \"1\"\nscope: global\n"},
                                      {"10-llm.yaml", "version: \"1\"\nscope: tool:llm_call\nbudget:\n" + budget}});
}

std::string llm(BudgetGateway& gateway, const Agent& agent) {
    return BudgetGateway::said(gateway.check(llm_call(agent)));
}

/// Commands waiting on a control stream.
std::size_t commands(registry::ControlReceiver& stream) {
    std::size_t n = 0;
    while (stream.try_recv()) ++n;
    return n;
}

registry::ControlReceiver listen(BudgetGateway& gateway, const Agent& agent) {
    auto opened = gateway.registry()->open_control_stream(BudgetGateway::key_of(agent));
    EXPECT_TRUE(opened.has_value());
    return std::move(*opened);
}

// ---- The table ---------------------------------------------------------------------------------------------------

struct SuspensionCase {
    const char* name;
    PolicyFiles (*policy)(const std::string& budget);  ///< given kTight, then kRaised for a raised limit
    /// Registers who takes part and does what comes before; returns the agent the refused call suspends.
    std::function<Agent(BudgetGateway&)> setup;
    /// The agent's calls up to and including the one refused (asserted refused).
    std::function<void(BudgetGateway&, const Agent&)> refuse;
};

/// Two LLM calls of 0.03 fill the day's 0.05; the third is refused.
void spend_the_day(BudgetGateway& gateway, const Agent& agent) {
    ASSERT_EQ(llm(gateway, agent), "ALLOW");
    ASSERT_EQ(llm(gateway, agent), "ALLOW");
    ASSERT_FALSE(gateway.suspended(agent));
    ASSERT_EQ(llm(gateway, agent), kRefused);
}

const std::vector<SuspensionCase>& suspension_cases() {
    static const std::vector<SuspensionCase> cases = {
        {"agents_own_limit", global_budget, [](BudgetGateway& g) { return g.agent("acme", "core", "did:key:zOwn"); },
         spend_the_day},
        // The parent has spent 0.03 of its 0.05: its child's 0.03 would take it over, whatever the child spent.
        {"parents_limit", global_budget,
         [](BudgetGateway& g) {
             const Agent parent = g.agent("acme", "core", "did:key:zParent");
             const Agent child = g.agent("acme", "core", "did:key:zChild", &parent);
             EXPECT_EQ(llm(g, parent), "ALLOW");
             return child;
         },
         [](BudgetGateway& g, const Agent& child) { ASSERT_EQ(llm(g, child), kRefused); }},
        // Only the tool's own document has a budget: the LLM call is refused by it, no other call would be.
        {"llm_tool_document", llm_tool_budget,
         [](BudgetGateway& g) { return g.agent("acme", "core", "did:key:zTool"); }, spend_the_day},
        // Orphaned when its parent left, then gone itself and registered again: its old suspension is over.
        {"orphan_registered_again", global_budget,
         [](BudgetGateway& g) {
             const Agent parent = g.agent("acme", "core", "did:key:zLeaving");
             Agent child = g.agent("acme", "core", "did:key:zOrphan", &parent);
             EXPECT_EQ(g.deregister(parent), 0);
             EXPECT_EQ(g.registry()->get(BudgetGateway::key_of(child))->status,
                       registry::ZezuzStatus::suspended(registry::SuspendReason::parent_deregistered()));
             EXPECT_EQ(g.deregister(child), 0);
             return g.agent("acme", "core", "did:key:zOrphan");
         },
         spend_the_day},
        // Suspended for its budget, gone and registered again while its day is still spent: a new suspension.
        {"suspended_agent_registered_again", global_budget,
         [](BudgetGateway& g) {
             const Agent first = g.agent("acme", "core", "did:key:zAgain");
             auto stream = listen(g, first);
             spend_the_day(g, first);
             EXPECT_EQ(commands(stream), 1u);
             EXPECT_EQ(g.deregister(first), 0);
             return g.agent("acme", "core", "did:key:zAgain");
         },
         [](BudgetGateway& g, const Agent& agent) { ASSERT_EQ(llm(g, agent), kRefused); }},
    };
    return cases;
}

enum class Recovery { NewDay, RaisedLimit };

class SuspensionTable : public ::testing::TestWithParam<std::tuple<std::size_t, Recovery>> {};

TEST_P(SuspensionTable, ToldOnceSuspendedWhileTheRefusalStandsResumedOnceItIsGone) {
    const SuspensionCase& c = suspension_cases()[std::get<0>(GetParam())];
    BudgetGateway gateway(c.policy(kTight));
    const Agent agent = c.setup(gateway);
    ASSERT_FALSE(HasFailure());
    auto stream = listen(gateway, agent);
    c.refuse(gateway, agent);
    ASSERT_FALSE(HasFailure());
    EXPECT_TRUE(gateway.suspended(agent));
    EXPECT_EQ(gateway.heartbeat(agent), "suspended");
    // Refused again, heartbeats in between: still suspended, and told only the first time.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(llm(gateway, agent), kRefused) << i;
        EXPECT_EQ(gateway.heartbeat(agent), "suspended") << i;
    }
    EXPECT_EQ(commands(stream), 1u);

    if (std::get<1>(GetParam()) == Recovery::NewDay) {
        gateway.clock()->advance(24h);
    } else {
        ASSERT_TRUE(gateway.reload(c.policy(kRaised)));
    }
    EXPECT_EQ(gateway.heartbeat(agent), "not suspended");
    EXPECT_FALSE(gateway.suspended(agent));
    EXPECT_EQ(llm(gateway, agent), "ALLOW");
    EXPECT_EQ(commands(stream), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SuspensionTable,
    ::testing::Combine(::testing::Range<std::size_t>(0, 5), ::testing::Values(Recovery::NewDay, Recovery::RaisedLimit)),
    [](const auto& info) {
        return std::string(suspension_cases()[std::get<0>(info.param)].name) +
               (std::get<1>(info.param) == Recovery::NewDay ? "_new_day" : "_raised_limit");
    });

TEST(BudgetSuspension, AnUnregisteredCallerLeavesNoSuspensionBehind) {
    BudgetGateway gateway(global_budget(kTight));
    const Agent stranger{"acme", "core", "did:key:zStranger", ""};
    spend_the_day(gateway, stranger);
    EXPECT_EQ(llm(gateway, stranger), kRefused);
    EXPECT_FALSE(gateway.registry()->get(BudgetGateway::key_of(stranger)));
    EXPECT_TRUE(gateway.registry()->suspend_reasons(BudgetGateway::key_of(stranger)).empty());

    // Registered afterwards with its day still spent: its first refused call suspends it and tells it.
    const Agent registered = gateway.agent("acme", "core", "did:key:zStranger");
    auto stream = listen(gateway, registered);
    EXPECT_EQ(llm(gateway, registered), kRefused);
    EXPECT_TRUE(gateway.suspended(registered));
    EXPECT_EQ(commands(stream), 1u);
}

// ---- A call dearer than the limit itself ----------------------------------------------------------------------------

constexpr const char* kTightInKiritimati =
    "  daily_limit_usd: 0.05\n  timezone: Pacific/Kiritimati\n  action_on_exceed: suspend\n";

/// An LLM call of 2,000 prompt tokens on gpt-4: 0.06 USD, more than the whole day's 0.05.
pb::CheckActionRequest dear_call(const Agent& agent) {
    auto request = llm_call(agent);
    request.mutable_context()->mutable_llm_call()->set_prompt_tokens(2000);
    return request;
}

struct DearCase {
    const char* name;
    /// Registers who takes part; returns the agent the dear call suspends.
    std::function<Agent(BudgetGateway&)> setup;
    /// Its calls up to and including the refused one.
    std::function<void(BudgetGateway&, const Agent&)> refuse;
};

const std::vector<DearCase>& dear_cases() {
    static const std::vector<DearCase> cases = {
        // Its own limit does not count the call: the first is charged in full, the next refused.
        {"own_limit", [](BudgetGateway& g) { return g.agent("acme", "core", "did:key:zDearOwn"); },
         [](BudgetGateway& g, const Agent& agent) {
             ASSERT_EQ(BudgetGateway::said(g.check(dear_call(agent))), "ALLOW");
             ASSERT_EQ(BudgetGateway::said(g.check(dear_call(agent))), kRefused);
         }},
        // Its parent's day could never hold it, and the parent has spent its day (0.06 of 0.05).
        {"parents_limit",
         [](BudgetGateway& g) {
             const Agent parent = g.agent("acme", "core", "did:key:zDearParent");
             EXPECT_EQ(llm(g, parent), "ALLOW");
             EXPECT_EQ(llm(g, parent), "ALLOW");
             return g.agent("acme", "core", "did:key:zDearChild", &parent);
         },
         [](BudgetGateway& g, const Agent& child) {
             ASSERT_EQ(BudgetGateway::said(g.check(dear_call(child))), kRefused);
         }},
    };
    return cases;
}

enum class Period { NewDay, ZoneStartsADay, RaisedLimit };

std::string period_name(Period period) {
    switch (period) {
        case Period::NewDay: return "new_day";
        case Period::ZoneStartsADay: return "zone_starts_a_day";
        case Period::RaisedLimit: return "raised_limit";
    }
    return "?";
}

class DearCall : public ::testing::TestWithParam<std::tuple<std::size_t, Period>> {};

TEST_P(DearCall, KeepsNobodySuspendedPastItsPeriod) {
    const DearCase& c = dear_cases()[std::get<0>(GetParam())];
    BudgetGateway gateway(global_budget(kTight));
    const Agent agent = c.setup(gateway);
    auto stream = listen(gateway, agent);
    c.refuse(gateway, agent);
    ASSERT_FALSE(HasFailure());
    EXPECT_TRUE(gateway.suspended(agent));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(gateway.heartbeat(agent), "suspended") << i;
        EXPECT_EQ(BudgetGateway::said(gateway.check(dear_call(agent))), kRefused) << i;
    }
    EXPECT_EQ(commands(stream), 1u);

    switch (std::get<1>(GetParam())) {
        case Period::NewDay: gateway.clock()->advance(24h); break;
        // Noon UTC on the 10th is already the 11th in Kiritimati.
        case Period::ZoneStartsADay: ASSERT_TRUE(gateway.reload(global_budget(kTightInKiritimati))); break;
        case Period::RaisedLimit: ASSERT_TRUE(gateway.reload(global_budget(kRaised))); break;
    }
    // Its ordinary calls pass in the new period, and spend in it: it is resumed all the same.
    EXPECT_EQ(llm(gateway, agent), "ALLOW");
    EXPECT_EQ(gateway.heartbeat(agent), "not suspended");
    EXPECT_FALSE(gateway.suspended(agent));
    EXPECT_EQ(commands(stream), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, DearCall,
                         ::testing::Combine(::testing::Range<std::size_t>(0, 2),
                                            ::testing::Values(Period::NewDay, Period::ZoneStartsADay,
                                                              Period::RaisedLimit)),
                         [](const auto& info) {
                             return std::string(dear_cases()[std::get<0>(info.param)].name) + "_" +
                                    period_name(std::get<1>(info.param));
                         });

// Refused only because no day could hold it, while its parent's day has room for its ordinary calls: the budget is
// within its limit for them, so the next heartbeat resumes it, and the next such call suspends it again, and tells it.
TEST(BudgetSuspension, ACallNoDayCouldHoldSuspendsOnlyWhileTheBudgetHasNoRoomForAnOrdinaryCall) {
    BudgetGateway gateway(global_budget(kTight));
    const Agent parent = gateway.agent("acme", "core", "did:key:zRoomyParent");
    const Agent child = gateway.agent("acme", "core", "did:key:zRoomyChild", &parent);
    auto stream = listen(gateway, child);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(BudgetGateway::said(gateway.check(dear_call(child))), kRefused);
        EXPECT_TRUE(gateway.suspended(child));
        EXPECT_EQ(commands(stream), 1u);
        EXPECT_EQ(gateway.heartbeat(child), "not suspended");
        if (round == 0) {
            EXPECT_EQ(llm(gateway, child), "ALLOW");  // 0.03 of the parent's 0.05
        }
    }
    // Now the parent spends its day (0.06 of 0.05): suspended until it ends.
    EXPECT_EQ(llm(gateway, parent), "ALLOW");
    EXPECT_EQ(BudgetGateway::said(gateway.check(dear_call(child))), kRefused);
    EXPECT_EQ(commands(stream), 1u);
    EXPECT_EQ(gateway.heartbeat(child), "suspended");
    EXPECT_EQ(llm(gateway, child), kRefused);
    EXPECT_EQ(gateway.heartbeat(child), "suspended");
    gateway.clock()->advance(24h);
    EXPECT_EQ(gateway.heartbeat(child), "not suspended");
    EXPECT_EQ(commands(stream), 0u);
}

// ---- A control stream opened while suspended ------------------------------------------------------------------------

/// A ControlStream of `agent` over gRPC.
struct ControlStreamCall {
    ControlStreamCall(BudgetGateway& gateway, const Agent& agent) {
        velmora::zezuz::v1::ControlStreamRequest request;
        auto* id = request.mutable_zezuz_id();
        id->set_org_id(agent.org);
        id->set_team_id(agent.team);
        id->set_zezuz_id(agent.did);
        request.set_credential_token(agent.token);
        context.set_deadline(std::chrono::system_clock::now() + 60s);
        reader = gateway.lifecycle().ControlStream(&context, request);
    }
    /// The text of the next command; empty once the stream has ended.
    std::string next() {
        velmora::zezuz::v1::ControlCommand command;
        if (!reader->Read(&command)) return {};
        return command.first().text();
    }
    /// The commands left until the stream ends, and how it ended.
    std::size_t rest() {
        std::size_t n = 0;
        while (!next().empty()) ++n;
        status = reader->Finish();
        return n;
    }

    grpc::ClientContext context;
    std::unique_ptr<grpc::ClientReader<velmora::zezuz::v1::ControlCommand>> reader;
    grpc::Status status;
};

TEST(BudgetSuspension, AControlStreamOpenedWhileSuspendedIsToldOnce) {
    BudgetGateway gateway(global_budget(kTight));
    const Agent agent = gateway.agent("acme", "core", "did:key:zLate");
    spend_the_day(gateway, agent);  // suspended with no stream open
    ASSERT_TRUE(gateway.suspended(agent));

    ControlStreamCall first(gateway, agent);
    EXPECT_EQ(first.next(), "budget limit exceeded");
    // Refused again, heartbeats in between: nothing more.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(llm(gateway, agent), kRefused) << i;
        EXPECT_EQ(gateway.heartbeat(agent), "suspended") << i;
    }
    // Opened again while the suspension lasts: the new stream is told once too, and the first one ends.
    ControlStreamCall second(gateway, agent);
    EXPECT_EQ(second.next(), "budget limit exceeded");
    EXPECT_EQ(first.rest(), 0u);
    EXPECT_EQ(llm(gateway, agent), kRefused);

    // Resumed, then suspended again: the open stream is told of the new suspension; opened after the resumption it
    // would have been told nothing.
    gateway.clock()->advance(24h);
    EXPECT_EQ(gateway.heartbeat(agent), "not suspended");
    ControlStreamCall third(gateway, agent);
    EXPECT_EQ(second.rest(), 0u);
    spend_the_day(gateway, agent);
    EXPECT_EQ(third.next(), "budget limit exceeded");
    EXPECT_EQ(llm(gateway, agent), kRefused);
    // Its end (the agent leaves) shows what else it carried: nothing.
    EXPECT_EQ(gateway.deregister(agent), 0);
    EXPECT_EQ(third.rest(), 0u);
}

// A stream opened while a refused call suspends the agent: whichever comes first, the stream is told exactly once.
TEST(BudgetSuspension, AStreamOpenedAsTheAgentIsSuspendedIsToldExactlyOnce) {
    BudgetGateway gateway(global_budget(kTight));
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const Agent agent = gateway.agent("acme", "core", "did:key:zRace" + std::to_string(round));
        ASSERT_EQ(llm(gateway, agent), "ALLOW");
        ASSERT_EQ(llm(gateway, agent), "ALLOW");
        auto refused = std::async(std::launch::async, [&] { return llm(gateway, agent); });
        ControlStreamCall stream(gateway, agent);
        ASSERT_EQ(refused.get(), kRefused);
        EXPECT_EQ(stream.next(), "budget limit exceeded");
        EXPECT_EQ(gateway.deregister(agent), 0);
        EXPECT_EQ(stream.rest(), 0u);
    }
}

// ---- A held LLM call -----------------------------------------------------------------------------------------------

/// Children's LLM calls wait for a human; the day's budget of 0.05 suspends.
PolicyFiles held_children(bool directory) {
    const std::string body = std::string("budget:\n") + kTight +
                             "tools:\n  llm_call:\n    allow: true\n    requires_approval_if: 'zezuz.depth >= 1'\n"
                             "approval_timeout_secs: 60\n";
    if (!directory) return PolicyFiles::single("version: \"1\"\n" + body);
    return PolicyFiles::in_directory({{"00-global.yaml", "version: \"1\"\nscope: global\n" + body}});
}

class HeldLlmCall : public ::testing::TestWithParam<std::tuple<bool, bool>> {
protected:
    bool directory() const { return std::get<0>(GetParam()); }
    bool batch() const { return std::get<1>(GetParam()); }
};

TEST_P(HeldLlmCall, ThatItsParentsBudgetWillRefuseIsDeniedAtOnce) {
    BudgetGateway gateway(held_children(directory()));
    const Agent parent = gateway.agent("acme", "core", "did:key:zSpender");
    const Agent child = gateway.agent("acme", "core", "did:key:zAsker", &parent);
    auto stream = listen(gateway, child);
    ASSERT_EQ(llm(gateway, parent), "ALLOW");  // 0.03 of the parent's 0.05: the child's 0.03 would pass it

    auto asked = std::async(std::launch::async, [&]() -> pb::CheckActionResponse {
        if (!batch()) {
            const Answer answer = gateway.check(llm_call(child));
            EXPECT_TRUE(answer.status.ok());
            return answer.response;
        }
        pb::BatchCheckRequest request;
        *request.add_requests() = llm_call(child);
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 30s);
        pb::BatchCheckResponse answered;
        EXPECT_TRUE(gateway.policy().BatchCheck(&context, request, &answered).ok());
        return answered.responses_size() == 1 ? answered.responses(0) : pb::CheckActionResponse();
    });
    // Answered, or held for a human (then approved, so that the call ends).
    std::vector<runtime::PendingApprovalView> held;
    while (asked.wait_for(10ms) != std::future_status::ready) {
        held = gateway.approvals()->list_pending();
        if (!held.empty()) break;
    }
    EXPECT_TRUE(held.empty()) << "held for a human";
    for (const auto& pending : held) {
        (void)gateway.approvals()->decide(pending.id, runtime::ApprovalDecision::approved("a"));
    }
    const pb::CheckActionResponse answer = asked.get();
    EXPECT_EQ(answer.decision(), 2);
    EXPECT_EQ(answer.reason(), "daily budget exceeded");
    EXPECT_EQ(answer.rule_id(), "daily budget exceeded");
    EXPECT_TRUE(answer.approval_id().empty());
    EXPECT_TRUE(gateway.approvals()->list_pending().empty());

    // The trail holds the parent's decision and the child's denial, no step of an approval.
    std::vector<std::string> types;
    for (const auto& line : vl::testing::file_lines(gateway.audit_file())) {
        auto parsed = core::parse_audit_json(line);
        ASSERT_TRUE(std::holds_alternative<core::AuditEntry>(parsed)) << line;
        types.emplace_back(core::to_string(std::get<core::AuditEntry>(parsed).event_type));
    }
    EXPECT_EQ(types, (std::vector<std::string>{"ToolCallIntercepted", "PolicyViolation"}));

    // Refused by a suspending budget: suspended at once, and told.
    EXPECT_TRUE(gateway.suspended(child));
    EXPECT_EQ(commands(stream), 1u);
    EXPECT_EQ(gateway.heartbeat(child), "suspended");
    EXPECT_FALSE(gateway.suspended(parent));
}

INSTANTIATE_TEST_SUITE_P(Modes, HeldLlmCall, ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) ? "directory" : "file") +
                                    (std::get<1>(info.param) ? "_batch_item" : "_check_action");
                         });

}  // namespace
}  // namespace vl::gateway::service::testing
