// Per-tool rate limits on a running gateway, asked over gRPC: a limit changed by a reload decides the next call, and a
// limit counts only the callers of the document that sets it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services_gateway.h"

#include "velmora/policy/v1/policy.grpc.pb.h"

namespace vl::gateway::service::testing {
namespace {

namespace ppb = ::velmora::policy::v1;
using namespace std::chrono_literals;

/// A policy whose only tool entries are `tools` (a tools section's lines).
std::string policy_with(const std::string& tools) { return "version: \"1\"\nscope: global\ntools:\n" + tools; }

/// `search` allowed, with the limit line `limit` (none when empty).
std::string search_limited(const std::string& limit) {
    return policy_with("  search:\n    allow: true\n" + (limit.empty() ? "" : "    limit_per_hour: " + limit + "\n"));
}

Agent as_caller(const TestAgent& agent) { return Agent{agent.org, agent.team, agent.did, agent.token}; }

/// The decisions of `count` search calls of `agent`, "A" for allow and "D" for deny "rate limit exceeded".
std::string calls(ppb::PolicyService::Stub& stub, const Agent& agent, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        const Answer answer = check(stub, tool_call(agent, "search"));
        EXPECT_TRUE(answer.status.ok()) << answer.status.error_message();
        if (answer.response.decision() == 1) {
            out.push_back('A');
        } else {
            EXPECT_EQ(answer.response.reason(), "rate limit exceeded");
            out.push_back('D');
        }
    }
    return out;
}

/// The engine's clock stands still: only the calls move a bucket, never the time the test takes.
ServicesGatewayOptions options_with(std::string policy, bool single_file) {
    ServicesGatewayOptions options;
    options.policy = std::move(policy);
    options.single_file = single_file;
    options.engine_clock = std::make_shared<platform::ManualClock>(std::chrono::system_clock::now());
    return options;
}

class RateLimitReload : public ::testing::TestWithParam<bool> {
protected:
    bool single_file() const { return GetParam(); }
};

// Each reload rewrites the limit of `search`, then the next calls are decided under the limit in force. The calls
// counted so far stay counted: raised, the difference is left; lowered, what was used is gone; removed, calls are
// not counted at all.
TEST_P(RateLimitReload, TheNextCallFollowsTheLimitInForce) {
    ServicesGateway gateway(options_with(search_limited("1"), single_file()));
    auto stub = ppb::PolicyService::NewStub(gateway.channel());
    const Agent agent = as_caller(gateway.agent("acme", "red", "did:key:zReload"));
    ASSERT_EQ(calls(*stub, agent, 2), "AD");

    struct Step {
        std::string name;
        std::string limit;  // empty: the limit removed
        int calls;
        std::string decisions;
    };
    const std::vector<Step> steps{
        {"raised from 1 to 1000", "1000", 1, "A"},  // two counted
        {"lowered to 2", "2", 1, "D"},
        {"removed", "", 3, "AAA"},  // not counted
        {"set again to 3", "3", 2, "AD"},
        {"lowered to 0", "0", 1, "D"},
        {"raised to 5", "5", 3, "AAD"},
    };
    for (const auto& step : steps) {
        std::ofstream(gateway.policy_path(), std::ios::trunc) << search_limited(step.limit);
        ASSERT_TRUE(gateway.engine()->reload()) << step.name;
        EXPECT_EQ(calls(*stub, agent, step.calls), step.decisions) << step.name;
    }
}

INSTANTIATE_TEST_SUITE_P(FileAndDirectory, RateLimitReload, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "OneFile" : "Directory"; });

// An agent's own document limits that agent alone; agents without a team are counted each on their own, whatever
// their organisation; callers the registry does not know share one bucket.
TEST(RateLimitScopes, ALimitCountsOnlyTheCallersOfItsDocument) {
    ServicesGateway gateway(options_with(policy_with("  \"*\":\n    allow: true\n    limit_per_hour: 3\n"), false));
    const std::string special_did = "did:key:zSpecialAgent";
    std::ofstream(gateway.policy_path().parent_path() / "10-agent.yaml")
        << "version: \"1\"\nscope: zezuz:" << core::to_uuid_string(core_zezuz_id(special_did))
        << "\ntools:\n  search:\n    allow: true\n    limit_per_hour: 1\n";
    ASSERT_TRUE(gateway.engine()->reload());
    auto stub = ppb::PolicyService::NewStub(gateway.channel());

    const Agent special = as_caller(gateway.agent("acme", "red", special_did));
    const Agent mate = as_caller(gateway.agent("acme", "red", "did:key:zTeamMate"));
    EXPECT_EQ(calls(*stub, special, 2), "AD");  // its own limit of one
    EXPECT_EQ(calls(*stub, mate, 3), "AAD");    // the team's three, one of them the special agent's

    const Agent o1 = as_caller(gateway.agent("o1", "", "did:key:zTeamless1"));
    const Agent o2 = as_caller(gateway.agent("o2", "", "did:key:zTeamless2"));
    const Agent o2_same_did = as_caller(gateway.agent("o2", "", "did:key:zTeamless1"));
    EXPECT_EQ(calls(*stub, o1, 4), "AAAD");
    EXPECT_EQ(calls(*stub, o2, 1), "A");
    EXPECT_EQ(calls(*stub, o2_same_did, 1), "A");

    const Agent stranger1{"acme", "red", "did:key:zStranger1", ""};
    const Agent stranger2{"globex", "", "did:key:zStranger2", ""};
    EXPECT_EQ(calls(*stub, stranger1, 3), "AAA");
    EXPECT_EQ(calls(*stub, stranger2, 1), "D");
}

}  // namespace
}  // namespace vl::gateway::service::testing
