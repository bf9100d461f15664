// CheckAction over gRPC finds the asking agent's registry record (keyed by org, team and DID) for everything the
// policy asks about it: conditions on the agent, its ancestors' budgets, and cached decisions of other tenants
// that share its DID text.

#include <gtest/gtest.h>

#include "decision_gateway.h"

namespace vl::gateway::service::testing {
namespace {

namespace policy_pb = velmora::policy::v1;

constexpr const char* kWhyCondition =
    "zezuz.depth == 0 AND zezuz.risk_tier >= Low AND zezuz.age >= 0 AND zezuz.team_id not_in [\"trusted\"]";

std::string act_document(const std::string& team) {
    return std::string("version: \"1\"\nscope: team:") + team +
           "\ntools:\n  act:\n    allow: true\n    requires_approval_if: '" + kWhyCondition +
           "'\napproval_timeout_secs: 1\n";
}

/// Registers an agent as Register does (registry key of org, team and DID; the parent's key and DID text) and
/// returns it as its requests name it.
Agent register_agent(DecisionGateway& gateway, const std::string& org, const std::string& team, const std::string& did,
                     std::int32_t risk_tier, const Agent* parent = nullptr) {
    registry::ZezuzRecord record;
    record.zezuz_id = registry::proto_zezuz_id_to_key({org, team, did});
    record.name = did;
    record.credential_token = "token-" + org + "-" + team + "-" + did;
    if (!team.empty()) record.team_id = team;
    if (!org.empty()) record.org_id = org;
    record.risk_tier = risk_tier;
    record.root_zezuz_id = record.zezuz_id;
    if (parent) {
        const auto parent_key = registry::proto_zezuz_id_to_key({org, team, parent->did});
        record.parent = parent_key;
        record.parent_zezuz_id = parent->did;
        record.root_zezuz_id = parent_key;
        record.depth = 1;
    }
    record.registered_at = std::chrono::system_clock::now();
    record.last_seen_at = record.registered_at;
    const auto registered = gateway.registry()->register_zezuz(record);
    EXPECT_TRUE(registered.has_value());
    return Agent{org, team, did, record.credential_token};
}

policy_pb::CheckActionRequest llm_call(const Agent& agent, std::int32_t prompt_tokens) {
    auto request = request_for(agent);
    auto* call = request.mutable_context()->mutable_llm_call();
    call->set_model("house-model");  // no price row: charged at the fallback price, 0.015 USD per 1000 tokens
    call->set_prompt_tokens(prompt_tokens);
    return request;
}

TEST(AgentLookup, ConditionsOnTheAgentAskForApprovalWhenTheyHold) {
    DecisionGatewayOptions options;
    options.documents = {{"30-untrusted.yaml", act_document("untrusted")},
                         {"31-trusted.yaml", act_document("trusted")}};
    DecisionGateway gateway(options);
    const Agent untrusted = register_agent(gateway, "acme", "untrusted", "did:key:zUntrusted", 4);
    const Agent trusted = register_agent(gateway, "acme", "trusted", "did:key:zTrusted", 4);
    auto stub = policy_pb::PolicyService::NewStub(gateway.channel(false));

    // The root agent of team "untrusted" meets every clause: its request is held for a human, and nobody decides
    // within the document's second.
    const Answer held = check(*stub, tool_call(untrusted, "act"));
    ASSERT_TRUE(held.status.ok()) << held.status.error_message();
    EXPECT_EQ(held.response.decision(), policy_pb::DECISION_DENY);
    EXPECT_EQ(held.response.reason(), "approval timed out");
    EXPECT_FALSE(held.response.approval_id().empty());

    const Answer allowed = check(*stub, tool_call(trusted, "act"));
    ASSERT_TRUE(allowed.status.ok());
    EXPECT_EQ(allowed.response.decision(), policy_pb::DECISION_ALLOW);
    EXPECT_TRUE(allowed.response.approval_id().empty());
}

TEST(AgentLookup, AChildUsingUpTheDailyLimitBlocksItsParent) {
    DecisionGateway gateway;  // a daily limit of 0.06 USD per agent
    const Agent parent = register_agent(gateway, "acme", "core", "did:key:zParent", 1);
    const Agent child = register_agent(gateway, "acme", "core", "did:key:zChild", 1, &parent);
    const Agent cousin = register_agent(gateway, "acme", "core", "did:key:zCousin", 1);
    auto stub = policy_pb::PolicyService::NewStub(gateway.channel(true));

    // Two calls of 0.03 USD: the child's spend is its parent's too.
    for (int i = 0; i < 2; ++i) {
        const Answer spent = check(*stub, llm_call(child, 2000));
        ASSERT_TRUE(spent.status.ok());
        EXPECT_EQ(spent.response.decision(), policy_pb::DECISION_ALLOW) << i << ": " << spent.response.reason();
    }
    const Answer parent_llm = check(*stub, llm_call(parent, 10));
    EXPECT_EQ(parent_llm.response.decision(), policy_pb::DECISION_DENY);
    EXPECT_EQ(parent_llm.response.reason(), "daily budget exceeded");
    const Answer parent_tool = check(*stub, tool_call(parent, "search"));
    EXPECT_EQ(parent_tool.response.decision(), policy_pb::DECISION_DENY);
    EXPECT_EQ(parent_tool.response.reason(), "daily budget exceeded");

    const Answer unrelated = check(*stub, llm_call(cousin, 10));
    EXPECT_EQ(unrelated.response.decision(), policy_pb::DECISION_ALLOW) << unrelated.response.reason();
}

TEST(AgentLookup, TenantsSharingADidAreEachAnsweredByTheirOwnDocuments) {
    DecisionGatewayOptions options;
    options.documents = {{"30-a.yaml", "version: \"1\"\nscope: team:a\ntools:\n  shell:\n    allow: false\n"},
                         {"31-b.yaml", "version: \"1\"\nscope: team:b\ntools:\n  shell:\n    allow: true\n"}};
    DecisionGateway gateway(options);
    const Agent a = register_agent(gateway, "org-1", "a", "did:key:zShared", 1);
    const Agent b = register_agent(gateway, "org-2", "b", "did:key:zShared", 1);
    auto stub = policy_pb::PolicyService::NewStub(gateway.channel(false));

    for (int round = 0; round < 2; ++round) {
        const Answer allowed = check(*stub, tool_call(b, "shell", R"({"x":2})"));
        EXPECT_EQ(allowed.response.decision(), policy_pb::DECISION_ALLOW) << round << ": " << allowed.response.reason();
        const Answer denied = check(*stub, tool_call(a, "shell", R"({"x":2})"));
        EXPECT_EQ(denied.response.decision(), policy_pb::DECISION_DENY) << round;
        EXPECT_EQ(denied.response.reason(), "tool denied by policy") << round;
    }
}

}  // namespace
}  // namespace vl::gateway::service::testing
