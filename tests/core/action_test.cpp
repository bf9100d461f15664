/*
 * Pins the core action types: each FileOpKind has a fixed numeric value, a one-byte size and its
 * own debug text, and a GovernanceAction holds exactly one alternative and compares equal only
 * when the alternative and every field inside it match.
 */
#include "core/action.h"

#include <gtest/gtest.h>

namespace vl::core {
namespace {

TEST(FileOpKind, ValuesAndDebugText) {
    const struct {
        FileOpKind kind;
        int value;
        const char* text;
    } cases[] = {
        {FileOpKind::Read, 0, "Read"},
        {FileOpKind::Write, 1, "Write"},
        {FileOpKind::Append, 2, "Append"},
        {FileOpKind::Delete, 3, "Delete"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<int>(c.kind), c.value);
        EXPECT_EQ(to_string(c.kind), c.text);
    }
    // A change to the enum's underlying type fails the build here rather than at run time.
    static_assert(sizeof(FileOpKind) == 1);
}

TEST(GovernanceAction, HoldsExactlyOneKindAndComparesByValue) {
    GovernanceAction a = ToolCall{"llm_call", R"({"model":"gpt-4o"})"};
    GovernanceAction b = ToolCall{"llm_call", R"({"model":"gpt-4o"})"};
    EXPECT_EQ(a, b);
    EXPECT_TRUE(std::holds_alternative<ToolCall>(a));
    EXPECT_EQ(std::get<ToolCall>(a).tool_name, kLlmCallToolName);

    GovernanceAction m = Message{"team-a", std::nullopt, "chan"};
    EXPECT_NE(a, m);
    EXPECT_FALSE(std::get<Message>(m).target_team_id.has_value());
    EXPECT_EQ(GovernanceAction(FileOp{"/tmp/x", FileOpKind::Append}),
              GovernanceAction(FileOp{"/tmp/x", FileOpKind::Append}));
    // Same path but a different kind compares unequal, so the kind takes part in FileOp equality.
    EXPECT_NE(GovernanceAction(FileOp{"/tmp/x", FileOpKind::Append}),
              GovernanceAction(FileOp{"/tmp/x", FileOpKind::Write}));
}

}  // namespace
}  // namespace vl::core
