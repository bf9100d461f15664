/*
 * Loads policy fixture files from disk and checks what the validator makes of them. Two accepted
 * documents are inspected section by section, two refused ones are checked by the paths of their
 * errors, and the example policy shipped with the project must be accepted. Fixture paths are
 * relative, so these tests depend on the working directory they run from.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "policy_test_util.h"

namespace vl::gateway::policy {
namespace {

using testing::doc_of;
using testing::errors_of;

// Reads the whole file byte for byte. A file that cannot be opened is recorded as a test failure,
// and the test goes on with whatever text was read.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(Fixtures, TeamPaymentsPolicy) {
    const PolicyDocument doc = doc_of(read_file("fixtures/team-payments.yaml"));
    EXPECT_EQ(doc.version, "2024-06");
    EXPECT_EQ(doc.scope, PolicyScope::team("payments"));
    ASSERT_TRUE(doc.network && doc.schedule && doc.budget && doc.data && doc.capabilities && doc.approval);
    EXPECT_EQ(doc.network->allowlist, (std::vector<std::string>{"api.stripe.com", "*.internal.example.com"}));
    EXPECT_EQ(doc.schedule->active_hours->timezone, "Europe/Berlin");
    // 400.50 is exactly representable as a double, so comparing it for exact equality holds.
    EXPECT_EQ(doc.budget->monthly_limit_usd, 400.50);
    EXPECT_EQ(doc.budget->action_on_exceed, ExceedAction::Suspend);
    EXPECT_EQ(doc.budget->window, std::chrono::nanoseconds(std::chrono::hours(1)));
    EXPECT_EQ(doc.data->credential_action, CredentialAction::Block);
    EXPECT_EQ(doc.data->compiled_patterns.size(), 2u);
    EXPECT_EQ(doc.tools.size(), 5u);
    EXPECT_FALSE(doc.tools.at("delete_customer").allow);
    EXPECT_FALSE(doc.tools.at("message").allow);
    EXPECT_EQ(doc.tools.at("*").limit_per_hour, 200u);
    EXPECT_EQ(doc.capabilities->allow.size(), 4u);
    EXPECT_EQ(doc.approval_timeout_secs, 900u);
    EXPECT_EQ(doc.approval->escalation_role, "payments-oncall");
    EXPECT_TRUE(doc.warnings.empty());

    // The refund condition is judged on three payloads. With the same amount of 10, the currency
    // alone decides between needing approval and not.
    const auto& refund = *doc.tools.at("refund").approval_condition;
    EXPECT_TRUE(refund.evaluate(core::ToolCall{"refund", R"({"amount":900,"currency":"EUR"})"}, std::nullopt, nullptr));
    EXPECT_TRUE(refund.evaluate(core::ToolCall{"refund", R"({"amount":10,"currency":"JPY"})"}, std::nullopt, nullptr));
    EXPECT_FALSE(refund.evaluate(core::ToolCall{"refund", R"({"amount":10,"currency":"USD"})"}, std::nullopt, nullptr));
    const auto& shell = *doc.tools.at("shell").approval_condition;
    // The same sudo command needs approval at L1 but not at L3, while a deploy command needs it at
    // L3, so this condition reads the governance level. A null context pointer is enough because
    // the condition references no context.
    const core::GovernanceAction sudo = core::ToolCall{"shell", R"({"cmd":"sudo ls"})"};
    EXPECT_TRUE(shell.evaluate(sudo, GovernanceLevel::L1, nullptr));
    EXPECT_FALSE(shell.evaluate(sudo, GovernanceLevel::L3, nullptr));
    EXPECT_TRUE(shell.evaluate(core::ToolCall{"shell", R"({"cmd":"deploy prod"})"}, GovernanceLevel::L3, nullptr));
    EXPECT_FALSE(shell.references_context());
}

TEST(Fixtures, GlobalEnvelope) {
    const PolicyDocument doc = doc_of(read_file("fixtures/global-envelope.yaml"));
    EXPECT_EQ(doc.scope, PolicyScope::global());
    ASSERT_TRUE(doc.metadata.has_value());
    EXPECT_EQ(doc.metadata->name, "org-baseline");
    EXPECT_EQ(doc.metadata->description, "Baseline every agent inherits.");
    // Warnings do not refuse a document. The single warning points at the fifth capability entry,
    // index 4.
    ASSERT_EQ(doc.warnings.size(), 1u);
    EXPECT_EQ(doc.warnings[0].path, "capabilities.allow[4]");
    EXPECT_TRUE(doc.tools.at("llm_call").approval_condition->references_context());
}

TEST(Fixtures, LegacyRuleListIsRefused) {
    const auto errors = errors_of(read_file("fixtures/legacy-rules.yaml"));
    // A document using the top-level rules list is refused outright, with one error on that key.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].first, "rules");
}

TEST(Fixtures, EveryTypoIsReportedAtOnce) {
    const auto errors = errors_of(read_file("fixtures/typos.yaml"));
    // All three typos come back from one pass, in document order, instead of stopping at the
    // first. The third message ends with a suggested replacement.
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0].first, "network.alowlist");
    EXPECT_EQ(errors[1].first, "schedule.active_hours.timezone");
    EXPECT_EQ(errors[2].first, "tools.shell.requires_approval_if");
    EXPECT_TRUE(errors[2].second.ends_with("did you mean \"zezuz.depth\"?")) << errors[2].second;
}

TEST(Fixtures, ShippedExamplePolicyIsValid) {
    const PolicyDocument doc = doc_of(read_file("../../../examples/policy.yaml"));
    EXPECT_EQ(doc.scope, PolicyScope::global());
    EXPECT_FALSE(doc.tools.empty());
}

}  // namespace
}  // namespace vl::gateway::policy
