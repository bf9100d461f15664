// Budgets around a wait for a human, on a running gateway through a real gRPC client: a held call, once approved,
// is checked against the limits of every document that applies to it (global, org:, team:, tool:) and charged, as a
// call that needed no approval is, and denied with the same reason when one of them was reached while it waited; an
// approved call refused on its way (its line not written, its client gone, the gateway stopping) leaves every counter
// as it was.

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "budget_gateway.h"
#include "gateway/src/budget/persistence.h"
#include "tests/gateway/audit/file_size_limit.h"

namespace vl::gateway::service::testing {
namespace {

using namespace std::chrono_literals;
namespace pb = velmora::policy::v1;

constexpr const char* kRefused = "DENY daily budget exceeded";

/// Every LLM call waits for a human; `global_budget` is the global document's budget section (none when empty) and
/// `limit_document` a document of its own (none when empty).
PolicyFiles held_llm_calls(const std::string& global_budget, const std::string& limit_document) {
    std::string global = "version: \"1\"\nscope: global\napproval_timeout_secs: 60\n"
                         "tools:\n  llm_call:\n    allow: true\n    requires_approval_if: 'tool == \"llm_call\"'\n";
    if (!global_budget.empty()) global += "budget:\n" + global_budget;
    std::map<std::string, std::string> files{{"00-global.yaml", global}};
    if (!limit_document.empty()) files.emplace("10-limit.yaml", "version: \"1\"\n" + limit_document);
    return PolicyFiles::in_directory(std::move(files));
}

/// One CheckAction sent on its own thread.
struct Asked {
    Agent agent;
    std::future<Answer> answer;
};

Asked ask(BudgetGateway& gateway, const Agent& agent) {
    return Asked{agent, std::async(std::launch::async, [&gateway, agent] {
                     return testing::check(gateway.policy(), llm_call(agent), 60s);
                 })};
}

/// The approvals pending once `count` are.
std::vector<runtime::PendingApprovalView> pending(BudgetGateway& gateway, std::size_t count) {
    std::vector<runtime::PendingApprovalView> held;
    for (int i = 0; i < 6000; ++i) {
        held = gateway.approvals()->list_pending();
        if (held.size() >= count) break;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(held.size(), count);
    return held;
}

/// Approves the one pending approval of `asked` and returns its answer.
Answer approve(BudgetGateway& gateway, Asked& asked) {
    for (const auto& view : pending(gateway, 1)) {
        EXPECT_TRUE(gateway.approvals()->decide(view.id, runtime::ApprovalDecision::approved("alice")));
    }
    return asked.answer.get();
}

registry::ControlReceiver listen(BudgetGateway& gateway, const Agent& agent) {
    auto opened = gateway.registry()->open_control_stream(BudgetGateway::key_of(agent));
    EXPECT_TRUE(opened.has_value());
    return std::move(*opened);
}

/// The commands waiting on a control stream.
std::size_t commands(registry::ControlReceiver& stream) {
    std::size_t n = 0;
    while (stream.try_recv()) ++n;
    return n;
}

/// The budget records as budget.json would hold them now.
std::string budgets(BudgetGateway& gateway) { return budget::budget_to_json(gateway.tracker()->snapshot()); }

// ---- Approved after a document's limit was reached --------------------------------------------------------------

struct LimitCase {
    const char* name;
    std::string global_budget;
    std::string limit_document;
    bool agents_apart;  // the three calls come from three agents of one organisation, else from one agent
};

const std::vector<LimitCase>& limit_cases() {
    static const std::vector<LimitCase> cases = {
        {"global_document", "  daily_limit_usd: 0.05\n  action_on_exceed: suspend\n", "", false},
        {"org_document", "", "scope: org:acme\nbudget:\n  org_daily_limit_usd: 0.05\n  action_on_exceed: suspend\n",
         true},
        {"team_document", "", "scope: team:core\nbudget:\n  daily_limit_usd: 0.05\n  action_on_exceed: suspend\n",
         false},
        {"tool_document", "",
         "scope: tool:llm_call\nbudget:\n  daily_limit_usd: 0.05\n  action_on_exceed: suspend\n", false},
    };
    return cases;
}

class ApprovedSpend : public ::testing::TestWithParam<std::size_t> {
protected:
    const LimitCase& limit() const { return limit_cases()[GetParam()]; }
};

// A limit of 0.05 and calls of 0.03: the first is approved and charged; two more are held while 0.03 is spent, the
// first of them approved and charged (0.06), the second approved after the limit was reached: denied as a call that
// needed no approval would be, charged nothing, and its agent suspended (told once), as the document says.
TEST_P(ApprovedSpend, AnApprovalPastADocumentsLimitIsDeniedAndOneWithinItIsCharged) {
    BudgetGateway gateway(held_llm_calls(limit().global_budget, limit().limit_document));
    const Agent a = gateway.agent("acme", "core", "did:key:zFirst");
    const Agent b = limit().agents_apart ? gateway.agent("acme", "core", "did:key:zSecond") : a;
    const Agent c = limit().agents_apart ? gateway.agent("acme", "core", "did:key:zThird") : a;
    auto b_stream = listen(gateway, b);
    std::optional<registry::ControlReceiver> c_stream;
    if (limit().agents_apart) c_stream.emplace(listen(gateway, c));

    Asked first = ask(gateway, a);
    EXPECT_EQ(BudgetGateway::said(approve(gateway, first)), "ALLOW");

    Asked second = ask(gateway, b);
    Asked third = ask(gateway, c);
    const auto held = pending(gateway, 2);
    ASSERT_EQ(held.size(), 2u);
    std::vector<Answer> answers;
    for (const auto& view : held) {
        ASSERT_TRUE(gateway.approvals()->decide(view.id, runtime::ApprovalDecision::approved("alice")));
        // Answered before the next is approved.
        for (int round = 0; answers.size() < 2 && round < 6000; ++round) {
            bool answered = false;
            for (Asked* asked : {&second, &third}) {
                if (asked->answer.valid() && asked->answer.wait_for(10ms) == std::future_status::ready) {
                    answers.push_back(asked->answer.get());
                    answered = true;
                    break;
                }
            }
            if (answered) break;
        }
    }
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(BudgetGateway::said(answers[0]), "ALLOW");
    EXPECT_FALSE(answers[0].response.approval_id().empty());
    EXPECT_EQ(BudgetGateway::said(answers[1]), kRefused);
    EXPECT_EQ(answers[1].response.rule_id(), "daily budget exceeded");
    EXPECT_TRUE(answers[1].response.approval_id().empty());

    // Charged twice, 0.06 in all: the refused approval charged nothing.
    const auto spent = limit().agents_apart ? gateway.tracker()->org_state("acme")
                                            : gateway.tracker()->zezuz_state(core_zezuz_id(a.did));
    ASSERT_TRUE(spent);
    EXPECT_EQ(spent->spent_usd, *platform::Decimal::parse("0.06"));

    // The refused call's agent is suspended and told once; in an organisation the others are not.
    if (limit().agents_apart) {
        const bool b_refused = gateway.suspended(b);
        EXPECT_NE(b_refused, gateway.suspended(c));
        EXPECT_EQ(commands(b_stream) + commands(*c_stream), 1u);
        EXPECT_FALSE(gateway.suspended(a));
    } else {
        EXPECT_TRUE(gateway.suspended(a));
        EXPECT_EQ(commands(b_stream), 1u);
    }
    // Its next call is refused at once, as every call of it would have been: nothing is held.
    EXPECT_EQ(BudgetGateway::said(gateway.check(llm_call(c))), kRefused);
    EXPECT_TRUE(gateway.approvals()->list_pending().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, ApprovedSpend, ::testing::Range<std::size_t>(0, 4),
                         [](const auto& info) { return std::string(limit_cases()[info.param].name); });

// ---- Refused on its way -------------------------------------------------------------------------------------------

bool unwritten(const Answer& answer) {
    return answer.status.error_code() == grpc::StatusCode::UNAVAILABLE &&
           answer.status.error_message() == kAuditUnavailable;
}

// Held calls under an organisation's limit of 0.05, approved (or ended) while their decisions cannot be answered:
// whether the approval would have been charged or refused for the limit, nothing of it stays: no spend, no
// suspension, no command, no approval left pending.
TEST(ApprovedSpend, AnApprovedCallRefusedOnItsWayLeavesEveryCounterAsItWas) {
    BudgetGateway gateway(held_llm_calls(
        "", "scope: org:acme\nbudget:\n  org_daily_limit_usd: 0.05\n  action_on_exceed: suspend\n"));
    const Agent a = gateway.agent("acme", "core", "did:key:zSpender");
    const Agent b = gateway.agent("acme", "core", "did:key:zLate");
    const Agent other = gateway.agent("globex", "core", "did:key:zElsewhere");  // within every limit
    auto stream = listen(gateway, b);
    // After a failed write the trail pauses a moment: a call of another organisation that needs no human shows it
    // takes lines again.
    const auto trail_takes_lines = [&] {
        for (int i = 0; i < 500; ++i) {
            if (!unwritten(gateway.check(tool_call(other, "search")))) return;
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "the trail takes no lines";
    };
    const auto counters = [&] {
        return budgets(gateway) + (gateway.suspended(a) ? " a suspended" : "") +
               (gateway.suspended(b) ? " b suspended" : "") + " commands " + std::to_string(commands(stream));
    };

    // `held` approved while the trail refuses lines: answered status 14, nothing charged, nobody suspended.
    const auto approved_unwritten = [&](Asked& held) {
        const std::string before = counters();
        vl::testing::FileSizeLimit full(std::filesystem::file_size(gateway.audit_file()));
        const Answer answer = approve(gateway, held);
        EXPECT_TRUE(unwritten(answer)) << answer.status.error_message();
        full.lift();
        EXPECT_EQ(counters(), before);
        EXPECT_TRUE(gateway.approvals()->list_pending().empty());
        trail_takes_lines();
    };

    Asked first = ask(gateway, a);
    EXPECT_EQ(BudgetGateway::said(approve(gateway, first)), "ALLOW");  // 0.03 of the organisation's 0.05

    // Within the limit, approved while the trail refuses lines.
    {
        Asked held = ask(gateway, b);
        (void)pending(gateway, 1);
        approved_unwritten(held);
    }
    // Its client gone while it waits: withdrawn, nothing charged.
    {
        const std::string before = counters();
        grpc::ClientContext context;
        auto held = std::async(std::launch::async, [&] {
            pb::CheckActionResponse response;
            return gateway.policy().CheckAction(&context, llm_call(b), &response);
        });
        (void)pending(gateway, 1);
        context.TryCancel();
        EXPECT_EQ(held.get().error_code(), grpc::StatusCode::CANCELLED);
        for (int i = 0; i < 6000 && !gateway.approvals()->list_pending().empty(); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(counters(), before);
        EXPECT_TRUE(gateway.approvals()->list_pending().empty());
    }

    // Two held while 0.03 is spent; the first approved fills the limit (0.06).
    Asked second = ask(gateway, a);
    (void)pending(gateway, 1);
    Asked refused = ask(gateway, b);
    auto held = pending(gateway, 2);
    ASSERT_EQ(held.size(), 2u);
    for (const auto& view : held) {
        if (view.zezuz_id == a.did) {
            ASSERT_TRUE(gateway.approvals()->decide(view.id, runtime::ApprovalDecision::approved("alice")));
        }
    }
    EXPECT_EQ(BudgetGateway::said(second.answer.get()), "ALLOW");
    // The second, approved while the trail refuses lines, would be refused for the limit and suspend its agent:
    // unanswered, it suspends nobody.
    approved_unwritten(refused);
    // A call held when the gateway stops ends as if never made.
    {
        const std::string before = counters();
        Asked stopped = ask(gateway, other);
        (void)pending(gateway, 1);
        gateway.stop_waits();
        const Answer answer = stopped.answer.get();
        EXPECT_EQ(answer.status.error_code(), grpc::StatusCode::UNAVAILABLE);
        EXPECT_EQ(answer.status.error_message(), wire::kStopping);
        EXPECT_EQ(counters(), before);
        EXPECT_TRUE(gateway.approvals()->list_pending().empty());
    }
    // The late agent's next call is refused for the limit, before any human is asked, and suspends it, once.
    EXPECT_EQ(BudgetGateway::said(gateway.check(llm_call(b))), kRefused);
    EXPECT_TRUE(gateway.suspended(b));
    EXPECT_EQ(commands(stream), 1u);
    EXPECT_EQ(gateway.tracker()->org_state("acme")->spent_usd, *platform::Decimal::parse("0.06"));
}

}  // namespace
}  // namespace vl::gateway::service::testing
