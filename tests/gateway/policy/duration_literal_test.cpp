// Duration literals in approval conditions (`zezuz.age > 1h`): a document that uses them loads, and they compare
// with the agent's age in whole seconds. `zezuz.age` is the only variable that holds a time: a duration compared
// with anything else would compare seconds with a count, money or text, so such a document is refused.

#include <gtest/gtest.h>

#include "core/action.h"
#include "policy_test_util.h"
#include "test_context.h"

namespace vl::gateway::policy {
namespace {

using testing::doc_of;
using testing::errors_of;
using testing::FixedContext;
using testing::PathMessage;

std::string document_with(const std::string& condition) {
    return "tools:\n  spawn:\n    allow: true\n    requires_approval_if: '" + condition + "'\n";
}

struct AgeCase {
    std::string condition;
    std::uint64_t age_secs;
    bool approval;
};

std::ostream& operator<<(std::ostream& os, const AgeCase& c) { return os << c.condition << " at " << c.age_secs; }

class DurationConditions : public ::testing::TestWithParam<AgeCase> {};

// Through the validator (the document loads) and the evaluator of the loaded document.
TEST_P(DurationConditions, CompareWithTheAgeInSeconds) {
    const AgeCase& c = GetParam();
    const PolicyDocument doc = doc_of(document_with(c.condition));
    ASSERT_EQ(doc.tools.count("spawn"), 1u);
    const ToolPolicy& tool = doc.tools.at("spawn");
    ASSERT_TRUE(tool.approval_condition.has_value());
    ASSERT_FALSE(tool.approval_condition->unreadable());
    EXPECT_TRUE(tool.approval_condition->references_context());
    FixedContext context;
    context.age_secs = c.age_secs;
    const core::GovernanceAction action = core::ToolCall{"spawn", "{}"};
    EXPECT_EQ(tool.approval_condition->evaluate(action, std::nullopt, &context), c.approval);
    // An agent the context does not know has no age: no clause on it holds.
    FixedContext unknown;
    EXPECT_FALSE(tool.approval_condition->evaluate(action, std::nullopt, &unknown));
}

INSTANTIATE_TEST_SUITE_P(
    Table, DurationConditions,
    ::testing::Values(AgeCase{"zezuz.age > 1h", 3600, false}, AgeCase{"zezuz.age > 1h", 3601, true},
                      AgeCase{"zezuz.age >= 30m", 1799, false}, AgeCase{"zezuz.age >= 30m", 1800, true},
                      AgeCase{"zezuz.age < 7d", 604799, true}, AgeCase{"zezuz.age < 7d", 604800, false},
                      AgeCase{"zezuz.age <= 1h30m", 5400, true}, AgeCase{"zezuz.age <= 1h30m", 5401, false},
                      AgeCase{"zezuz.age == 90s", 90, true}, AgeCase{"zezuz.age != 2w", 1209600, false},
                      AgeCase{"zezuz.age >= 1d AND zezuz.age < 2d", 86400, true},
                      AgeCase{"zezuz.age >= 1d AND zezuz.age < 2d", 172800, false},
                      // Fractions of a second are dropped: 1500ms compares as 1 second.
                      AgeCase{"zezuz.age > 1500ms", 1, false}, AgeCase{"zezuz.age > 1500ms", 2, true},
                      AgeCase{"zezuz.age > 1 OR tool == \"other\"", 2, true}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(DurationLiterals, ComparedWithAnythingButTheAgeRefuseTheDocument) {
    const std::string path = "tools.spawn.requires_approval_if";
    struct Refusal {
        std::string condition;
        std::string message;
    };
    const auto only_age = [](const std::string& literal, const std::string& variable) {
        return "duration '" + literal + "' compared with '" + variable +
               "': a duration compares only with zezuz.age, the agent's age in seconds";
    };
    const Refusal refusals[] = {
        {"zezuz.depth > 1h", only_age("1h", "zezuz.depth")},
        {"team.budget_remaining < 30m", only_age("30m", "team.budget_remaining")},
        {"zezuz.children_count >= 2d", only_age("2d", "zezuz.children_count")},
        {"zezuz.is_root == 1s", only_age("1s", "zezuz.is_root")},
        {"args.timeout > 30s", only_age("30s", "args.timeout")},
        {"tool_result.elapsed > 5m", only_age("5m", "tool_result.elapsed")},
        {"tool == 5m", only_age("5m", "tool")},
        {"zezuz.age > 1h AND team.active_agents > 1h", only_age("1h", "team.active_agents")},
    };
    for (const Refusal& r : refusals) {
        EXPECT_EQ(errors_of(document_with(r.condition)), (std::vector<PathMessage>{{path, r.message}})) << r.condition;
    }
    // A word that is no duration is still an unknown variable.
    const auto errors = errors_of(document_with("zezuz.age > 5parsecs"));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].second.starts_with("unknown variable \"5parsecs\"")) << errors[0].second;
}

TEST(DurationLiterals, ADurationBeforeItsVariableFailsTowardApprovalAsANumberThere) {
    // The literal comes first: the clause does not parse, so the condition always asks a human.
    for (const std::string condition : {"1h < zezuz.age", "5 < zezuz.age"}) {
        const PolicyDocument doc = doc_of(document_with(condition));
        const ToolPolicy& tool = doc.tools.at("spawn");
        ASSERT_TRUE(tool.approval_condition.has_value()) << condition;
        EXPECT_TRUE(tool.approval_condition->unreadable()) << condition;
        EXPECT_TRUE(tool.approval_condition->evaluate(core::ToolCall{"spawn", "{}"}, std::nullopt, nullptr));
    }
}

}  // namespace
}  // namespace vl::gateway::policy
