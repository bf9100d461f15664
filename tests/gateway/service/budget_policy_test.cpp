// Budgets on a running gateway, through a real gRPC client: a reload of the policy changes the next call's
// decision; a suspension comes only with an exceeded suspending budget, tells the agent once, and ends once the
// agent is within every budget again, which its next heartbeat says. A charge that passes both alert thresholds,
// or the limit, in one step sends each alert it passed. Whichever document sets a limit, it is alerted on, and
// callers that charge at once never pass it by more than a call.

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "budget_gateway.h"
#include "platform/log.h"

namespace vl::gateway::service::testing {
namespace {

using namespace std::chrono_literals;
namespace pb = velmora::policy::v1;

/// A policy whose global document has `budget` as its budget section (none when empty).
PolicyFiles policy_with(bool directory, const std::string& budget) {
    const std::string section = budget.empty() ? std::string() : "budget:\n" + budget;
    if (!directory) return PolicyFiles::single("version: \"1\"\n" + section);
    return PolicyFiles::in_directory({{"00-global.yaml", "version: \"1\"\nscope: global\n" + section},
                                      {"10-team.yaml", "version: \"1\"\nscope: team:core\n"}});
}

// ---- Reloads ---------------------------------------------------------------------------------------------------

/// One call of a reload case: who calls (a, the agent; b, a team-mate; c, an agent of another organisation), an
/// LLM call or a file read, and the answer.
struct Call {
    char who;
    bool llm;
    std::string answer;
};

struct ReloadCase {
    const char* name;
    std::string before;  // budget section before the reload
    std::vector<Call> calls_before;
    std::string after;
    std::vector<Call> calls_after;
};

const std::vector<ReloadCase>& reload_cases() {
    static const std::vector<ReloadCase> cases = {
        {"daily_limit_raised",
         "  daily_limit_usd: 0.05\n",
         {{'a', true, "ALLOW"}, {'a', true, "ALLOW"}, {'a', true, "DENY daily budget exceeded"}},
         "  daily_limit_usd: 100\n",
         {{'a', true, "ALLOW"}, {'a', false, "ALLOW"}}},
        {"daily_limit_lowered",
         "  daily_limit_usd: 100\n",
         {{'a', true, "ALLOW"}, {'a', true, "ALLOW"}},
         "  daily_limit_usd: 0.05\n",
         {{'a', true, "DENY daily budget exceeded"}, {'a', false, "DENY daily budget exceeded"}, {'b', true, "ALLOW"}}},
        {"daily_limit_removed",
         "  daily_limit_usd: 0.05\n",
         {{'a', true, "ALLOW"}, {'a', true, "ALLOW"}, {'a', true, "DENY daily budget exceeded"}},
         "",
         {{'a', true, "ALLOW"}, {'a', false, "ALLOW"}}},
        // The month counts from the reload on: the 0.06 spent before it is not part of it.
        {"monthly_limit_added",
         "",
         {{'a', true, "ALLOW"}, {'a', true, "ALLOW"}},
         "  monthly_limit_usd: 0.05\n",
         {{'a', true, "ALLOW"}, {'a', true, "ALLOW"}, {'a', true, "DENY monthly budget exceeded"},
          {'a', false, "DENY monthly budget exceeded"}}},
        // One organisation spends together: the team-mate's call after the agent's fills it for both.
        {"org_limit_added",
         "",
         {{'a', true, "ALLOW"}},
         "  org_daily_limit_usd: 0.05\n",
         {{'b', true, "ALLOW"},
          {'a', true, "DENY daily budget exceeded"},
          {'b', false, "DENY daily budget exceeded"},
          {'c', true, "ALLOW"}}},
        // Noon UTC is already the next day in Kiritimati: a new day there.
        {"time_zone_changed_to_a_later_date",
         "  daily_limit_usd: 0.05\n",
         {{'a', true, "ALLOW"}, {'a', true, "ALLOW"}, {'a', true, "DENY daily budget exceeded"}},
         "  daily_limit_usd: 0.05\n  timezone: Pacific/Kiritimati\n",
         {{'a', true, "ALLOW"}, {'a', true, "ALLOW"}, {'a', true, "DENY daily budget exceeded"}}},
        // The same date in Berlin: the day goes on.
        {"time_zone_changed_to_the_same_date",
         "  daily_limit_usd: 0.05\n",
         {{'a', true, "ALLOW"}, {'a', true, "ALLOW"}},
         "  daily_limit_usd: 0.05\n  timezone: Europe/Berlin\n",
         {{'a', true, "DENY daily budget exceeded"}}},
    };
    return cases;
}

struct ReloadParam {
    std::size_t index;
    bool directory;
};

class BudgetReload : public ::testing::TestWithParam<ReloadParam> {};

TEST_P(BudgetReload, TheNextCallIsDecidedByThePolicyInForce) {
    const ReloadCase& c = reload_cases()[GetParam().index];
    const bool directory = GetParam().directory;
    BudgetGateway gateway(policy_with(directory, c.before));
    const Agent a = gateway.agent("acme", "core", "did:key:z6MkA");
    const Agent b = gateway.agent("acme", "core", "did:key:z6MkB");
    const Agent other = gateway.agent("globex", "core", "did:key:z6MkC");
    const auto call = [&](const Call& step) {
        const Agent& who = step.who == 'a' ? a : step.who == 'b' ? b : other;
        return BudgetGateway::said(gateway.check(step.llm ? llm_call(who) : tool_call(who, "read_file")));
    };
    std::vector<std::string> got, want;
    for (const auto& step : c.calls_before) {
        got.push_back(call(step));
        want.push_back(step.answer);
    }
    ASSERT_EQ(got, want) << "before the reload";
    ASSERT_TRUE(gateway.reload(policy_with(directory, c.after)));
    got.clear();
    want.clear();
    for (const auto& step : c.calls_after) {
        got.push_back(call(step));
        want.push_back(step.answer);
    }
    EXPECT_EQ(got, want) << "after the reload";
}

std::vector<ReloadParam> reload_params() {
    std::vector<ReloadParam> out;
    for (std::size_t i = 0; i < reload_cases().size(); ++i) {
        out.push_back({i, false});
        out.push_back({i, true});
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Table, BudgetReload, ::testing::ValuesIn(reload_params()), [](const auto& info) {
    return std::string(reload_cases()[info.param.index].name) + (info.param.directory ? "_directory" : "_file");
});

// ---- Suspension ------------------------------------------------------------------------------------------------

/// Commands waiting on the agent's control stream.
std::size_t commands(registry::ControlReceiver& stream) {
    std::size_t n = 0;
    while (stream.try_recv()) ++n;
    return n;
}

const char* kSuspending = "  daily_limit_usd: 0.05\n  action_on_exceed: suspend\n";

class BudgetSuspension : public ::testing::TestWithParam<bool> {
protected:
    BudgetSuspension() : gateway(policy_with(GetParam(), kSuspending)) {
        agent = gateway.agent("acme", "core", "did:key:z6MkSpender");
        auto opened = gateway.registry()->open_control_stream(BudgetGateway::key_of(agent));
        EXPECT_TRUE(opened.has_value());
        stream.emplace(std::move(*opened));
    }

    /// Spends the agent's day (two LLM calls of 0.03 against 0.05) and exceeds it with a third.
    void exceed() {
        ASSERT_EQ(BudgetGateway::said(gateway.check(llm_call(agent))), "ALLOW");
        ASSERT_EQ(BudgetGateway::said(gateway.check(llm_call(agent))), "ALLOW");
        ASSERT_FALSE(gateway.suspended(agent));
        ASSERT_EQ(commands(*stream), 0u);
        ASSERT_EQ(BudgetGateway::said(gateway.check(llm_call(agent))), "DENY daily budget exceeded");
    }

    BudgetGateway gateway;
    Agent agent;
    std::optional<registry::ControlReceiver> stream;
};

TEST_P(BudgetSuspension, AllowedCallsUnderASuspendingBudgetSuspendNobody) {
    platform::log::CaptureForTest capture;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(BudgetGateway::said(gateway.check(tool_call(agent, "read_file"))), "ALLOW");
    EXPECT_EQ(BudgetGateway::said(gateway.check(llm_call(agent))), "ALLOW");
    pb::BatchCheckRequest batch;
    *batch.add_requests() = tool_call(agent, "read_file");
    *batch.add_requests() = llm_call(agent);
    grpc::ClientContext context;
    pb::BatchCheckResponse answered;
    ASSERT_TRUE(gateway.policy().BatchCheck(&context, batch, &answered).ok());
    ASSERT_EQ(answered.responses_size(), 2);
    EXPECT_EQ(answered.responses(0).decision(), 1);
    EXPECT_EQ(answered.responses(1).decision(), 1);
    EXPECT_FALSE(gateway.suspended(agent));
    EXPECT_EQ(commands(*stream), 0u);
    EXPECT_FALSE(capture.contains("zezuz suspended"));
    EXPECT_EQ(gateway.heartbeat(agent), "not suspended");
}

TEST_P(BudgetSuspension, ExceedingSuspendsOnceAndTheNextDayResumes) {
    platform::log::CaptureForTest capture;
    exceed();
    EXPECT_TRUE(gateway.suspended(agent));
    EXPECT_EQ(commands(*stream), 1u);
    // Refused again while suspended: no second command.
    EXPECT_EQ(BudgetGateway::said(gateway.check(tool_call(agent, "read_file"))), "DENY daily budget exceeded");
    EXPECT_EQ(BudgetGateway::said(gateway.check(llm_call(agent))), "DENY daily budget exceeded");
    EXPECT_EQ(commands(*stream), 0u);
    EXPECT_EQ(gateway.heartbeat(agent), "suspended");
    EXPECT_EQ(gateway.heartbeat(agent), "suspended");

    gateway.clock()->advance(24h);
    EXPECT_EQ(gateway.heartbeat(agent), "not suspended");
    EXPECT_FALSE(gateway.suspended(agent));
    EXPECT_TRUE(capture.contains("zezuz resumed: back within budget"));
    EXPECT_EQ(BudgetGateway::said(gateway.check(llm_call(agent))), "ALLOW");

    // Suspended anew when the new day is spent: told again.
    ASSERT_EQ(BudgetGateway::said(gateway.check(llm_call(agent))), "ALLOW");
    EXPECT_EQ(BudgetGateway::said(gateway.check(llm_call(agent))), "DENY daily budget exceeded");
    EXPECT_TRUE(gateway.suspended(agent));
    EXPECT_EQ(commands(*stream), 1u);
}

TEST_P(BudgetSuspension, ALimitRaisedByReloadResumesAtTheNextHeartbeat) {
    exceed();
    EXPECT_EQ(gateway.heartbeat(agent), "suspended");
    ASSERT_TRUE(gateway.reload(policy_with(GetParam(), "  daily_limit_usd: 1\n  action_on_exceed: suspend\n")));
    EXPECT_EQ(gateway.heartbeat(agent), "not suspended");
    EXPECT_EQ(BudgetGateway::said(gateway.check(llm_call(agent))), "ALLOW");
}

TEST_P(BudgetSuspension, ALimitRemovedByReloadResumesAtTheNextHeartbeat) {
    exceed();
    ASSERT_TRUE(gateway.reload(policy_with(GetParam(), "")));
    EXPECT_EQ(gateway.heartbeat(agent), "not suspended");
}

TEST_P(BudgetSuspension, AnAgentSuspendedForAnotherReasonTooStaysSuspended) {
    exceed();
    ASSERT_TRUE(gateway.registry()->suspend_zezuz(BudgetGateway::key_of(agent), registry::SuspendReason::manual()));
    ASSERT_TRUE(gateway.registry()->suspend_zezuz(BudgetGateway::key_of(agent),
                                                  registry::SuspendReason::budget_exceeded()));
    gateway.clock()->advance(24h);
    EXPECT_EQ(gateway.heartbeat(agent), "suspended");
}

TEST_P(BudgetSuspension, ABatchItemExceedingTheBudgetSuspends) {
    ASSERT_EQ(BudgetGateway::said(gateway.check(llm_call(agent))), "ALLOW");
    pb::BatchCheckRequest batch;
    for (int i = 0; i < 3; ++i) *batch.add_requests() = llm_call(agent);
    grpc::ClientContext context;
    pb::BatchCheckResponse answered;
    ASSERT_TRUE(gateway.policy().BatchCheck(&context, batch, &answered).ok());
    ASSERT_EQ(answered.responses_size(), 3);
    EXPECT_EQ(answered.responses(0).decision(), 1);
    EXPECT_EQ(answered.responses(1).reason(), "daily budget exceeded");
    EXPECT_EQ(answered.responses(2).reason(), "daily budget exceeded");
    EXPECT_TRUE(gateway.suspended(agent));
    EXPECT_EQ(commands(*stream), 1u);
}

TEST_P(BudgetSuspension, TheReservationRefusedAfterAnApprovalWaitSuspends) {
    // Every LLM call waits for a human; three pass the policy at once, and the third approved finds the day spent
    // by the first two: the reservation refuses it.
    ASSERT_TRUE(gateway.reload(policy_with(
        GetParam(), std::string(kSuspending) + "tools:\n  llm_call:\n    allow: true\n    requires_approval_if: "
                                               "'tool == \"llm_call\"'\n")));
    std::vector<std::future<Answer>> calls;
    for (int i = 0; i < 3; ++i) {
        calls.push_back(std::async(std::launch::async, [&] { return gateway.check(llm_call(agent)); }));
    }
    std::vector<runtime::PendingApprovalView> pending;
    for (int i = 0; i < 3000 && pending.size() < 3; ++i) {
        pending = gateway.approvals()->list_pending();
        if (pending.size() < 3) std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(pending.size(), 3u);
    // Approved one at a time, each answered before the next is approved.
    const auto next_answer = [&]() -> std::string {
        for (int round = 0; round < 3000; ++round) {
            for (auto& call : calls) {
                if (call.valid() && call.wait_for(10ms) == std::future_status::ready) {
                    return BudgetGateway::said(call.get());
                }
            }
        }
        return "no answer";
    };
    std::vector<std::string> got;
    for (std::size_t i = 0; i < pending.size(); ++i) {
        ASSERT_TRUE(gateway.approvals()->decide(pending[i].id, runtime::ApprovalDecision::approved("alice")));
        got.push_back(next_answer());
        if (i < 2) {
            EXPECT_FALSE(gateway.suspended(agent)) << i;
        }
    }
    EXPECT_EQ(got, (std::vector<std::string>{"ALLOW", "ALLOW", "DENY daily budget exceeded"}));
    EXPECT_TRUE(gateway.suspended(agent));
    EXPECT_EQ(commands(*stream), 1u);
}

INSTANTIATE_TEST_SUITE_P(Modes, BudgetSuspension, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "directory" : "file"); });

// ---- Alerts -------------------------------------------------------------------------------------------------------

/// The alerts sent since the last call, as "<scope> <threshold>" ("zezuz 80", "org 95").
std::vector<std::string> alerts(platform::BroadcastReceiver<budget::BudgetAlert>& receiver) {
    std::vector<std::string> out;
    for (auto r = receiver.try_recv(); r.status != platform::BroadcastRecv<budget::BudgetAlert>::Empty;
         r = receiver.try_recv()) {
        if (!r.is_value()) continue;
        const char* scope = r.value.scope_kind == budget::AlertScope::Org ? "org" : "zezuz";
        out.push_back(std::string(scope) + " " + std::to_string(r.value.threshold));
    }
    return out;
}

/// Where a policy's budget limits are written: the single file, or in a directory the global document or the
/// document of the organisation, the team or the LLM tool (beside a global document without a budget).
struct LimitsPlace {
    const char* name;
    std::function<PolicyFiles(const std::string& budget)> policy;
};

std::vector<LimitsPlace> limits_places() {
    const auto in = [](std::string scope) {
        return [scope](const std::string& budget) {
            if (scope == "global") {
                return PolicyFiles::in_directory({{"00-global.yaml", "version: \"1\"\nscope: global\n" + budget}});
            }
            return PolicyFiles::in_directory({{"00-global.yaml", "version: \"1\"\nscope: global\n"},
                                              {"10-limits.yaml", "version: \"1\"\nscope: " + scope + "\n" + budget}});
        };
    };
    return {{"file", [](const std::string& budget) { return PolicyFiles::single("version: \"1\"\n" + budget); }},
            {"global document", in("global")},
            {"org: document", in("org:acme")},
            {"team: document", in("team:core")},
            {"tool: document", in("tool:llm_call")}};
}

// A limit of 0.08 for the agent and for its organisation, charged 0.03 a call: 37.5 %, 75 %, then 112.5 % in one
// step, which passes both thresholds: each alert once, for each limit, and none for the refused calls after it;
// whichever document sets the limits.
TEST(BudgetAlertsOnTheWire, AChargePastBothThresholdsSendsEachOnce) {
    for (const LimitsPlace& place : limits_places()) {
        SCOPED_TRACE(place.name);
        BudgetGateway gateway(place.policy("budget:\n  daily_limit_usd: 0.08\n  org_daily_limit_usd: 0.08\n"));
        auto receiver = gateway.alerts()->subscribe();
        const Agent agent = gateway.agent("acme", "core", "did:key:zJump");
        EXPECT_EQ(BudgetGateway::said(gateway.check(llm_call(agent))), "ALLOW");
        EXPECT_EQ(BudgetGateway::said(gateway.check(llm_call(agent))), "ALLOW");
        EXPECT_TRUE(alerts(receiver).empty());
        EXPECT_EQ(BudgetGateway::said(gateway.check(llm_call(agent))), "ALLOW");
        EXPECT_EQ(alerts(receiver), (std::vector<std::string>{"org 80", "org 95", "zezuz 80", "zezuz 95"}));
        for (int i = 0; i < 2; ++i) EXPECT_EQ(BudgetGateway::said(gateway.check(llm_call(agent))), "DENY daily budget exceeded");
        EXPECT_TRUE(alerts(receiver).empty());
        // A new day starts over.
        gateway.clock()->advance(24h);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(BudgetGateway::said(gateway.check(llm_call(agent))), "ALLOW");
        EXPECT_EQ(alerts(receiver), (std::vector<std::string>{"org 80", "org 95", "zezuz 80", "zezuz 95"}));
    }
}

// ---- Callers at once ---------------------------------------------------------------------------------------------

/// An LLM call of `agent` charged 0.007 USD (gpt-4o, 1,400 prompt tokens).
pb::CheckActionRequest seven_mills(const Agent& agent) {
    auto request = request_for(agent);
    request.mutable_context()->mutable_llm_call()->set_model("gpt-4o");
    request.mutable_context()->mutable_llm_call()->set_prompt_tokens(1400);
    return request;
}

/// Sends every request at once, one thread each, all released together; how many were allowed.
int allowed_at_once(BudgetGateway& gateway, const std::vector<pb::CheckActionRequest>& requests) {
    std::promise<void> go;
    const std::shared_future<void> released = go.get_future().share();
    std::vector<std::future<std::string>> answers;
    for (const auto& request : requests) {
        answers.push_back(std::async(std::launch::async, [&gateway, released, request] {
            released.wait();
            return BudgetGateway::said(gateway.check(request));
        }));
    }
    go.set_value();
    int allowed = 0;
    for (auto& answer : answers) {
        const std::string said = answer.get();
        if (said == "ALLOW") {
            ++allowed;
        } else {
            EXPECT_EQ(said, "DENY daily budget exceeded");
        }
    }
    return allowed;
}

// 48 callers each sending one LLM call of 0.007 USD at once against a day limit of 0.01 USD (the organisation's,
// for 48 agents of one organisation; the agent's, for one agent sending 48): two calls start below the limit and
// pass, and no other, whichever document sets it; the spend ends over the limit by less than a call. Each round is
// a new day.
TEST(BudgetLimitsAtOnce, NoDocumentsLimitIsPassedByMoreThanACall) {
    constexpr int kCallers = 48;
    const auto seven_mills_twice = *platform::Decimal::parse("0.014");
    for (const LimitsPlace& place : limits_places()) {
        SCOPED_TRACE(place.name);
        {
            BudgetGateway gateway(place.policy("budget:\n  org_daily_limit_usd: 0.01\n"));
            std::vector<pb::CheckActionRequest> requests;
            for (int n = 0; n < kCallers; ++n) {
                requests.push_back(seven_mills(gateway.agent("acme", "core", "did:key:zCaller" + std::to_string(n))));
            }
            for (int round = 0; round < 3; ++round) {
                SCOPED_TRACE("organisation, round " + std::to_string(round));
                EXPECT_EQ(allowed_at_once(gateway, requests), 2);
                const auto org = gateway.tracker()->org_state("acme");
                ASSERT_TRUE(org);
                EXPECT_EQ(org->spent_usd, seven_mills_twice);
                gateway.clock()->advance(24h);
            }
        }
        {
            BudgetGateway gateway(place.policy("budget:\n  daily_limit_usd: 0.01\n"));
            const Agent agent = gateway.agent("acme", "core", "did:key:zAlone");
            const std::vector<pb::CheckActionRequest> requests(kCallers, seven_mills(agent));
            for (int round = 0; round < 3; ++round) {
                SCOPED_TRACE("one agent, round " + std::to_string(round));
                EXPECT_EQ(allowed_at_once(gateway, requests), 2);
                const auto spent = gateway.tracker()->zezuz_state(registry::zezuz_id_of_did(agent.did));
                ASSERT_TRUE(spent);
                EXPECT_EQ(spent->spent_usd, seven_mills_twice);
                gateway.clock()->advance(24h);
            }
        }
    }
}

}  // namespace
}  // namespace vl::gateway::service::testing
